/*
 * Runs each change to the base mockups folder under that folder's lock and reports the result in a
 * BaseLibraryChange. When the lock cannot be had, `refused` carries the reason and the change is
 * not attempted. Preparing and undoing end with a fresh scan in `after`, on a refusal too;
 * quarantining and forgetting leave `after` at its default, so it must not be read as an empty
 * folder. undoable_pictures takes no lock, so its list may be out of date by the time
 * undo_preparations gets it.
 */
#include "core/library/base_library.h"

#include <algorithm>
#include <unordered_set>

#include "core/io/file_io.h"
#include "core/io/folder_lock.h"
#include "core/io/output.h"
#include "core/library/originals.h"
#include "core/library/sidecar.h"

namespace ostrelle {

namespace {

// The images of `moved` that are no longer where they were.
std::vector<std::string> gone(const std::vector<std::string>& moved) {
    std::vector<std::string> result;
    for (const std::string& path : moved) {
        // Judged by the disk alone: a path that was already missing before the move counts as
        // moved too.
        if (!entry_exists(path)) result.push_back(path);
    }
    return result;
}

// The base folder's lock, saying so when the file system has no locks and a
// lock file stands in.
LockAttempt lock_base_folder(const std::string& base_folder, Log& log) {
    LockAttempt lock = FolderLock::take(base_folder);
    // A refused lock gets no warning here; its reason reaches the caller through `refused`.
    if (lock.lock && lock.lock->uses_lock_file()) {
        log.warning("Locking is not supported in " + base_folder +
                    "; Ostrelle keeps a lock file there instead");
    }
    return lock;
}

}  // namespace

BaseLibraryChange prepare_base_mockups(const std::string& base_folder,
                                       const std::vector<std::string>& asked,
                                       const PreparationOptions& options, Log& log,
                                       const PreparationProgress& progress,
                                       const std::atomic<bool>* stop) {
    BaseLibraryChange change;
    const LockAttempt lock = lock_base_folder(base_folder, log);
    if (!lock.lock) {
        change.refused = lock.reason;
        // This scan runs without the lock, so another program may be changing the folder
        // meanwhile.
        change.after = scan_folder(base_folder, true, log);
        return change;
    }

    const ScanResult now = scan_folder(base_folder, true, log);
    const std::unordered_set<std::string> still_new(now.no_json_mockups.begin(),
                                                    now.no_json_mockups.end());
    std::vector<std::string> to_prepare;
    // Walking `asked` rather than the set keeps the caller's order: asked c, a, b with only a and
    // c still new gives c, a. Paths are compared as plain strings, so they must be spelled as
    // scan_folder spells them.
    for (const std::string& path : asked) {
        if (still_new.contains(path)) to_prepare.push_back(path);
    }
    change.failures = prepare_new_mockups(to_prepare, options, log, progress, {}, stop);
    // With a, b and c to prepare, b failing and a stop before c, `prepared` gets a, `failures`
    // holds b, and c is in neither.
    for (const std::string& path : to_prepare) {
        const bool failed = std::any_of(
            change.failures.begin(), change.failures.end(),
            [&](const PreparationFailure& failure) { return failure.image_path == path; });
        // Pictures a stop left out have no sidecar yet.
        if (!failed && is_regular_file(sidecar_path(path))) change.prepared.push_back(path);
    }

    change.after = scan_folder(base_folder, true, log);
    return change;
}

BaseLibraryChange quarantine_base_mockups(const std::string& base_folder,
                                          const std::vector<std::string>& no_frame_mockups,
                                          Log& log) {
    BaseLibraryChange change;
    const LockAttempt lock = lock_base_folder(base_folder, log);
    if (!lock.lock) {
        change.refused = lock.reason;
        return change;
    }
    quarantine_mockups(no_frame_mockups, log);
    // Has to follow the move, since it looks at which paths have disappeared; pictures left in
    // place are not reported.
    change.moved = gone(no_frame_mockups);
    return change;
}

std::vector<std::string> undoable_pictures(const std::string& base_folder) {
    std::vector<std::string> pictures;
    for (const KeptOriginal& kept : find_originals(base_folder).originals) {
        if (kept.state == KeptOriginal::Picture::gone) continue;
        // Gives the path where the picture is now, which undo_preparations accepts in either form.
        pictures.push_back(kept.state == KeptOriginal::Picture::quarantined ? kept.quarantined
                                                                            : kept.picture);
    }
    return pictures;
}

BaseLibraryChange undo_preparations(const std::string& base_folder,
                                    const std::vector<std::string>& pictures, Log& log) {
    BaseLibraryChange change;
    const LockAttempt lock = lock_base_folder(base_folder, log);
    if (!lock.lock) {
        change.refused = lock.reason;
        change.after = scan_folder(base_folder, true, log);
        return change;
    }
    for (const std::string& picture : pictures) {
        try {
            // A throw here skips the push, so `undone` gains no entry, and back() below is the
            // picture just put back.
            change.undone.push_back(undo_preparation(picture));
            log.line("Put back the original of " + change.undone.back());
        } catch (const std::exception& error) {
            change.failures.push_back({picture, one_line(error.what())});
            log.warning("Could not undo the preparation of " + picture + ": " +
                        change.failures.back().reason);
        }
    }
    change.after = scan_folder(base_folder, true, log);
    return change;
}

BaseLibraryChange forget_base_originals(const std::string& base_folder, Log& log) {
    BaseLibraryChange change;
    const LockAttempt lock = lock_base_folder(base_folder, log);
    if (!lock.lock) {
        change.refused = lock.reason;
        return change;
    }
    const ForgottenOriginals forgotten = forget_originals(base_folder);
    // Deletion can succeed in part, so these totals may be above zero alongside failures.
    change.forgotten_files = forgotten.files;
    change.forgotten_bytes = forgotten.bytes;
    for (const std::string& failure : forgotten.failures) {
        // These failures come as plain text without a picture, so the base folder fills the path
        // field.
        change.failures.push_back({base_folder, failure});
        log.warning("Could not forget the originals: " + failure);
    }
    return change;
}

}  // namespace ostrelle
