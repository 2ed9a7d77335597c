#include "core/run/progress_text.h"

#include <algorithm>
#include <cmath>

namespace ostrelle {

namespace {

// Below this, the pace of the first mockups says little about the rest.
constexpr double kMinElapsedSeconds = 3.0;

}  // namespace

std::optional<double> seconds_left(long long done, long long total, double elapsed_seconds) {
    if (done <= 0 || total <= done || elapsed_seconds < kMinElapsedSeconds) return std::nullopt;
    return elapsed_seconds / static_cast<double>(done) * static_cast<double>(total - done);
}

std::string format_time_left(double seconds) {
    const long long whole = std::llround(std::max(seconds, 1.0));
    if (whole < 60) return "about " + std::to_string(whole) + " s";
    const long long minutes = (whole + 30) / 60;
    if (minutes < 60) return "about " + std::to_string(minutes) + " min";
    const long long hours = minutes / 60;
    const long long rest = minutes % 60;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // " " + std::string once the concatenation is inlined.
    std::string text = "about " + std::to_string(hours) + " h";
    if (rest > 0) {
        text += ' ';
        text += std::to_string(rest);
        text += " min";
    }
    return text;
}

std::string mockups_progress_text(long long done, long long total, double elapsed_seconds) {
    std::string text = "Mockups: " + std::to_string(done) + " of " + std::to_string(total);
    if (const std::optional<double> left = seconds_left(done, total, elapsed_seconds)) {
        text += ", " + format_time_left(*left) + " left";
    }
    return text;
}

std::string finished_text(const RunTotals& totals) {
    return "All images have been processed.\nMockups created: " +
           std::to_string(totals.mockups_created) +
           "\nImages pasted (total sum on all created mockups): " +
           std::to_string(totals.images_pasted) + "\n";
}

std::string failed_folders_text(const RunTotals& totals, std::string_view indent) {
    if (totals.failures.empty()) return {};
    std::string text = "These folders could not be processed:\n";
    for (const JobOutcome& failure : totals.failures) {
        text.append(indent).append(failure.folder + ": " + failure.error + "\n");
    }
    return text;
}

std::string not_written_text(const RunTotals& totals, std::string_view indent) {
    if (totals.not_written() == 0) return {};
    std::string text = std::to_string(totals.not_written()) + " mockups could not be written:\n";
    for (const WriteFailures& failure : totals.write_failures) {
        text.append(indent).append(failure.folder + ": " + std::to_string(failure.count) + " (" +
                                   failure.reason + ")\n");
    }
    return text + "The next run will try them again.";
}

std::string dropped_bases_text(const RunTotals& totals, std::string_view indent) {
    if (totals.dropped_base_mockups.empty()) return {};
    std::string text =
        "These base mockups could not be used; their mockups went to the next rooms:\n";
    for (const auto& [path, reason] : totals.dropped_base_mockups) {
        text.append(indent).append(path + ": " + reason + "\n");
    }
    return text;
}

}  // namespace ostrelle
