#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/compositor.h"
#include "core/image_io.h"
#include "core/json_format.h"

// The folder job: places every artwork of one folder on the base mockups that
// match it in colour and shape, with companions from the same folder for
// multi-frame mockups, and keeps the folder's usage history.
namespace ostrelle {

inline constexpr const char* kHistoryFileName = "images_on_mockups.json";

// Artwork path -> the base mockups it was placed on, oldest first. Keys keep
// their order: as read, then new artworks in the order of their first placement.
class UsageHistory {
public:
    using Entry = std::pair<std::string, std::vector<std::string>>;

    // Throws std::runtime_error unless the value is an object whose values
    // are lists of text.
    static UsageHistory from_json(const Json& value);
    Json to_json() const;

    // Nothing when the artwork has no entry.
    const std::vector<std::string>* find(const std::string& image_path) const;
    bool holds(const std::string& image_path, const std::string& mockup_path) const;
    // Appends to the artwork's list; a new artwork goes to the end.
    void append(const std::string& image_path, const std::string& mockup_path);

    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
    // image path + '\0' + mockup path, for a quick "already placed there" test.
    std::unordered_set<std::string> placements_;
};

// Records one placement: in the usage history first, then in the per-run map.
void add_to_images_on_mockups(const std::string& image_path, const std::string& mockup_path,
                              UsageHistory& images_on_mockups,
                              UsageHistory& images_on_mockups_this_run);

// The aspect test: the larger of the two width/height ratios divided by the
// smaller must stay strictly below ar_diff_limit. Prints "ar_diff: {ratio}".
// A size with a side of 0 or less never fits.
bool ar_diff_ok(const ImageSize& size1, const ImageSize& size2, double ar_diff_limit);

// One folder job over images_paths (the artworks of one folder, never empty).
// Reads <folder>/images_on_mockups.json once at the start and writes it once at
// the end; writes the mockups into the folder. Throws std::runtime_error,
// naming the folder, when the history file exists but cannot be read, is not
// JSON or is not an object of lists of text (nothing is composed then), and
// when it cannot be written. Unreadable artworks, base mockups and sidecars
// print a line and are passed over. Shares no state with other calls, so jobs
// on different folders may run at the same time.
JobResult create_mockup(const std::vector<std::string>& mockups_paths,
                        const std::vector<std::string>& images_paths, int mockups_limit_per_image,
                        double ar_diff_limit);

}  // namespace ostrelle
