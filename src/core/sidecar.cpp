#include "core/sidecar.h"
