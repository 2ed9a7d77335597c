#include "core/library/library_scan.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "core/io/file_io.h"
#include "core/io/output.h"
#include "core/library/sidecar.h"

namespace ostrelle {

namespace {

namespace fs = std::filesystem;

// The program's own output and the user's side pictures.
constexpr std::array<std::string_view, 4> kIgnoredNameParts = {"mockup_output", "preview", "result",
                                                               "collage"};
constexpr std::string_view kQuarantineFolder = "frame_not_found";

struct Listing {
    std::vector<std::string> files;
    std::vector<std::string> subfolders;
};

// What a picture's name stands on that is no file to read (a FIFO would be
// waited on for ever, a device read without end); "" for anything else,
// which is listed and read as always (a dangling link fails when read).
std::string not_a_file(const fs::directory_entry& entry) {
    std::error_code error;
    std::string kind;
    switch (entry.status(error).type()) {
        case fs::file_type::fifo:
            kind = "a FIFO";
            break;
        case fs::file_type::character:
        case fs::file_type::block:
            kind = "a device";
            break;
        case fs::file_type::socket:
            kind = "a socket";
            break;
        default:
            return {};
    }
    return entry.is_symlink(error) ? "a link to " + kind : kind;
}

// One folder's entries in the order the file system gives them. Links to
// folders are listed nowhere: they are neither files nor walked into, and
// FIFOs, devices and sockets (or links to them) are no files either; under a
// picture's name they get a line.
std::optional<Listing> list_folder(const std::string& folder, Log& log) {
    std::error_code error;
    Listing listing;
    for (fs::directory_iterator it(to_path(folder), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kind_error;
        const bool is_folder = it->is_directory(kind_error);
        const std::string name = from_path(it->path().filename());
        if (!is_folder) {
            // A crash's temporary files are cleared away; ours alone, and only
            // those whose process has ended. A mockup already recorded in the
            // folder's history waits for the next run to get its name.
            if (is_stale_temporary(name)) {
                std::error_code ignored;
                if (!named_by_pending_link(folder, name)) fs::remove(it->path(), ignored);
                continue;
            }
            if (const std::string kind = not_a_file(*it); !kind.empty()) {
                if (is_accepted_name(name)) {
                    log.warning("Passed over " + join_path(folder, name) +
                                ": it is not a regular file (" + kind + ")");
                }
                continue;
            }
            listing.files.push_back(name);
        } else if (!it->is_symlink(kind_error)) {
            listing.subfolders.push_back(name);
        }
    }
    if (error) {
        // A folder gone since it was listed is no news; one that cannot be read is.
        if (error != std::errc::no_such_file_or_directory) {
            log.warning("Could not read the folder " + folder + ": " + error.message());
        }
        return std::nullopt;
    }
    return listing;
}

// Whether a folder's name is `name`. The usual file systems of Windows and
// macOS do not tell letter case apart, so there a folder written "Mockups"
// is the one mockups are written into.
bool is_folder_named(std::string_view folder, std::string_view name) {
#if defined(_WIN32) || defined(__APPLE__)
    return std::equal(folder.begin(), folder.end(), name.begin(), name.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
#else
    return folder == name;
#endif
}

// The program's own folders below a walked folder: quarantined pictures stay
// out until the user moves them back, and kept originals (".ostrelle-originals")
// are no pictures of the library.
bool is_passed_over_folder(std::string_view name) {
    return name == kQuarantineFolder || name.starts_with(".ostrelle");
}

// Walks `folder` and its subfolders but those named `passed_over` (none when
// empty) and the program's own.
template <typename Visit>
void walk(const std::string& folder, Visit& visit, Log& log, bool subfolders,
          std::string_view passed_over = {}) {
    const std::optional<Listing> listing = list_folder(folder, log);
    if (!listing) return;
    visit(folder, listing->files);
    if (!subfolders) return;
    for (const std::string& subfolder : listing->subfolders) {
        if (!passed_over.empty() && is_folder_named(subfolder, passed_over)) continue;
        if (is_passed_over_folder(subfolder)) continue;
        walk(join_path(folder, subfolder), visit, log, true, passed_over);
    }
}

std::string stem_of(const std::string& file_name) {
    const std::size_t dot = file_name.rfind('.');
    return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

std::string extension_of(const std::string& file_name) {
    const std::size_t dot = file_name.rfind('.');
    return dot == std::string::npos ? std::string() : file_name.substr(dot);
}

// Where the walk puts a base mockup, by its sidecar.
enum class MockupKind { no_json, passed_over, no_frames, ready };

// `told`: the sidecars of unknown owner already named in a line of this scan.
MockupKind sort_by_sidecar(const std::string& image_path, Log& log,
                           std::unordered_set<std::string>& told) {
    const SidecarData sidecar = read_sidecar(image_path);
    switch (sidecar.state) {
        case SidecarState::unknown_owner:
            // Neither picture is offered, pasted or moved until the user says whose it is.
            if (told.insert(sidecar.path).second) log.warning(sidecar.reason);
            return MockupKind::passed_over;
        case SidecarState::missing:
        case SidecarState::not_a_file:  // a folder where the sidecar should be is no sidecar
            return MockupKind::no_json;
        case SidecarState::incomplete:
            return MockupKind::passed_over;
        case SidecarState::unreadable:
        case SidecarState::malformed:
            log.warning("Invalid json file for " + image_path + ": " + sidecar.reason);
            return MockupKind::passed_over;
        case SidecarState::not_json:
            log.warning("Invalid json file for " + image_path + ": not valid JSON (" +
                        sidecar.reason + ")");
            return MockupKind::passed_over;
        case SidecarState::not_object:
            log.warning("Invalid json file for " + image_path + ": not a JSON object");
            return MockupKind::passed_over;
        case SidecarState::usable:
            break;
    }
    return sidecar.frames.empty() ? MockupKind::no_frames : MockupKind::ready;
}

// The first name under `folder` that no entry uses: the file's own, then
// "stem (1).ext", "stem (2).ext", ...
std::string free_name_in(const std::string& folder, const std::string& file_name) {
    std::string candidate = join_path(folder, file_name);
    const std::string stem = stem_of(file_name);
    const std::string extension = extension_of(file_name);
    for (unsigned n = 1; entry_exists(candidate); ++n) {
        candidate = join_path(folder, stem + " (" + std::to_string(n) + ")" + extension);
    }
    return candidate;
}

void quarantine_one(const std::string& image_path, Log& log) {
    // Another program may have prepared the picture since the scan listed it:
    // only a sidecar that lists no frame sends a picture away.
    const SidecarData current = read_sidecar(image_path);
    if (current.state != SidecarState::usable || !current.frames.empty()) return;
    const std::string folder = folder_part(image_path);
    const std::string file_name = file_name_part(image_path);
    const std::string target_folder = join_path(folder, std::string(kQuarantineFolder));
    std::error_code error;

    if (!entry_exists(target_folder)) {
        fs::create_directory(to_path(target_folder), error);
        if (error) {
            log.warning("Could not create " + target_folder + ": " + error.message());
            return;
        }
    }
    const std::string target = free_name_in(target_folder, file_name);
    fs::rename(to_path(image_path), to_path(target), error);
    if (error) {
        // The image stays, and so does its sidecar: the next scan finds it again.
        log.warning("Could not move " + image_path + " to " + target + ": " + error.message());
        return;
    }
    // Its own, as found before the move: once the picture is gone, a picture
    // that shared its stem would own the stem's name.
    const std::string& sidecar = current.path;
    if (is_regular_file(sidecar)) {
        fs::remove(to_path(sidecar), error);
        if (error) log.warning("Could not delete " + sidecar + ": " + error.message());
    }
}

}  // namespace

bool is_accepted_name(std::string_view file_name) {
    bool has_extension = false;
    for (const std::string_view extension : kAcceptedExtensions) {
        has_extension = has_extension || file_name.ends_with(extension);
    }
    if (!has_extension) return false;
    for (const std::string_view part : kIgnoredNameParts) {
        if (file_name.find(part) != std::string_view::npos) return false;
    }
    return true;
}

ScanResult scan_folder(const std::string& folder, bool mockups, Log& log, bool subfolders) {
    ScanResult result;
    std::unordered_set<std::string> told;
    auto visit = [&](const std::string& walked, const std::vector<std::string>& files) {
        for (const std::string& file_name : files) {
            if (!is_accepted_name(file_name)) continue;
            const std::string image_path = join_path(walked, file_name);
            if (!mockups) {
                result.chosen.push_back(image_path);
                continue;
            }
            switch (sort_by_sidecar(image_path, log, told)) {
                case MockupKind::no_json:
                    result.no_json_mockups.push_back(image_path);
                    break;
                case MockupKind::no_frames:
                    result.no_frame_mockups.push_back(image_path);
                    break;
                case MockupKind::ready:
                    result.chosen.push_back(image_path);
                    break;
                case MockupKind::passed_over:
                    break;
            }
        }
    };
    // Named mockups live in a "mockups" folder inside their artwork's folder,
    // and are never artworks of a later run, whatever their names.
    walk(folder, visit, log, subfolders, mockups ? std::string_view() : kNamedOutputFolder);
    return result;
}

void quarantine_mockups(const std::vector<std::string>& no_frame_mockups, Log& log) {
    for (const std::string& image_path : no_frame_mockups) quarantine_one(image_path, log);
}

}  // namespace ostrelle
