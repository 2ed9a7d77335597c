/*
 * Sorts the pictures under a folder by name and, for mockups, by the state of the json file beside
 * each one. scan_folder walks the tree and hands each folder's files to one visitor, which fills
 * the lists of the result: pictures with frames are chosen, those without a json file or with an
 * empty frame list go to lists of their own. quarantine_mockups moves the pictures it is given
 * into a subfolder whose contents later scans pass over, and then deletes their json files.
 */
#include "core/library_scan.h"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/file_io.h"
#include "core/json_format.h"
#include "core/output.h"
#include "core/sidecar.h"

namespace ostrelle {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kAcceptedExtensions = {".jpg", ".png", ".jpeg", ".webp"};
// The program's own output and the user's side pictures.
constexpr std::array<std::string_view, 4> kIgnoredNameParts = {"mockup_output", "preview", "result",
                                                               "collage"};
// Both the folder quarantine_one creates and the text scan_folder looks for in a path, so changing
// it brings pictures quarantined under the old name back into the scan.
constexpr std::string_view kQuarantineFolder = "frame_not_found";

struct Listing {
    std::vector<std::string> files;
    std::vector<std::string> subfolders;
};

// One folder's entries in the order the file system gives them. Links to
// folders are listed nowhere: they are neither files nor walked into.
std::optional<Listing> list_folder(const std::string& folder) {
    std::error_code error;
    Listing listing;
    // The error_code overloads report a failure through `error` instead of throwing. One failed
    // step ends the loop and discards the names gathered so far, so a folder is listed whole or
    // not at all.
    for (fs::directory_iterator it(to_path(folder), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kind_error;
        // is_directory follows links, so a link to a folder counts as a folder here and the
        // is_symlink test below drops it. That keeps a link to a parent folder from making the
        // walk endless.
        const bool is_folder = it->is_directory(kind_error);
        const std::string name = from_path(it->path().filename());
        if (!is_folder) {
            listing.files.push_back(name);
        } else if (!it->is_symlink(kind_error)) {
            listing.subfolders.push_back(name);
        }
    }
    if (error) return std::nullopt;
    return listing;
}

// Visits a folder's own files before going down into its subfolders. The listing is complete
// before the visit starts, and a folder that cannot be listed is passed over with everything below
// it, without a message.
template <typename Visit>
void walk(const std::string& folder, Visit& visit) {
    const std::optional<Listing> listing = list_folder(folder);
    if (!listing) return;
    visit(folder, listing->files);
    for (const std::string& subfolder : listing->subfolders) {
        walk(join_path(folder, subfolder), visit);
    }
}

// Cuts at the last dot only: "room.v2.jpg" gives "room.v2", and extension_of gives ".jpg" with its
// dot, so the two joined are the name again.
std::string stem_of(const std::string& file_name) {
    const std::size_t dot = file_name.rfind('.');
    return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

std::string extension_of(const std::string& file_name) {
    const std::size_t dot = file_name.rfind('.');
    return dot == std::string::npos ? std::string() : file_name.substr(dot);
}

// What scan_folder needs to know about a json file: `invalid` has already been reported by a
// printed line, while `incomplete` (a key is absent) passes silently.
enum class SidecarState { missing, incomplete, invalid, no_frames, ready };

SidecarState check_sidecar(const std::string& image_path, const std::string& path) {
    if (!is_regular_file(path)) return SidecarState::missing;
    const auto invalid = [&](const std::string& reason) {
        print_line("Invalid json file for " + image_path + ": " + reason);
        return SidecarState::invalid;
    };
    Json sidecar;
    try {
        sidecar = parse_json(read_text_file(path));
    } catch (const nlohmann::json::exception& error) {
        return invalid(std::string("not valid JSON (") + error.what() + ")");
    } catch (const std::exception& error) {
        return invalid(error.what());
    }
    if (!sidecar.is_object()) return invalid("not a JSON object");
    // Checked before the lookups below, since operator[] on a non-const object would insert a null
    // for an absent key and the file would then be called invalid instead of incomplete.
    if (!sidecar.contains("contours") || !sidecar.contains("colors")) {
        return SidecarState::incomplete;
    }
    const std::optional<std::vector<Frame>> frames = frames_from_json(sidecar["contours"]);
    if (!frames) return invalid("\"contours\" is not a list of [x, y, w, h] rectangles");
    if (!palette_from_json(sidecar["colors"])) {
        return invalid("\"colors\" is not a list of [r, g, b] colours");
    }
    return frames->empty() ? SidecarState::no_frames : SidecarState::ready;
}

// The first name under `folder` that no entry uses: the file's own, then
// "stem (1).ext", "stem (2).ext", ...
std::string free_name_in(const std::string& folder, const std::string& file_name) {
    std::string candidate = join_path(folder, file_name);
    const std::string stem = stem_of(file_name);
    const std::string extension = extension_of(file_name);
    // With "room.jpg" and "room (1).jpg" taken, the loop stops at "room (2).jpg". The search
    // matters because a rename onto an existing file can replace it.
    for (unsigned n = 1; entry_exists(candidate); ++n) {
        candidate = join_path(folder, stem + " (" + std::to_string(n) + ")" + extension);
    }
    return candidate;
}

// Moves first and deletes the json file last, so a failure at any earlier step leaves the picture
// and its frames together. Failures reported through `error` are printed and end the work on this
// picture alone.
void quarantine_one(const std::string& image_path) {
    const std::string folder = folder_part(image_path);
    const std::string file_name = file_name_part(image_path);
    const std::string target_folder = join_path(folder, std::string(kQuarantineFolder));
    std::error_code error;

    if (!entry_exists(target_folder)) {
        fs::create_directory(to_path(target_folder), error);
        if (error) {
            print_line("Could not create " + target_folder + ": " + error.message());
            return;
        }
    }
    const std::string target = free_name_in(target_folder, file_name);
    fs::rename(to_path(image_path), to_path(target), error);
    if (error) {
        // The image stays, and so does its sidecar: the next scan finds it again.
        print_line("Could not move " + image_path + " to " + target + ": " + error.message());
        return;
    }
    // With its json file gone, a picture the user moves back is listed as one without json rather
    // than as one without frames.
    const std::string sidecar = join_path(folder, stem_of(file_name) + ".json");
    if (is_regular_file(sidecar)) {
        fs::remove(to_path(sidecar), error);
        if (error) print_line("Could not delete " + sidecar + ": " + error.message());
    }
}

}  // namespace

// The extension must end the name in exactly this case, so "room.JPG" is refused, while an ignored
// part counts anywhere in it: "living_preview.png" is refused too.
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

ScanResult scan_folder(const std::string& folder, bool mockups) {
    ScanResult result;
    auto visit = [&](const std::string& walked, const std::vector<std::string>& files) {
        // Quarantined images stay out until the user moves them back.
        const bool quarantined = walked.find(kQuarantineFolder) != std::string::npos;
        for (const std::string& file_name : files) {
            if (!is_accepted_name(file_name) || quarantined) continue;
            const std::string image_path = join_path(walked, file_name);
            if (!mockups) {
                result.chosen.push_back(image_path);
                continue;
            }
            const std::string sidecar = join_path(walked, stem_of(file_name) + ".json");
            switch (check_sidecar(image_path, sidecar)) {
                case SidecarState::missing:
                    result.no_json_mockups.push_back(image_path);
                    break;
                case SidecarState::no_frames:
                    result.no_frame_mockups.push_back(image_path);
                    break;
                case SidecarState::ready:
                    result.chosen.push_back(image_path);
                    break;
                // Left out of each list, so a picture whose json file is damaged or lacks a key is
                // neither used nor offered for quarantine.
                case SidecarState::incomplete:
                case SidecarState::invalid:
                    break;
            }
        }
    };
    walk(folder, visit);
    return result;
}

void quarantine_mockups(const std::vector<std::string>& no_frame_mockups) {
    for (const std::string& image_path : no_frame_mockups) quarantine_one(image_path);
}

}  // namespace ostrelle
