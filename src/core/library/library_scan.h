#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/io/output.h"

// The walk over a library folder and the tests that decide which files count,
// plus the quarantine of base mockups without frames. The window asks the
// questions and shows the counts; nothing here opens a dialog.
namespace ostrelle {

// The folder inside an artwork's folder that holds the mockups named by a
// pattern; the scan of the artworks never enters one, so a run never takes
// its own mockups for artworks, whatever they are called.
inline constexpr const char* kNamedOutputFolder = "mockups";

struct ScanResult {
    // Image paths in walk order: those that passed every test ...
    std::vector<std::string> chosen;
    // ... and, in base mockup mode, those without sidecar and those whose
    // sidecar lists no frame.
    std::vector<std::string> no_json_mockups;
    std::vector<std::string> no_frame_mockups;
};

// Walks `folder` top-down: a folder's files first, then each subfolder with its
// whole subtree, in the order the file system lists them. Links to folders are
// not followed; a folder that cannot be listed (or a missing `folder`) gives
// nothing. The subfolders named "frame_not_found" below `folder` (quarantined
// pictures) and those whose names start with ".ostrelle" (kept originals)
// are passed over, and outside base mockup mode those named kNamedOutputFolder. An image path is
// the walked folder string joined with the file name. In base mockup mode (`mockups`) each image's
// sidecar decides: none means no_json_mockups, one lacking "contours" or "colors" passes the image
// over silently, an empty frame list means no_frame_mockups. A sidecar that cannot be read or has
// the wrong shape is reported on one line in `log` and the image passed over. Without `subfolders`,
// only the files directly in `folder` are looked at and nothing below it is entered.
ScanResult scan_folder(const std::string& folder, bool mockups, Log& log, bool subfolders = true);

// The two name tests: one of the accepted extensions (case-sensitive), and none
// of the names the program writes or the user keeps beside the pictures.
bool is_accepted_name(std::string_view file_name);

// Moves each image whose sidecar still lists no frame into the
// "frame_not_found" folder beside it (created when
// nothing of that name exists), under the first free name ("room (1).jpg", ...)
// when its own is taken, and deletes its sidecar. A move or deletion that fails
// is reported on one line in `log` and the next image is taken.
void quarantine_mockups(const std::vector<std::string>& no_frame_mockups, Log& log);

}  // namespace ostrelle
