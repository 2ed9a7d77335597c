#include "core/folder_job.h"
