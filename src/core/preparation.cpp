#include "core/preparation.h"
