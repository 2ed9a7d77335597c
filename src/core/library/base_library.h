#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/io/output.h"
#include "core/library/library_scan.h"
#include "core/library/preparation.h"

// The changes a program makes to the base mockups folder, each under the
// folder's lock and on what the folder holds once the lock is taken: another
// program may have prepared or moved pictures since this one last looked.
namespace ostrelle {

struct BaseLibraryChange {
    // Why nothing was changed: the folder's lock could not be taken.
    std::optional<std::string> refused;
    std::vector<std::string> prepared;         // prepared now, in the order asked
    std::vector<PreparationFailure> failures;  // could not be prepared
    std::vector<std::string> moved;            // to "frame_not_found"
    std::vector<std::string> undone;           // put back as they were before preparation
    std::size_t forgotten_files = 0;           // kept originals deleted
    std::uintmax_t forgotten_bytes = 0;        // and the disk they took
    ScanResult after;                          // the folder as preparation left it
};

// Prepares those of `asked` that still have no usable sidecar once the lock
// is held (a picture another program prepared meanwhile is left as it is),
// then scans the folder again into `after`, whose pictures without frames
// are for quarantine_base_mockups. A raised `stop` prepares no further
// picture. What there is to say goes to `log`.
BaseLibraryChange prepare_base_mockups(const std::string& base_folder,
                                       const std::vector<std::string>& asked,
                                       const PreparationOptions& options, Log& log,
                                       const PreparationProgress& progress = {},
                                       const std::atomic<bool>* stop = nullptr);

// Moves those of `no_frame_mockups` whose sidecar still lists no frame once
// the lock is held into "frame_not_found".
BaseLibraryChange quarantine_base_mockups(const std::string& base_folder,
                                          const std::vector<std::string>& no_frame_mockups,
                                          Log& log);

// The pictures below `base_folder` whose original is kept (originals.h) and
// which are in their place or in frame_not_found beside it, sorted.
std::vector<std::string> undoable_pictures(const std::string& base_folder);

// Puts back the kept original of each of `pictures` (a picture's place, or
// its copy in frame_not_found) and removes its sidecar, then scans the folder
// again into `after`. A picture that cannot be undone goes into `failures`
// with its reason and a line in `log`; the next one is taken.
BaseLibraryChange undo_preparations(const std::string& base_folder,
                                    const std::vector<std::string>& pictures, Log& log);

// Deletes every kept original below `base_folder`; what could not be deleted
// goes into `failures` and a line in `log`.
BaseLibraryChange forget_base_originals(const std::string& base_folder, Log& log);

}  // namespace ostrelle
