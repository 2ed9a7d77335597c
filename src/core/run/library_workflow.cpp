/*
 * Holds the rules for a run's two limits, tends the base mockups folder and puts together the
 * input of a run. tend_base_mockups goes from preparation to a new scan to the quarantine, calling
 * the face between the steps, and a refused preparation ends it early. For a run, run_limits
 * merges given values with the settings, make_run_input adds the grouped artworks, and
 * folder_in_use can then try the folders' locks.
 */
#include "core/run/library_workflow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/io/file_io.h"
#include "core/io/folder_lock.h"
#include "core/io/output.h"
#include "core/run/batch.h"

namespace ostrelle {

namespace {

constexpr double kArDiffLimitStep = 0.1;

std::string one_decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

bool mockups_limit_in_range(long long limit) {
    return limit >= kMockupsLimitMin && limit <= kMockupsLimitMax;
}

bool ar_diff_limit_in_range(double limit) {
    return limit >= kArDiffLimitMin && limit <= kArDiffLimitMax;
}

long long step_mockups_limit(long long limit, int steps) {
    // With a range of 1 to 100, 98 and 5 steps give 100, and 3 and -5 steps give 1.
    return std::clamp(limit + steps, kMockupsLimitMin, kMockupsLimitMax);
}

double step_ar_diff_limit(double limit, int steps) {
    // 1.5 and 3 steps give about 1.8; 1.9 and 3 steps stop at 2.0, the upper end.
    return std::clamp(limit + steps * kArDiffLimitStep, kArDiffLimitMin, kArDiffLimitMax);
}

std::string mockups_limit_range() {
    return std::to_string(kMockupsLimitMin) + " to " + std::to_string(kMockupsLimitMax);
}

std::string ar_diff_limit_range() {
    return one_decimal(kArDiffLimitMin) + " to " + one_decimal(kArDiffLimitMax);
}

std::optional<std::string> TendedBaseMockups::refused() const {
    // At most one of the two can hold a refusal, since tend_base_mockups returns before the
    // quarantine when preparation is refused.
    if (preparation && preparation->refused) return preparation->refused;
    if (quarantine && quarantine->refused) return quarantine->refused;
    return std::nullopt;
}

TendedBaseMockups tend_base_mockups(const std::string& base_folder, ScanResult scan,
                                    const PreparationOptions& options, BaseMockupsFace& face,
                                    Log& log) {
    TendedBaseMockups tended;
    // The face is asked only when some picture lacks a sidecar. If it declines, the scan handed in
    // still serves for the quarantine below.
    if (!scan.no_json_mockups.empty() && face.agree_to_prepare(scan.no_json_mockups)) {
        Preparation preparation;
        preparation.pictures = scan.no_json_mockups;
        preparation.run = [base_folder, pictures = preparation.pictures, options, &log](
                              const PreparationProgress& progress, const std::atomic<bool>* stop) {
            return prepare_base_mockups(base_folder, pictures, options, log, progress, stop);
        };
        tended.preparation = face.run_preparation(preparation);
        face.prepared(*tended.preparation);
        if (tended.preparation->refused) {
            // The scan handed in goes back as it came, because the folder is not scanned again
            // after a refusal.
            tended.scan = std::move(scan);
            return tended;
        }
        // Afresh, after whatever the face showed: another program may have
        // acted meanwhile, since the lock was let go with preparation.
        scan = scan_folder(base_folder, true, log);
    }
    if (!scan.no_frame_mockups.empty()) {
        face.moving_apart(scan.no_frame_mockups);
        // The list comes from the latest scan, so pictures prepared a moment ago can be among
        // those moved.
        tended.quarantine = quarantine_base_mockups(base_folder, scan.no_frame_mockups, log);
        face.moved_apart(*tended.quarantine);
    }
    tended.scan = std::move(scan);
    return tended;
}

RunLimits run_limits(const Settings& settings, std::optional<int> mockups_limit,
                     std::optional<double> ar_diff_limit) {
    RunLimits limits;
    // A limit that is given wins over the settings and is taken as it is: its range is to be
    // checked beforehand, with mockups_limit_in_range.
    limits.mockups_limit_per_image = mockups_limit.value_or(settings.mockups_limit());
    limits.ar_diff_limit = ar_diff_limit.value_or(settings.ar_diff_limit);
    limits.output = settings.output;
    limits.output_name = settings.output_name;
    limits.room_light = settings.room_light;
    return limits;
}

RunInput make_run_input(std::vector<std::string> base_mockups,
                        const std::vector<std::string>& images, const RunLimits& limits, Log& log) {
    RunInput input;
    input.groups = divide_images_by_folder(images);
    log.line(format_groups(input.groups));
    input.mockups_paths = std::move(base_mockups);
    input.mockups_limit_per_image = limits.mockups_limit_per_image;
    input.ar_diff_limit = limits.ar_diff_limit;
    input.output = limits.output;
    input.output_name = limits.output_name;
    input.room_light = limits.room_light;
    return input;
}

std::optional<std::string> folder_in_use(const RunInput& input) {
    for (const Group& group : input.groups) {
        // The attempt lives for one pass of the loop, so no lock is kept for the run. The front
        // path stands for its group because the paths of a group share their folder part.
        const LockAttempt attempt = FolderLock::take(folder_part(group.front()));
        if (!attempt.lock) return attempt.reason;
    }
    return std::nullopt;
}

}  // namespace ostrelle
