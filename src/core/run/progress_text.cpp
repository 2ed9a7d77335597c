/*
 * Turns the counts and totals of a run into the sentences shown to the user. While a run goes on,
 * mockups_progress_text joins the count with the estimate of seconds_left, worded by
 * format_time_left. Afterwards finished_text gives the totals, and the other functions each word
 * one kind of trouble. They keep no state and read only their arguments, and those for trouble
 * return an empty string when there is nothing to tell, so their results can be joined without
 * checks.
 */
#include "core/run/progress_text.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/io/file_io.h"
#include "core/library/originals.h"

namespace ostrelle {

namespace {

// Below this, the pace of the first mockups says little about the rest.
constexpr double kMinElapsedSeconds = 3.0;

// Folders and artworks named one by one in a run's notes; a box must stay readable.
constexpr std::size_t kNamedInNotes = 5;

}  // namespace

std::optional<double> seconds_left(long long done, long long total, double elapsed_seconds) {
    // A count of zero must be turned away before the division below. A finished run has nothing
    // left to estimate, so it gets no time either.
    if (done <= 0 || total <= done || elapsed_seconds < kMinElapsedSeconds) return std::nullopt;
    // Average time per finished mockup times the mockups left: 12 of 70 after 36 s is 3 s each,
    // and 58 left make 174 s, shown as "about 3 min".
    return elapsed_seconds / static_cast<double>(done) * static_cast<double>(total - done);
}

std::string format_time_left(double seconds) {
    // At least one second is shown, so the text never says "about 0 s".
    const long long whole = std::llround(std::max(seconds, 1.0));
    if (whole < 60) return "about " + std::to_string(whole) + " s";
    // Rounds to the nearest minute: 89 s gives 1 and 90 s gives 2. From 3570 s on the result is
    // 60, which passes the next test and reads "about 1 h" instead of "about 60 min".
    const long long minutes = (whole + 30) / 60;
    if (minutes < 60) return "about " + std::to_string(minutes) + " min";
    const long long hours = minutes / 60;
    // 7500 s are 125 minutes, so 2 hours and a rest of 5. A rest of zero is left out of the text.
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
    std::string first = "All images have been processed.";
    // This case must be tested before the general stopped one, which would otherwise say "0 of 0
    // mockups made".
    if (totals.stopped && totals.mockups_planned == 0) {
        // Stopped while the folders were still being planned: no count to give.
        first = "Stopped before any mockup was made; the next run makes them.";
    } else if (totals.stopped) {
        first = "Stopped: " + std::to_string(totals.mockups_created) + " of " +
                std::to_string(totals.mockups_planned) +
                " mockups made; the next run makes the rest.";
    }
    return first + "\nMockups created: " + std::to_string(totals.mockups_created) +
           "\nImages pasted (total sum on all created mockups): " +
           std::to_string(totals.images_pasted) + "\n";
}

std::string rooms_used_up_line(const std::string& folder) {
    return folder +
           ": every room that fits has been used: raise the limit, widen the aspect difference or "
           "add base mockups";
}

std::string folders_without_mockups_text(const RunTotals& totals, std::size_t most) {
    std::string text;
    const std::size_t folders = totals.folders_without_mockups.size();
    // With 7 folders and `most` at 5, five lines are written and the last line counts the other 2.
    const std::size_t shown = std::min(folders, most);
    for (std::size_t i = 0; i < shown; ++i) {
        text += rooms_used_up_line(totals.folders_without_mockups[i]) + "\n";
    }
    if (folders > shown) text += "and " + std::to_string(folders - shown) + " more folders\n";
    return text;
}

std::string artworks_without_room_text(const RunTotals& totals, bool whole_paths) {
    const std::vector<std::string>& artworks = totals.artworks_without_room;
    if (artworks.empty()) return {};
    std::vector<std::string> items;
    // For 8 artworks the list gets five names and then the item "3 more". That item is joined like
    // a name, so it ends up behind the " and ".
    for (std::size_t i = 0; i < std::min(artworks.size(), kNamedInNotes); ++i) {
        items.push_back(whole_paths ? artworks[i] : file_name_part(artworks[i]));
    }
    if (items.size() < artworks.size()) {
        items.push_back(std::to_string(artworks.size() - items.size()) + " more");
    }
    // There is at least one item here, because an empty list of artworks returned above.
    std::string names = items.front();
    for (std::size_t i = 1; i < items.size(); ++i) {
        // The last item is joined with " and ", the ones before it with commas: "a.jpg, b.jpg and
        // c.jpg". A single item skips the loop.
        names += (i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return std::string(artworks.size() == 1 ? "No room fits this artwork: "
                                            : "No room fits these artworks: ") +
           names +
           " (no frame is near enough to its shape: widen the aspect difference or add base "
           "mockups)\n";
}

std::string over_limit_text(const RunTotals& totals) {
    // Returning here keeps the limit and the largest size out of the text when no mockup exceeded
    // the limit.
    if (totals.over_limit == 0) return {};
    const std::string limit = disk_size_text(static_cast<std::uintmax_t>(totals.max_bytes));
    const std::string largest = disk_size_text(totals.largest_over_limit);
    return (totals.over_limit == 1
                ? "1 mockup is over the limit of " + limit + " (" + largest + ")"
                : std::to_string(totals.over_limit) + " mockups are over the limit of " + limit +
                      " (the largest " + largest + ")") +
           ": lower the quality or the long edge\n";
}

std::string run_notes_text(const RunTotals& totals) {
    // Each part ends in its own line break or is empty, so plain joining leaves no blank lines.
    return folders_without_mockups_text(totals, kNamedInNotes) +
           artworks_without_room_text(totals, false) + over_limit_text(totals);
}

std::string failed_folders_text(const RunTotals& totals, std::string_view indent) {
    if (totals.failures.empty()) return {};
    std::string text = "These folders could not be processed:\n";
    for (const JobOutcome& failure : totals.failures) {
        // The indent is the caller's, so the same text can serve places that set their lists in
        // differently.
        text.append(indent).append(failure.folder + ": " + failure.error + "\n");
    }
    return text;
}

std::string not_written_text(const RunTotals& totals, std::string_view indent) {
    // The heading counts mockups, while the lines below go by folder, each with its own count and
    // reason.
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
    // Each entry pairs the path of a base mockup with the reason it was dropped.
    for (const auto& [path, reason] : totals.dropped_base_mockups) {
        text.append(indent).append(path + ": " + reason + "\n");
    }
    return text;
}

}  // namespace ostrelle
