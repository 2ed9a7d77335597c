#pragma once

#include <memory>
#include <string>

// One writer per folder: a run holds the folders it writes into, preparation
// the base mockups folder, so that two Ostrelle programs (on this machine or
// on others sharing the folder) never work in one folder at once.
namespace ostrelle {

inline constexpr const char* kLockFileName = ".ostrelle.lock";

class FolderLock {
public:
    // The lock on `folder`, held until the object goes; nothing when another
    // program holds it. The system lets go of a lock whose process has died,
    // so a lock file left behind is simply taken over.
    static std::unique_ptr<FolderLock> try_take(const std::string& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    struct Handle;
    explicit FolderLock(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// The line the program shows when a folder is held by another program.
std::string folder_locked_message(const std::string& folder);

}  // namespace ostrelle
