/*
 * Finishes a mockup whose run stopped between recording it and giving it its name, with the help
 * of a small JSON record in the artwork folder. write_pending_link() stores the record and
 * link_from() checks it on the way back. complete_pending_link() then works in a fixed order: the
 * temporary gets its name, the usage history and the mockup list are brought into line, a replaced
 * file goes, and the record goes last. A failure in these steps throws and leaves the record for
 * another run.
 */
#include "core/compose/pending_link.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/io/file_io.h"
#include "core/io/json_format.h"
#include "core/plan/mockup_list.h"
#include "core/plan/output_name.h"
#include "core/plan/usage_history.h"

namespace ostrelle {

namespace {

namespace fs = std::filesystem;

Json texts(const std::vector<std::string>& items) {
    Json list = Json::array();
    for (const std::string& item : items) list.push_back(item);
    return list;
}

std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> items;
    for (const Json& item : list) items.push_back(item.get<std::string>());
    return items;
}

// Whether `path` names a file directly in the artwork folder or in its
// named mockups' folder: the only places a run writes mockups.
bool in_folder(const std::string& path, const std::string& folder) {
    const std::string name = file_name_part(path);
    const std::string parent = folder_part(path);
    return !name.empty() && name != "." && name != ".." &&
           (parent == folder || parent == join_path(folder, "mockups"));
}

// The record as written by a run of `folder`. Whoever can write into a
// shared folder can write this file too: a record naming any other file,
// or a temporary that is not ours, is refused, so that it can never move a
// file from elsewhere into the folder or over another.
PendingLink link_from(const Json& value, const std::string& folder) {
    PendingLink link;
    link.temporary = value.at("temporary").get<std::string>();
    link.path = value.at("path").get<std::string>();
    link.bytes = value.at("bytes").get<std::uintmax_t>();
    link.room = value.at("room").get<std::string>();
    link.artworks = texts_of(value.at("artworks"));
    link.new_artworks = texts_of(value.at("new_artworks"));
    link.pattern = value.at("pattern").get<std::string>();
    // Only this key may be missing: write_pending_link() leaves it out for a mockup that replaces
    // nothing, and at() throws for the others.
    if (value.contains("replaces")) link.replaces = value.at("replaces").get<std::string>();
    // link_temporary() takes the first artwork to build a new name, so the list must not be empty.
    if (link.temporary.empty() || link.path.empty() || link.artworks.empty()) {
        throw std::runtime_error("a path is missing");
    }
    // A name such as mockup.jpg.ostrelle-7.tmp passes; notes.tmp lacks the mark and is refused.
    const std::string temporary_name = file_name_part(link.temporary);
    if (!in_folder(link.temporary, folder) || !in_folder(link.path, folder) ||
        (!link.replaces.empty() && !in_folder(link.replaces, folder)) ||
        temporary_name.find(".ostrelle-") == std::string::npos ||
        !temporary_name.ends_with(".tmp")) {
        throw std::runtime_error("it names files outside the folder or not of its own");
    }
    return link;
}

// ".jpg" of ".../mockup_output_3.jpg".
std::string extension_of(const std::string& path) {
    // Only the file name is searched, so a dot in a folder's name is not taken for the extension.
    const std::string name = file_name_part(path);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Two hard links to the same bytes count as one file; an error, such as a missing file, counts as
// not the same.
bool same_file(const std::string& first, const std::string& second) {
    std::error_code error;
    return fs::equivalent(to_path(first), to_path(second), error) && !error;
}

bool has_size(const std::string& path, std::uintmax_t bytes) {
    std::error_code error;
    // On failure file_size() returns the largest value of its type, which a record could hold too,
    // so the error is checked as well.
    return is_regular_file(path) && fs::file_size(to_path(path), error) == bytes && !error;
}

// Gives the temporary its name, or the next free one; the name it got.
std::string link_temporary(const PendingLink& link, const std::string& folder) {
    // Linked already, when the run stopped before the temporary's own name went.
    if (entry_exists(link.path) && same_file(link.temporary, link.path)) {
        // Both names lead to the same bytes, so dropping this one loses nothing.
        remove_quietly(link.temporary);
        return link.path;
    }
    const OutputNaming naming{link.pattern, extension_of(link.path)};
    std::string path = link.path;
    // Another program may take a free name between the look and the rename, so a new one is sought
    // until a rename goes through.
    while (!rename_no_replace(link.temporary, path)) {
        path =
            free_output_path(naming, folder, link.artworks.front(), link.room,
                             [](const std::string& candidate) { return entry_exists(candidate); });
    }
    return path;
}

}  // namespace

std::string pending_link_path(const std::string& folder) {
    return join_path(folder, kPendingLinkFile);
}

void write_pending_link(const std::string& folder, const PendingLink& link) {
    Json value = Json::object();
    value["temporary"] = link.temporary;
    value["path"] = link.path;
    value["bytes"] = link.bytes;
    value["room"] = link.room;
    value["artworks"] = texts(link.artworks);
    value["new_artworks"] = texts(link.new_artworks);
    value["pattern"] = link.pattern;
    if (!link.replaces.empty()) value["replaces"] = link.replaces;
    write_file_atomic(pending_link_path(folder), to_indented_json(value));
}

void remove_pending_link(const std::string& folder) noexcept {
    remove_quietly(pending_link_path(folder));
}

void complete_pending_link(const std::string& folder, Log& log) {
    const std::string record = pending_link_path(folder);
    if (!entry_exists(record)) return;
    const auto failure = [&](const std::string& why) {
        return std::runtime_error("Cannot complete the mockup an interrupted run left in folder " +
                                  folder + ": " + why);
    };
    std::string text;
    try {
        text = read_text_file(record, Links::refuse);
    } catch (const std::exception& error) {
        // A record that cannot be read may still be sound, so it stays; one that is read but
        // malformed is removed below.
        throw failure(one_line(error.what()));
    }
    PendingLink link;
    try {
        link = link_from(parse_json(text), folder);
    } catch (const std::exception& error) {
        // Nothing of ours would write such a record; the temporary it may
        // name is cleared away as any other.
        log.warning(record + " is not a record Ostrelle can read (" + one_line(error.what()) +
                    "); it is removed");
        remove_pending_link(folder);
        return;
    }

    try {
        const std::string history_path = join_path(folder, kHistoryFileName);
        std::optional<std::string> history_text;
        Json history = Json::object();
        if (entry_exists(history_path)) {
            history_text = read_text_file(history_path);
            history = parse_json(*history_text);
            UsageHistory::from_json(history);  // the shape a run relies on
        }

        // The name the mockup ended up with, unset when it is lost. A temporary still there is
        // renamed now; without one, a file of the recorded size under the wanted name is taken for
        // the mockup already renamed. With 52000 bytes recorded, a file of 48000 there is taken
        // for something else and the mockup counts as lost.
        std::optional<std::string> placed;
        if (entry_exists(link.temporary)) {
            placed = link_temporary(link, folder);
        } else if (has_size(link.path, link.bytes)) {
            placed = link.path;
        }

        const auto holds_room = [&](const Json& list) {
            return std::find(list.begin(), list.end(), Json(link.room)) != list.end();
        };
        // A mockup made again was recorded long ago; its history stays.
        for (const std::string& artwork :
             link.replaces.empty() ? link.artworks : std::vector<std::string>{}) {
            if (placed) {
                Json& list = history[artwork];
                if (!list.is_array()) list = Json::array();
                // The room may be there from before the run stopped, and must not be listed twice.
                if (!holds_room(list)) list.push_back(link.room);
            } else if (history.contains(artwork)) {
                Json& list = history[artwork];
                list.erase(std::remove(list.begin(), list.end(), Json(link.room)), list.end());
                // An entry emptied here goes only when the record started it. Taking sofa out of
                // [sofa] removes a new artwork's key but leaves an older one with an empty list;
                // [hall, sofa] becomes [hall] in both cases.
                const bool started_here =
                    std::find(link.new_artworks.begin(), link.new_artworks.end(), artwork) !=
                    link.new_artworks.end();
                if (list.empty() && started_here) history.erase(artwork);
            }
        }
        const std::string after = to_indented_json(history);
        // An unchanged history is not rewritten, and no file is created just to hold an empty one.
        if (history_text ? after != *history_text : !history.empty()) {
            write_file_atomic(history_path, after);
        }

        MockupList list = read_mockup_list(folder);
        const MockupList list_before = list;
        // A mockup made again is listed under its old name until its entry is moved to the new
        // one, so the search below accepts either.
        const std::string listed_as = link.replaces.empty() ? link.path : link.replaces;
        auto entry = std::find_if(list.mockups.begin(), list.mockups.end(), [&](const auto& m) {
            return m.file == listed_as || m.file == link.path;
        });
        if (placed && entry != list.mockups.end()) {
            entry->file = *placed;
        } else if (placed) {
            list.mockups.push_back(ListedMockup{*placed, link.room, link.artworks});
        } else if (entry != list.mockups.end()) {
            if (link.replaces.empty()) {
                list.mockups.erase(entry);
            } else {
                entry->file = link.replaces;
            }
        }
        // The lists can differ only in one file name or in length, so nothing else is compared.
        // The sizes come first because this form of std::equal() reads as many entries of the
        // second list as the first has.
        if (list.mockups.size() != list_before.mockups.size() ||
            !std::equal(list.mockups.begin(), list.mockups.end(), list_before.mockups.begin(),
                        [](const auto& a, const auto& b) { return a.file == b.file; })) {
            write_mockup_list(folder, list);
        }
        // The old file goes only now that the new one has its name and its entry.
        if (placed && !link.replaces.empty() && *placed != link.replaces) {
            // Had the new mockup received the old one's name, this would delete the mockup itself,
            // hence the comparison above.
            remove_quietly(link.replaces);
        }

        if (placed && !link.replaces.empty()) {
            log.line("The mockup " + *placed + " made again by an interrupted run is in place");
        } else if (!link.replaces.empty()) {
            log.line("The mockup " + link.path + " made again by an interrupted run is gone; " +
                     link.replaces + " stays");
        } else if (placed) {
            log.line("The mockup " + *placed + " of an interrupted run is in place and recorded");
        } else {
            log.line("The mockup " + link.path + " of an interrupted run is gone; " + link.room +
                     " leaves the usage history of its artworks so that it is made again");
        }
    } catch (const std::exception& error) {
        throw failure(one_line(error.what()));
    }
    remove_pending_link(folder);
}

}  // namespace ostrelle
