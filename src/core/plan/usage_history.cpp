/*
 * Holds an artwork folder's placements in three structures that must change together: entries_
 * keeps the order, index_ maps an artwork to its position there, and placements_ answers holds()
 * without walking a list. Positions stay valid because entries are only added at the end, never
 * removed or moved. from_json and append fill all three; to_json needs entries_ alone.
 */
#include "core/plan/usage_history.h"

#include <stdexcept>

namespace ostrelle {

namespace {

std::string placement_key(const std::string& image_path, const std::string& mockup_path) {
    std::string key;
    key.reserve(image_path.size() + 1 + mockup_path.size());
    // Without the separator, "ab" with "c" and "a" with "bc" would give the same key.
    key.append(image_path).push_back('\0');
    key.append(mockup_path);
    return key;
}

}  // namespace

UsageHistory UsageHistory::from_json(const Json& value) {
    if (!value.is_object()) throw std::runtime_error("the usage history is not a JSON object");
    UsageHistory history;
    for (const auto& [image_path, mockups] : value.items()) {
        if (!mockups.is_array()) {
            throw std::runtime_error("the entry of " + image_path + " is not a list");
        }
        for (const Json& mockup : mockups) {
            if (!mockup.is_string()) {
                throw std::runtime_error("the entry of " + image_path + " holds a non-text item");
            }
        }
        // The size before the entry is added is the position it gets.
        history.index_.emplace(image_path, history.entries_.size());
        Entry& entry = history.entries_.emplace_back(image_path, std::vector<std::string>{});
        for (const Json& mockup : mockups) {
            entry.second.push_back(mockup.get<std::string>());
            history.placements_.insert(placement_key(image_path, entry.second.back()));
        }
    }
    return history;
}

Json UsageHistory::to_json() const {
    Json value = Json::object();
    for (const auto& [image_path, mockups] : entries_) {
        Json list = Json::array();
        for (const std::string& mockup : mockups) list.push_back(mockup);
        value[image_path] = std::move(list);
    }
    return value;
}

// An artwork with an empty list gives a pointer to that list, not null. Adding a new artwork may
// move entries_ and invalidate the pointer.
const std::vector<std::string>* UsageHistory::find(const std::string& image_path) const {
    const auto found = index_.find(image_path);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

bool UsageHistory::holds(const std::string& image_path, const std::string& mockup_path) const {
    return placements_.contains(placement_key(image_path, mockup_path));
}

void UsageHistory::append(const std::string& image_path, const std::string& mockup_path) {
    // For a known artwork emplace changes nothing and found gives its existing position.
    const auto [found, inserted] = index_.emplace(image_path, entries_.size());
    if (inserted) entries_.emplace_back(image_path, std::vector<std::string>{});
    // A repeated placement is listed again, while placements_ keeps one key for it.
    entries_[found->second].second.push_back(mockup_path);
    placements_.insert(placement_key(image_path, mockup_path));
}

void add_to_images_on_mockups(const std::string& image_path, const std::string& mockup_path,
                              UsageHistory& images_on_mockups,
                              UsageHistory& images_on_mockups_this_run) {
    images_on_mockups.append(image_path, mockup_path);
    images_on_mockups_this_run.append(image_path, mockup_path);
}

}  // namespace ostrelle
