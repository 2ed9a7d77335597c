#include "core/io/folder_lock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/io/file_io.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ostrelle {

namespace {

enum class Created { made, exists, failed };

// A lock file that is no regular file (a FIFO, a device, a folder): the
// system has no word of its own for it.
class LockFileCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "ostrelle lock file"; }
    std::string message(int) const override { return "not a regular file"; }
};

std::error_code not_a_regular_file() {
    static const LockFileCategory category;
    return {1, category};
}

#ifdef _WIN32

DWORD code_of(const std::error_code& error) { return static_cast<DWORD>(error.value()); }

std::error_code windows_error(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif

std::intptr_t open_lock_file(const std::string& path, bool read_only, std::error_code& error) {
    // Others may read, write and delete beside us: the lock keeps them out,
    // not the sharing mode. A link is opened as itself, never followed.
    const HANDLE file =
        CreateFileW(to_path(path).c_str(), read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    read_only ? OPEN_EXISTING : OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = windows_error(GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool disk_file = GetFileType(file) == FILE_TYPE_DISK &&
                           GetFileInformationByHandle(file, &info) &&
                           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if (!disk_file || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(file);
        error = disk_file ? windows_error(ERROR_STOPPED_ON_SYMLINK) : not_a_regular_file();
        return -1;
    }
    return reinterpret_cast<std::intptr_t>(file);
}

std::error_code lock_whole_file(std::intptr_t handle) {
    OVERLAPPED from_start = {};
    if (LockFileEx(reinterpret_cast<HANDLE>(handle),
                   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &from_start)) {
        return {};
    }
    return windows_error(GetLastError());
}

void close_lock_file(std::intptr_t handle) {
    const HANDLE file = reinterpret_cast<HANDLE>(handle);
    // Closing lets go as well, but only when the system gets round to it.
    OVERLAPPED from_start = {};
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &from_start);
    CloseHandle(file);
}

bool write_refused(const std::error_code& error) {
    return code_of(error) == ERROR_ACCESS_DENIED || code_of(error) == ERROR_WRITE_PROTECT;
}

bool folder_or_file_missing(const std::error_code& error) {
    return code_of(error) == ERROR_FILE_NOT_FOUND || code_of(error) == ERROR_PATH_NOT_FOUND;
}

bool held_elsewhere(const std::error_code& error) { return code_of(error) == ERROR_LOCK_VIOLATION; }

bool locks_unsupported(const std::error_code& error) {
    return code_of(error) == ERROR_NOT_SUPPORTED || code_of(error) == ERROR_INVALID_FUNCTION;
}

bool is_link(const std::error_code& error) {
    return error.category() == std::system_category() && code_of(error) == ERROR_STOPPED_ON_SYMLINK;
}

Created create_exclusive(const std::string& path, const std::string& text, std::error_code& error) {
    const HANDLE file =
        CreateFileW(to_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return Created::exists;
        // A file being deleted still stands, and refuses to be made anew.
        if (code == ERROR_ACCESS_DENIED && entry_exists(path)) return Created::exists;
        error = windows_error(code);
        return Created::failed;
    }
    DWORD written = 0;
    const bool complete =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size();
    const DWORD write_code = GetLastError();
    const bool closed = CloseHandle(file) != 0;
    if (complete && closed) return Created::made;
    error = windows_error(complete ? GetLastError() : write_code);
    remove_quietly(path);
    return Created::failed;
}

unsigned long this_process() { return GetCurrentProcessId(); }

std::string this_host() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof(name);
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

// When the process started, as a number that tells it from a later process
// given the same id; nothing when it cannot be told.
std::optional<std::string> process_start(unsigned long pid) {
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return std::nullopt;
    FILETIME created = {}, exited = {}, kernel = {}, user = {};
    const bool known = GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
    CloseHandle(process);
    if (!known) return std::nullopt;
    return std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                          created.dwLowDateTime);
}

#else

std::error_code posix_error(int code) { return {code, std::generic_category()}; }

bool one_of(const std::error_code& error, std::initializer_list<int> codes) {
    return std::find(codes.begin(), codes.end(), error.value()) != codes.end();
}

// O_PATH: a folder we may write in but not list is still one to lock.
#ifdef O_PATH
constexpr int kFolderOnly = O_PATH;
#else
constexpr int kFolderOnly = O_RDONLY;
#endif

// Opened in the folder and never through a link: a link planted as the lock
// file would otherwise have a file created where it points (from a job run
// as root, anywhere at all). O_NONBLOCK: a FIFO there is refused, not waited on.
std::intptr_t open_lock_file(const std::string& path, bool read_only, std::error_code& error) {
    const std::string folder = folder_part(path);
    const int folder_fd =
        ::open(folder.empty() ? "." : folder.c_str(), kFolderOnly | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) {
        error = posix_error(errno);
        return -1;
    }
    const int flags =
        (read_only ? O_RDONLY : O_RDWR | O_CREAT) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    do {
        fd = ::openat(folder_fd, file_name_part(path).c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    const int open_errno = errno;
    ::close(folder_fd);
    if (fd < 0) {
        error = posix_error(open_errno);
        return -1;
    }
    struct stat opened = {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        error = not_a_regular_file();
        return -1;
    }
    return fd;
}

std::error_code lock_whole_file(std::intptr_t handle) {
    while (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return posix_error(errno);
    }
    return {};
}

// Closing lets go of the lock.
void close_lock_file(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

bool write_refused(const std::error_code& error) { return one_of(error, {EACCES, EROFS, EPERM}); }

bool folder_or_file_missing(const std::error_code& error) {
    return one_of(error, {ENOENT, ENOTDIR});
}

bool held_elsewhere(const std::error_code& error) { return one_of(error, {EWOULDBLOCK, EAGAIN}); }

// ENOLCK: NFS without its lock daemon. EOPNOTSUPP, ENOTSUP, ENOSYS, EINVAL:
// file systems without flock. EBADF: NFS makes flock a byte-range lock, which
// a descriptor open only for reading cannot take exclusively.
bool locks_unsupported(const std::error_code& error) {
    return one_of(error, {ENOLCK, EOPNOTSUPP, ENOTSUP, ENOSYS, EINVAL, EBADF});
}

// O_NOFOLLOW met a link: ELOOP, or EMLINK on some BSDs.
bool is_link(const std::error_code& error) {
    return error.category() == std::generic_category() && one_of(error, {ELOOP, EMLINK});
}

Created create_exclusive(const std::string& path, const std::string& text, std::error_code& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return Created::exists;
        error = posix_error(errno);
        return Created::failed;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) break;
        done += static_cast<std::size_t>(written);
    }
    const std::error_code write_error = posix_error(errno);
    const bool closed = ::close(fd) == 0;
    if (done == text.size() && closed) return Created::made;
    error = done == text.size() ? posix_error(errno) : write_error;
    remove_quietly(path);
    return Created::failed;
}

unsigned long this_process() { return static_cast<unsigned long>(::getpid()); }

std::string this_host() {
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return {};
    return name;
}

// When the process started, as a number that tells it from a later process
// given the same id; nothing when it cannot be told.
std::optional<std::string> process_start(unsigned long pid) {
#ifdef __linux__
    std::string stat;
    try {
        stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // "pid (name) state ppid ...": the name may hold blanks and brackets, so
    // fields are counted from the last ')'; the start time is field 22.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    for (int number = 3; number <= 22; ++number) {
        if (!(fields >> field)) return std::nullopt;
    }
    return field;
#else
    (void)pid;
    return std::nullopt;
#endif
}

#endif

std::mutex calls_mutex;
LockSystem calls_in_force = {open_lock_file, lock_whole_file, close_lock_file};

LockSystem calls_in_use() {
    const std::lock_guard<std::mutex> guard(calls_mutex);
    return calls_in_force;
}

// Others hold a folder only while they write into it.
constexpr std::chrono::milliseconds kRetryStep{25};

std::string system_words(const std::error_code& error) {
    std::string words = error.message();
    while (!words.empty() && std::string_view(" .\r\n").find(words.back()) != std::string::npos) {
        words.pop_back();
    }
    return words;
}

// "host <name> pid <number>", and " start <time>" where the start of a
// process can be told: a process id alone may be given to another process
// once the holder has ended.
std::string holder_line() {
    std::string line = "host " + this_host() + " pid " + std::to_string(this_process());
    if (const std::optional<std::string> start = process_start(this_process())) {
        line += " start " + *start;
    }
    return line + "\n";
}

struct Holder {
    std::string host;
    unsigned long pid = 0;
    std::optional<std::string> start;  // not in files of earlier versions
};

std::optional<Holder> parse_holder(const std::string& text) {
    std::istringstream words(text);
    std::string host_word, pid_word, pid, start_word, start, more;
    Holder holder;
    if (!(words >> host_word >> holder.host >> pid_word >> pid)) return std::nullopt;
    if (host_word != "host" || pid_word != "pid") return std::nullopt;
    if (pid.empty() || pid.size() > 10 ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    holder.pid = std::stoul(pid);
    if (words >> start_word) {
        if (start_word != "start" || !(words >> start)) return std::nullopt;
        holder.start = start;
    }
    if (words >> more) return std::nullopt;
    return holder;
}

// What a held file found in a folder says about its holder.
struct Verdict {
    enum Kind {
        stale,     // provably nobody's: cleared and taken over
        live,      // an Ostrelle holds the folder
        unproven,  // perhaps a leftover; `line` names the file and what to do
    } kind = unproven;
    std::string line;
};

// A held file is stale when it names this host and a process that has ended
// here, or whose id a later process now has. Where this program holds the
// system's lock (`locked`) an empty one is stale too: only a program that
// found no locks makes one, and it writes its name at once. The process ids
// of other machines mean nothing here, so their files are never stale; the
// line names the file for the user to judge.
Verdict judge_held(const std::string& folder, const std::string& path, const std::string& text,
                   bool locked) {
    const std::string held_by = "The folder " + folder + " is held by " + path;
    if (text.empty()) {
        if (locked) return {Verdict::stale, {}};
        return {Verdict::unproven,
                path +
                    " is empty: an Ostrelle that stopped before writing its name left it, or "
                    "one is writing it just now; if no other Ostrelle is working on the folder "
                    "on this or another machine, delete it"};
    }
    const std::optional<Holder> holder = parse_holder(text);
    if (!holder) {
        return {Verdict::unproven, held_by +
                                       ", which names no Ostrelle; if no other Ostrelle "
                                       "is working on the folder, delete that file"};
    }
    if (holder->host != this_host()) {
        return {Verdict::unproven, held_by + ", made by an Ostrelle on host " + holder->host +
                                       " (pid " + std::to_string(holder->pid) +
                                       "); if no Ostrelle is running there any more, delete "
                                       "that file"};
    }
    if (!process_may_run(holder->pid)) return {Verdict::stale, {}};
    const std::optional<std::string> now =
        holder->start ? process_start(holder->pid) : std::nullopt;
    if (holder->start && now) {
        if (*now != *holder->start) return {Verdict::stale, {}};
        return {Verdict::live, {}};
    }
    return {Verdict::unproven,
            held_by + ", made by process " + std::to_string(holder->pid) +
                " of this machine, which still runs; if that is no Ostrelle (the number may "
                "have passed to another program), delete that file"};
}

// A held file as found: none, its text, or why it cannot be judged.
struct HeldFile {
    enum Kind { none, text, refused, unreadable } kind = none;
    std::string content;  // the text, or why it is refused
};

// Never read through a link: the file is ours to make, and a link in its
// place is refused with a line naming it.
HeldFile read_held_file(const std::string& path) {
    try {
        return {HeldFile::text, read_text_file(path, Links::refuse)};
    } catch (const NotARegularFile& error) {
        if (entry_exists(path)) return {HeldFile::refused, error.what()};
    } catch (const std::exception&) {
        if (entry_exists(path)) return {HeldFile::unreadable, {}};
    }
    return {};
}

// Clears a stale held file whose text was `stale`. Another program may have
// cleared it and made its own in the meantime, so the file is moved aside
// first and deleted only when it is the stale one.
std::error_code clear_stale(const std::string& path, const std::string& stale) {
    static std::atomic<unsigned> counter{0};
    const std::string aside = path + "." + this_host() + "-" + std::to_string(this_process()) +
                              "-" + std::to_string(counter.fetch_add(1)) + ".stale";
    std::error_code error;
    std::filesystem::rename(to_path(path), to_path(aside), error);
    if (error) return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
    const HeldFile moved = read_held_file(aside);
    if (moved.kind == HeldFile::text && moved.content == stale) {
        remove_quietly(aside);
        return {};
    }
    // Should yet another program have made one meanwhile, this one stays aside
    // rather than be lost.
    try {
        rename_no_replace(aside, path);
    } catch (const std::exception&) {
    }
    return {};
}

// What a taken lock holds: the lock file's handle with the system's lock on
// it, or the held file this program made.
struct Holding {
    LockSystem calls{};
    std::intptr_t handle = -1;
    std::string held_path;
    std::string held_text;

    Holding() = default;
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    ~Holding() {
        if (handle >= 0) calls.close_file(handle);
        // Only our own file goes.
        if (!held_path.empty()) {
            const HeldFile held = read_held_file(held_path);
            if (held.kind == HeldFile::text && held.content == held_text) remove_quietly(held_path);
        }
    }
};

struct Outcome {
    LockAttempt::Refusal refusal = LockAttempt::Refusal::none;
    std::unique_ptr<Holding> holding;  // none when taken: a lock that holds nothing
    std::string reason;
};

Outcome held_outcome(const std::string& folder) {
    return {LockAttempt::Refusal::held, nullptr, folder_locked_message(folder)};
}

Outcome failed_outcome(const std::string& folder, const std::string& what) {
    return {LockAttempt::Refusal::failed, nullptr,
            "The folder " + folder + " cannot be locked: " + what + "."};
}

// A held file in the way: a refusal, or nothing when it was cleared.
std::optional<Outcome> held_file_in_the_way(const std::string& folder, const std::string& path,
                                            const HeldFile& held, bool locked) {
    switch (held.kind) {
        case HeldFile::none:
            return std::nullopt;
        case HeldFile::refused:
            return failed_outcome(folder, held.content + "; delete it, and Ostrelle makes its own");
        case HeldFile::unreadable:
            return Outcome{LockAttempt::Refusal::held, nullptr,
                           "The folder " + folder + " is held by " + path +
                               ", which cannot be read; if no other Ostrelle is working on the "
                               "folder, delete that file"};
        case HeldFile::text:
            break;
    }
    const Verdict verdict = judge_held(folder, path, held.content, locked);
    switch (verdict.kind) {
        case Verdict::live:
            return held_outcome(folder);
        case Verdict::unproven:
            return Outcome{LockAttempt::Refusal::held, nullptr, verdict.line + "."};
        case Verdict::stale:
            break;
    }
    if (const std::error_code clear_error = clear_stale(path, held.content)) {
        // Where the system's lock is ours the folder is ours either way, and
        // clearing is a courtesy.
        if (locked) return std::nullopt;
        return failed_outcome(folder, std::string("a stale ") + kLockHeldFileName +
                                          " cannot be moved aside (" + system_words(clear_error) +
                                          ")");
    }
    return std::nullopt;
}

Outcome take_held_file(const std::string& folder, const std::error_code& lock_error) {
    const std::string path = join_path(folder, kLockHeldFileName);
    const std::string mine = holder_line();
    // A stale file cleared may be replaced by another program's at once.
    for (int round = 0; round < 3; ++round) {
        std::error_code error;
        // O_EXCL never creates through a link: one in the way is "exists".
        const Created created = create_exclusive(path, mine, error);
        if (created == Created::made) {
            auto holding = std::make_unique<Holding>();
            holding->held_path = path;
            holding->held_text = mine;
            return {LockAttempt::Refusal::none, std::move(holding), {}};
        }
        if (created == Created::failed) {
            return failed_outcome(
                folder, "the file system offers no locks (" + system_words(lock_error) + ") and " +
                            kLockHeldFileName + " cannot be created (" + system_words(error) + ")");
        }
        std::optional<Outcome> refused =
            held_file_in_the_way(folder, path, read_held_file(path), false);
        if (refused) return std::move(*refused);
    }
    return held_outcome(folder);
}

Outcome attempt(const std::string& folder, const LockSystem& calls) {
    const std::string path = join_path(folder, kLockFileName);
    auto holding = std::make_unique<Holding>();
    holding->calls = calls;
    std::error_code error;
    holding->handle = calls.open_file(path, false, error);
    if (holding->handle < 0 && write_refused(error)) {
        // Another user's lock file, or a share we may only read: the system
        // locks a file open for reading just the same.
        error.clear();
        holding->handle = calls.open_file(path, true, error);
    }
    if (holding->handle < 0) {
        // A folder we cannot even make the lock file in is one we cannot write
        // mockups into either; the writes themselves will say why.
        if (folder_or_file_missing(error)) return {};
        if (is_link(error)) {
            return failed_outcome(folder, path +
                                              " is a symbolic link, which Ostrelle does not "
                                              "follow; delete it, and Ostrelle makes its own");
        }
        if (error == not_a_regular_file()) {
            return failed_outcome(folder, path +
                                              " is not a regular file; delete it, and "
                                              "Ostrelle makes its own");
        }
        return failed_outcome(
            folder, std::string(kLockFileName) + " cannot be opened (" + system_words(error) + ")");
    }

    const std::error_code lock_error = calls.lock_file(holding->handle);
    if (!lock_error) {
        // A program that found no locks here holds the folder by the held
        // file; the two kinds exclude each other.
        const std::string held_path = join_path(folder, kLockHeldFileName);
        std::optional<Outcome> refused =
            held_file_in_the_way(folder, held_path, read_held_file(held_path), true);
        if (refused) return std::move(*refused);
        return {LockAttempt::Refusal::none, std::move(holding), {}};
    }
    if (held_elsewhere(lock_error)) return held_outcome(folder);
    if (!locks_unsupported(lock_error)) {
        return failed_outcome(folder, std::string(kLockFileName) + " cannot be locked (" +
                                          system_words(lock_error) + ")");
    }
    return take_held_file(folder, lock_error);
}

}  // namespace

struct FolderLock::Handle {
    std::unique_ptr<Holding> holding;
};

FolderLock::FolderLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

FolderLock::~FolderLock() = default;

LockAttempt FolderLock::take(const std::string& folder, std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point give_up = Clock::now() + wait;
    for (;;) {
        Outcome outcome = attempt(folder, calls_in_use());
        const Clock::duration left = give_up - Clock::now();
        if (outcome.refusal == LockAttempt::Refusal::held && left > Clock::duration::zero()) {
            std::this_thread::sleep_for(std::min<Clock::duration>(kRetryStep, left));
            continue;
        }
        LockAttempt result;
        result.refusal = outcome.refusal;
        result.reason = std::move(outcome.reason);
        if (outcome.refusal == LockAttempt::Refusal::none) {
            std::unique_ptr<Handle> handle;
            if (outcome.holding) handle.reset(new Handle{std::move(outcome.holding)});
            result.lock.reset(new FolderLock(std::move(handle)));
        }
        return result;
    }
}

std::unique_ptr<FolderLock> FolderLock::try_take(const std::string& folder) {
    return take(folder).lock;
}

bool FolderLock::uses_lock_file() const {
    return handle_ && handle_->holding && !handle_->holding->held_path.empty();
}

std::string folder_locked_message(const std::string& folder) {
    return "Another Ostrelle is working on the folder " + folder + ".";
}

LockSystem system_lock_calls() { return {open_lock_file, lock_whole_file, close_lock_file}; }

LockSystem replace_lock_calls_for_tests(const LockSystem& calls) {
    const std::lock_guard<std::mutex> guard(calls_mutex);
    const LockSystem before = calls_in_force;
    calls_in_force = calls;
    return before;
}

}  // namespace ostrelle
