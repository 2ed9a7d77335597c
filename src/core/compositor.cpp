#include "core/compositor.h"
