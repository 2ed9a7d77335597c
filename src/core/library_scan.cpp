#include "core/library_scan.h"
