/*
 * Runs one mockup job synchronously through the engine, with all images as a single group and one
 * worker, and reduces the run's totals to two counts.
 */
#include "core/folder_job.h"

#include <stdexcept>

#include "core/engine.h"

namespace ostrelle {

JobResult create_mockup(const std::vector<std::string>& mockups_paths,
                        const std::vector<std::string>& images_paths, int mockups_limit_per_image,
                        double ar_diff_limit) {
    if (images_paths.empty()) return JobResult{};
    const RunInput input{mockups_paths, {images_paths}, mockups_limit_per_image, ar_diff_limit};
    RunOptions options;
    options.workers = 1;
    RunProgress progress;
    const RunTotals totals = run_mockups(input, options, progress);
    // Failures surface only after the run returns: the first one's text is thrown, and the counts
    // are lost with it.
    if (!totals.failures.empty()) throw std::runtime_error(totals.failures.front().error);
    return JobResult{totals.mockups_created, totals.images_pasted};
}

}  // namespace ostrelle
