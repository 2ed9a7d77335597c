#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/io/json_format.h"

// The usage history of one artwork folder: which base mockups each artwork has
// been placed on, so that later runs make new mockups.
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

}  // namespace ostrelle
