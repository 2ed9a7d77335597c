/*
 * Keeps a JSON record for one artwork folder of its mockups and of the artwork and room pairs that
 * were rejected. Reading turns the JSON into a MockupList and wraps a failure in an error naming
 * the path; writing turns it back. Rejecting a mockup ties this list to the usage history: it
 * reads the list, rewrites the history, then rewrites the list. Reading and writing take no lock
 * here; only the rejection does.
 */
#include "core/plan/mockup_list.h"

#include <algorithm>
#include <stdexcept>

#include "core/io/file_io.h"
#include "core/io/folder_lock.h"
#include "core/io/json_format.h"
#include "core/io/output.h"
#include "core/plan/usage_history.h"

namespace ostrelle {

namespace {

std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> items;
    for (const Json& item : list) items.push_back(item.get<std::string>());
    return items;
}

MockupList list_from(const Json& value) {
    MockupList list;
    // at() throws on a missing key, so one incomplete entry fails the whole list.
    for (const Json& item : value.at("mockups")) {
        list.mockups.push_back(ListedMockup{item.at("file").get<std::string>(),
                                            item.at("room").get<std::string>(),
                                            texts_of(item.at("artworks"))});
        if (list.mockups.back().artworks.empty())
            throw std::runtime_error("a mockup shows nothing");
    }
    // Optional, because write_mockup_list leaves the key out when nothing is rejected.
    if (value.contains("rejected")) {
        for (const Json& item : value.at("rejected")) {
            list.rejected.emplace_back(item.at("artwork").get<std::string>(),
                                       item.at("room").get<std::string>());
        }
    }
    return list;
}

}  // namespace

bool MockupList::is_rejected(const std::string& artwork, const std::string& room) const {
    return std::find(rejected.begin(), rejected.end(), std::pair(artwork, room)) != rejected.end();
}

// The pointer leads into mockups, so it holds only until that vector changes.
const ListedMockup* MockupList::find(const std::string& file) const {
    const auto found =
        std::find_if(mockups.begin(), mockups.end(),
                     [&](const ListedMockup& mockup) { return mockup.file == file; });
    return found == mockups.end() ? nullptr : &*found;
}

std::string mockup_list_path(const std::string& folder) {
    return join_path(folder, kMockupListFile);
}

MockupList read_mockup_list(const std::string& folder) {
    const std::string path = mockup_list_path(folder);
    if (!entry_exists(path)) return {};
    try {
        return list_from(parse_json(read_text_file(path)));
    } catch (const std::exception& error) {
        throw std::runtime_error("Cannot read the list of mockups " + path + ": " +
                                 one_line(error.what()));
    }
}

void write_mockup_list(const std::string& folder, const MockupList& list) {
    Json value = Json::object();
    Json mockups = Json::array();
    for (const ListedMockup& mockup : list.mockups) {
        Json item = Json::object();
        item["file"] = mockup.file;
        item["room"] = mockup.room;
        Json artworks = Json::array();
        for (const std::string& artwork : mockup.artworks) artworks.push_back(artwork);
        item["artworks"] = artworks;
        mockups.push_back(item);
    }
    value["mockups"] = mockups;
    if (!list.rejected.empty()) {
        Json rejected = Json::array();
        for (const auto& [artwork, room] : list.rejected) {
            Json item = Json::object();
            item["artwork"] = artwork;
            item["room"] = room;
            rejected.push_back(item);
        }
        value["rejected"] = rejected;
    }
    write_file_atomic(mockup_list_path(folder), to_indented_json(value));
}

void reject_mockup(const std::string& folder, const std::string& file,
                   std::chrono::milliseconds lock_wait) {
    // Held until the function returns, so that no other holder of this lock can change the records
    // between the read and the two writes.
    const LockAttempt lock = FolderLock::take(folder, lock_wait);
    if (!lock.lock) throw std::runtime_error(lock.reason);
    MockupList list = read_mockup_list(folder);
    const auto found =
        std::find_if(list.mockups.begin(), list.mockups.end(),
                     [&](const ListedMockup& mockup) { return mockup.file == file; });
    if (found == list.mockups.end()) {
        throw std::runtime_error("The mockup " + file + " is not in the list of folder " + folder);
    }
    // A copy, since the erase below invalidates found while the artworks and room are still
    // needed.
    const ListedMockup mockup = *found;
    try {
        const std::string history_path = join_path(folder, kHistoryFileName);
        if (entry_exists(history_path)) {
            Json history = parse_json(read_text_file(history_path));
            // Called only for its exception: past this line each entry is a list of texts, as the
            // erasing below needs. UsageHistory has no removal, so the JSON itself is edited.
            UsageHistory::from_json(history);  // the shape a run relies on
            for (const std::string& artwork : mockup.artworks) {
                // Also met when one artwork fills two frames: the first pass may have erased its
                // key.
                if (!history.contains(artwork)) continue;
                Json& rooms = history[artwork];
                // Every occurrence goes: with room "a", ["a", "b", "a"] becomes ["b"], while ["a"]
                // becomes empty and the artwork's key is dropped.
                rooms.erase(std::remove(rooms.begin(), rooms.end(), Json(mockup.room)),
                            rooms.end());
                if (rooms.empty()) history.erase(artwork);
            }
            // Written before the list: if writing the list then fails, the mockup is still listed
            // and the call can be repeated.
            write_file_atomic(history_path, to_indented_json(history));
        }
        list.mockups.erase(found);
        for (const std::string& artwork : mockup.artworks) {
            // Skips a pair already there, from an earlier rejection or from the same artwork in a
            // second frame.
            if (!list.is_rejected(artwork, mockup.room)) {
                list.rejected.emplace_back(artwork, mockup.room);
            }
        }
        write_mockup_list(folder, list);
    } catch (const std::exception& error) {
        throw std::runtime_error("Cannot take " + file + " out of the records of folder " + folder +
                                 ": " + one_line(error.what()));
    }
}

}  // namespace ostrelle
