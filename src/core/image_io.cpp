#include "core/image_io.h"
