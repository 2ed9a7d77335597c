#include "core/folder_lock.h"

#include "core/file_io.h"

#ifdef _WIN32
#include <QFile>
#include <QLockFile>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace ostrelle {

#ifdef _WIN32
struct FolderLock::Handle {
    QLockFile file;
    explicit Handle(const QString& path) : file(path) {}
};
#else
struct FolderLock::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0) ::close(fd);  // closing lets go of the lock
    }
};
#endif

FolderLock::FolderLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

FolderLock::~FolderLock() = default;

std::unique_ptr<FolderLock> FolderLock::try_take(const std::string& folder) {
    const std::string path = join_path(folder, kLockFileName);
#ifdef _WIN32
    auto handle = std::make_unique<Handle>(QString::fromStdString(path));
    // A lock is stale only when its process is gone, never by its age: a run
    // may hold one for hours.
    handle->file.setStaleLockTime(0);
    if (!handle->file.tryLock(0)) return nullptr;
#else
    auto handle = std::make_unique<Handle>();
    handle->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A folder we cannot write a lock file into is one we cannot write
    // mockups into either; the writes themselves will say why.
    if (handle->fd < 0) return std::unique_ptr<FolderLock>(new FolderLock(nullptr));
    if (::flock(handle->fd, LOCK_EX | LOCK_NB) != 0) return nullptr;
#endif
    return std::unique_ptr<FolderLock>(new FolderLock(std::move(handle)));
}

std::string folder_locked_message(const std::string& folder) {
    return "Another Ostrelle is working on the folder " + folder + ".";
}

}  // namespace ostrelle
