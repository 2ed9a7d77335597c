#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// The mockup files of one artwork folder and what each shows, beside the
// usage history: the history says which rooms an artwork has been on, this
// list says which file holds each mockup, so that a mockup can be made again
// or rejected, and the mockups of earlier runs shown. Rejected placements are
// kept here too, so that the next run gives the artwork another room.
namespace ostrelle {

inline constexpr const char* kMockupListFile = ".ostrelle-mockups.json";

struct ListedMockup {
    std::string file;                   // the mockup's path
    std::string room;                   // the base mockup it was made from
    std::vector<std::string> artworks;  // frame by frame, the main artwork first
};

struct MockupList {
    std::vector<ListedMockup> mockups;  // in the order they were made
    // Artwork and room of each rejected mockup's placement.
    std::vector<std::pair<std::string, std::string>> rejected;

    bool is_rejected(const std::string& artwork, const std::string& room) const;
    const ListedMockup* find(const std::string& file) const;
};

// <folder>/kMockupListFile.
std::string mockup_list_path(const std::string& folder);

// The folder's list; empty when it has none. Throws std::runtime_error naming
// the file when it cannot be read or is not such a list.
MockupList read_mockup_list(const std::string& folder);

// Writes the list as write_file_atomic does; throws WriteError.
void write_mockup_list(const std::string& folder, const MockupList& list);

// Takes the mockup `file` of `folder` out of the folder's records: its room
// leaves the usage history of each of its artworks, its entry leaves the
// list, and the placement is remembered as rejected. Done under the folder's
// lock, waited for up to `lock_wait`; each file rewritten atomically. The
// mockup's own file is the caller's. Throws std::runtime_error with a line
// naming the folder and the cause.
void reject_mockup(const std::string& folder, const std::string& file,
                   std::chrono::milliseconds lock_wait = std::chrono::milliseconds(3000));

}  // namespace ostrelle
