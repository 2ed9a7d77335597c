#pragma once

#include <atomic>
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

}  // namespace ostrelle
