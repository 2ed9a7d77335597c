#include "core/color_similarity.h"
