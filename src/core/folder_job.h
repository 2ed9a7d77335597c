#pragma once

#include <string>
#include <vector>

#include "core/compositor.h"
#include "core/folder_plan.h"
#include "core/usage_history.h"

// The folder job: places every artwork of one folder on the base mockups that
// match it in colour and shape, with companions from the same folder for
// multi-frame mockups, and keeps the folder's usage history.
namespace ostrelle {

// One folder job over images_paths (the artworks of one folder, never empty),
// as a run of that folder alone on one worker: the plan, then the mockups,
// each recorded in <folder>/images_on_mockups.json once its file is in place.
// Throws std::runtime_error, naming the folder, when the history file exists
// but cannot be used (nothing is composed then) or cannot be written. A
// mockup that cannot be written prints a line and is neither recorded nor
// counted.
JobResult create_mockup(const std::vector<std::string>& mockups_paths,
                        const std::vector<std::string>& images_paths, int mockups_limit_per_image,
                        double ar_diff_limit);

}  // namespace ostrelle
