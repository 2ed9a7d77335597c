#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

// One writer per folder: a run holds the folders it writes into, preparation
// the base mockups folder, so that two Ostrelle programs (on this machine or
// on others sharing the folder, whatever their system) never work in one
// folder at once.
//
// The lock is the system's whole-file lock on `.ostrelle.lock`, a file that is
// never deleted and means nothing by itself. Where the file system offers no
// locks (NFS without a lock daemon, some network shares), the folder is held
// by creating `.ostrelle.lock.held`, which names the host, the process and
// its start, and goes when the lock is released. Neither file is ever opened
// through a link.
namespace ostrelle {

inline constexpr const char* kLockFileName = ".ostrelle.lock";
inline constexpr const char* kLockHeldFileName = ".ostrelle.lock.held";

struct LockAttempt;

class FolderLock {
public:
    // The lock on `folder`, held until the object goes. A lock held by another
    // program is tried again for up to `wait`. The system lets go of a lock
    // whose process has died, so a lock file left behind is simply taken over;
    // so is a `.ostrelle.lock.held` of this host whose process has ended or
    // whose number another process now has, and, with the system's lock held,
    // an empty one. One that cannot be proved left over (another host's, an
    // empty one without locks) refuses as held, with a reason naming the file
    // and what to do. A lock file or held file that is a link or no regular
    // file fails, naming it. A folder where not even the lock file can be
    // made gets a lock that holds nothing: the writes into it will fail and
    // say why.
    static LockAttempt take(const std::string& folder, std::chrono::milliseconds wait = {});
    // take() without waiting; nothing when the lock was not taken, for any reason.
    static std::unique_ptr<FolderLock> try_take(const std::string& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Whether the folder is held by `.ostrelle.lock.held` because the file
    // system offers no locks, which the user may want to hear about.
    bool uses_lock_file() const;

private:
    struct Handle;
    explicit FolderLock(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

struct LockAttempt {
    std::unique_ptr<FolderLock> lock;  // set when taken
    enum class Refusal { none, held, failed } refusal = Refusal::none;
    std::string reason;  // one line when not taken, naming the folder
};

// The line the program shows when a folder is held by another program.
std::string folder_locked_message(const std::string& folder);

// The system calls a lock is made of. Handles are descriptors (HANDLEs on
// Windows), -1 for none; errors are errno values (GetLastError codes on
// Windows).
struct LockSystem {
    // Opens the lock file for reading and writing, created when missing; with
    // read_only, opens an existing one for reading only.
    std::intptr_t (*open_file)(const std::string& path, bool read_only, std::error_code& error);
    // An exclusive lock on the whole file, without waiting.
    std::error_code (*lock_file)(std::intptr_t handle);
    // Lets go of the lock, if any, and of the handle.
    void (*close_file)(std::intptr_t handle);
};

LockSystem system_lock_calls();

// For tests only, to stage what a test machine cannot (a lock file only
// another user may write, a file system without locks): locks taken from now
// on use `calls`. Returns the calls used before.
LockSystem replace_lock_calls_for_tests(const LockSystem& calls);

}  // namespace ostrelle
