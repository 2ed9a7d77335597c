#include "app/tool_tip.h"
