#include "core/batch.h"
