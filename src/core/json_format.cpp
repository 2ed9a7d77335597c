#include "core/json_format.h"
