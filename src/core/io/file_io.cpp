#include "core/io/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "core/io/json_format.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#define OSTRELLE_GETPID _getpid
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#define OSTRELLE_GETPID getpid
#endif

namespace ostrelle {

namespace fs = std::filesystem;

fs::path to_path(const std::string& path) {
#ifdef _WIN32
    return fs::path(std::u8string(path.begin(), path.end()));
#else
    return fs::path(path);
#endif
}

std::string from_path(const fs::path& path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

static std::size_t last_separator(const std::string& path) {
#ifdef _WIN32
    return path.find_last_of("/\\");
#else
    return path.rfind('/');
#endif
}

std::string folder_part(const std::string& path) {
    const std::size_t pos = last_separator(path);
    if (pos == std::string::npos) return {};
        // A file right below a root keeps the root itself: "/a.jpg" lies in "/",
        // "C:\a.jpg" in "C:\", never in a relative "" or a drive-relative "C:".
#ifdef _WIN32
    if (pos == 0 || (pos == 2 && path[1] == ':')) return path.substr(0, pos + 1);
#else
    if (pos == 0) return path.substr(0, 1);
#endif
    return path.substr(0, pos);
}

std::string file_name_part(const std::string& path) {
    const std::size_t pos = last_separator(path);
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    const char last = folder.back();
#ifdef _WIN32
    if (last == '\\' || last == '/' || last == ':') return folder + name;
#else
    if (last == '/') return folder + name;
#endif
    return folder + kPathSeparator + name;
}

bool folders_overlap(const std::string& first, const std::string& second) {
    if (first.empty() || second.empty()) return false;
    const auto resolved = [](const std::string& folder) {
        std::error_code error;
        fs::path path = fs::weakly_canonical(fs::absolute(to_path(folder), error), error);
        if (error) path = fs::absolute(to_path(folder), error).lexically_normal();
        // "a/b/" and "a/b" are one folder.
        if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) {
            path = path.parent_path();
        }
        return path;
    };
    const fs::path a = resolved(first);
    const fs::path b = resolved(second);
    const auto inside = [](const fs::path& inner, const fs::path& outer) {
        const fs::path relative = inner.lexically_relative(outer);
        return !relative.empty() && *relative.begin() != "..";
    };
    return inside(a, b) || inside(b, a);
}

bool is_regular_file(const std::string& path) noexcept {
    std::error_code error;
    return fs::is_regular_file(to_path(path), error);
}

bool entry_exists(const std::string& path) noexcept {
    std::error_code error;
    // An entry of any kind counts, a dangling link included.
    return fs::exists(fs::symlink_status(to_path(path), error));
}

namespace {

std::string link_refused_text(const std::string& path) {
    return path + " is a symbolic link, which Ostrelle does not follow to a file of its own";
}

#ifndef _WIN32
std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a file";
}

std::string not_regular_text(const std::string& path, mode_t mode, bool through_link) {
    return path + " is not a regular file (" + (through_link ? "a link to " : "") + kind_of(mode) +
           ")";
}
#endif

}  // namespace

ReadableFile::ReadableFile(const std::string& path, Links links) : path_(path) {
#ifdef _WIN32
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder is not opened at all.
    const DWORD flags =
        FILE_ATTRIBUTE_NORMAL | (links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const HANDLE file = CreateFileW(to_path(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool disk_file = GetFileType(file) == FILE_TYPE_DISK &&
                           GetFileInformationByHandle(file, &info) &&
                           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!disk_file || (links == Links::refuse && link)) {
        CloseHandle(file);
        if (disk_file) throw NotARegularFile(link_refused_text(path));
        throw NotARegularFile(path + " is not a regular file");
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    size_ = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
#else
    // Looked at before it is opened: opening a device may do something by
    // itself. A path that cannot be looked at is left to open() to report.
    struct stat named = {};
    if (::lstat(path.c_str(), &named) == 0) {
        const bool link = S_ISLNK(named.st_mode);
        if (link && links == Links::refuse) throw NotARegularFile(link_refused_text(path));
        if (link && ::stat(path.c_str(), &named) != 0) named.st_mode = S_IFREG;
        if (!S_ISREG(named.st_mode)) {
            throw NotARegularFile(not_regular_text(path, named.st_mode, link));
        }
    }
    // O_NONBLOCK: should a FIFO have taken the file's place since, opening
    // it does not wait for a writer.
    const int flags =
        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (links == Links::refuse && (errno == ELOOP || errno == EMLINK)) {
            throw NotARegularFile(link_refused_text(path));
        }
        throw std::runtime_error("cannot open " + path);
    }
    struct stat opened = {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        throw NotARegularFile(not_regular_text(path, opened.st_mode, false));
    }
    handle_ = fd;
    size_ = static_cast<std::uintmax_t>(opened.st_size);
#endif
}

ReadableFile::~ReadableFile() {
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
#else
    ::close(static_cast<int>(handle_));
#endif
}

std::size_t ReadableFile::read_some(std::uintmax_t offset, unsigned char* into,
                                    std::size_t count) const {
#ifdef _WIN32
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), into, want, &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        throw std::runtime_error("cannot read " + path_);
    }
    return got;
#else
    for (;;) {
        const ssize_t got =
            ::pread(static_cast<int>(handle_), into, count, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw std::runtime_error("cannot read " + path_);
    }
#endif
}

std::vector<unsigned char> ReadableFile::read_at(std::uintmax_t offset, std::size_t count) const {
    std::vector<unsigned char> data(count);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t got = read_some(offset + done, data.data() + done, count - done);
        if (got == 0) break;
        done += got;
    }
    data.resize(done);
    return data;
}

std::vector<unsigned char> ReadableFile::read_all(std::size_t max_bytes) const {
    std::vector<unsigned char> data;
    // One allocation of the right size; chunks after it, should the file
    // have grown since it was opened.
    data.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(size_, max_bytes)));
    constexpr std::size_t kChunk = 1 << 16;
    while (data.size() < max_bytes) {
        const std::size_t want = std::max(kChunk, data.capacity() - data.size());
        const std::size_t take = std::min(want, max_bytes - data.size());
        const std::size_t old_size = data.size();
        data.resize(old_size + take);
        const std::size_t got = read_some(old_size, data.data() + old_size, take);
        data.resize(old_size + got);
        if (got == 0) break;
    }
    return data;
}

std::string read_text_file(const std::string& path, Links links) {
    const ReadableFile file(path, links);
    if (file.size() > kMaxTextFileBytes) {
        throw std::runtime_error(path + " is " + std::to_string(file.size() >> 20) +
                                 " MB, too big to be a file of Ostrelle's");
    }
    const std::vector<unsigned char> data = file.read_all(kMaxTextFileBytes);
    return std::string(data.begin(), data.end());
}

std::vector<unsigned char> read_binary_file(const std::string& path, std::size_t max_bytes,
                                            Links links) {
    return ReadableFile(path, links).read_all(max_bytes);
}

bool WriteError::disk_full() const {
    if (code_ == std::errc::no_space_on_device) return true;
#ifdef EDQUOT
    if (code_.category() == std::generic_category() && code_.value() == EDQUOT) return true;
#endif
    return false;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

#ifndef _WIN32
// Writes everything, retrying short writes and interruptions.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}
#endif

// The folder's entry for a renamed file, on the disk too. A folder that
// cannot be opened for reading, or a file system that does not sync folders,
// is left as it is; a disk that fails the sync fails the write, since a power
// cut could then take the new name back.
void sync_folder_of(const std::string& path) {
#ifndef _WIN32
    const std::string folder = folder_part(path);
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP || errno == EROFS;
    const std::error_code error = last_error();
    ::close(fd);
    if (!synced) throw WriteError("cannot write " + path + " to the disk", error);
#else
    (void)path;
#endif
}

// This machine in eight hex digits: a folder shared over the network may hold
// the temporaries of programs on other machines, whose process ids mean
// nothing here.
const std::string& host_tag() {
    static const std::string tag = [] {
        char name[256] = {};
#ifdef _WIN32
        DWORD size = sizeof(name);
        if (!GetComputerNameA(name, &size)) name[0] = '\0';
#else
        if (gethostname(name, sizeof(name) - 1) != 0) name[0] = '\0';
#endif
        std::uint32_t hash = 2166136261u;  // FNV-1a
        for (const char* c = name; *c != '\0'; ++c) {
            hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
        }
        char hex[9];
        std::snprintf(hex, sizeof(hex), "%08x", hash);
        return std::string(hex);
    }();
    return tag;
}

bool all_digits(std::string_view text, std::size_t max_length) {
    return !text.empty() && text.size() <= max_length &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool process_may_run(unsigned long pid) {
#ifdef _WIN32
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Refused for another reason (another user's process): it exists.
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
#else
    if (pid == 0 || pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max()))
        return true;
    // Another user's process answers EPERM: it runs.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

bool is_stale_temporary(const std::string& file_name) {
    constexpr std::string_view kMark = ".ostrelle-";
    constexpr std::string_view kEnd = ".tmp";
    if (!file_name.ends_with(kEnd)) return false;
    const std::size_t mark = file_name.rfind(kMark);
    if (mark == std::string::npos || mark == 0) return false;
    // "<host>-<pid>-<n>", or "<pid>-<n>" as earlier versions named them.
    const std::string_view rest = std::string_view(file_name).substr(
        mark + kMark.size(), file_name.size() - mark - kMark.size() - kEnd.size());
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dash = rest.find('-', start);
        parts.push_back(rest.substr(start, dash == std::string_view::npos ? dash : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (parts.size() == 3) {
        if (parts[0] != host_tag()) return false;
        parts.erase(parts.begin());
    }
    if (parts.size() != 2 || !all_digits(parts[0], 10) || !all_digits(parts[1], 10)) return false;
    const unsigned long pid = std::stoul(std::string(parts[0]));
    return pid != static_cast<unsigned long>(OSTRELLE_GETPID()) && !process_may_run(pid);
}

void create_folder(const std::string& path) {
    std::error_code error;
    if (fs::create_directory(to_path(path), error) || error) {
        if (error) throw WriteError("cannot create the folder " + path, error);
        return;
    }
    // One standing there already: files go into it only when it is a real
    // folder, never where a link would take them.
    const fs::file_status status = fs::symlink_status(to_path(path), error);
    if (fs::is_symlink(status)) {
        throw WriteError("cannot write into " + path + ", a symbolic link",
                         std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    if (!error && !fs::is_directory(status)) {
        throw WriteError("cannot write into " + path + ", which is no folder",
                         std::make_error_code(std::errc::not_a_directory));
    }
}

int remove_stale_temporaries(const std::string& folder) {
    int removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(to_path(folder), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kind_error;
        if (!it->is_regular_file(kind_error)) continue;
        const std::string name = from_path(it->path().filename());
        if (!is_stale_temporary(name) || named_by_pending_link(folder, name)) continue;
        std::error_code remove_error;
        if (fs::remove(it->path(), remove_error)) ++removed;
    }
    return removed;
}

namespace {

// The longest file name the usual file systems take: 255 bytes (on Windows 255
// UTF-16 units, which a name of 255 UTF-8 bytes never exceeds).
constexpr std::size_t kMaxNameBytes = 255;

// "<name>.ostrelle-<host>-<process>-<n>.tmp" beside `path`. The counter and
// the process tell temporaries apart, not the name, so a long name is cut to
// leave room for the rest; the cut backs off to the start of a UTF-8
// character (at most three bytes, so odd bytes never eat the name away).
std::string temporary_path(const std::string& path, unsigned number) {
    const std::string tail = ".ostrelle-" + host_tag() + "-" + std::to_string(OSTRELLE_GETPID()) +
                             "-" + std::to_string(number) + ".tmp";
    const std::string name = file_name_part(path);
    std::size_t keep = name.size();
    if (keep + tail.size() > kMaxNameBytes) {
        keep = kMaxNameBytes - tail.size();
        const auto continues = [&](std::size_t i) {
            return (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80;
        };
        for (int back = 0; back < 3 && continues(keep); ++back) --keep;
    }
    return path.substr(0, path.size() - name.size()) + name.substr(0, keep) + tail;
}

}  // namespace

std::string write_temporary(const std::string& path, std::string_view data) {
    static std::atomic<unsigned> counter{0};
    const std::string temp = temporary_path(path, counter.fetch_add(1));
#ifdef _WIN32
    std::FILE* file = _wfopen(to_path(temp).c_str(), L"wbx");
    if (file == nullptr) throw WriteError("cannot create " + temp, last_error());
    const bool written =
        std::fwrite(data.data(), 1, data.size(), file) == data.size() && std::fflush(file) == 0;
    const std::error_code error = last_error();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        remove_quietly(temp);
        throw WriteError("cannot write " + path, written ? last_error() : error);
    }
#else
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw WriteError("cannot create " + temp, last_error());
    // On the disk before it gets its name: a power cut never leaves an empty
    // or half-written file under the final name.
    const bool written = write_all(fd, data) && ::fsync(fd) == 0;
    const std::error_code error = last_error();
    // A full disk may only show when the data is handed over at close.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        const std::error_code reason = written ? last_error() : error;
        remove_quietly(temp);
        throw WriteError("cannot write " + path, reason);
    }
#endif
    return temp;
}

bool rename_no_replace(const std::string& temporary, const std::string& path) {
#ifdef _WIN32
    if (MoveFileExW(to_path(temporary).c_str(), to_path(path).c_str(), 0)) return true;
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    throw WriteError("cannot rename to " + path,
                     std::error_code(static_cast<int>(code), std::system_category()));
#else
    // A hard link fails when the name is taken, which a rename would not:
    // a user's file of the same name is never replaced.
    if (::link(temporary.c_str(), path.c_str()) == 0) {
        remove_quietly(temporary);
        return true;
    }
    if (errno == EEXIST) return false;
    const std::error_code link_error = last_error();
    // Some file systems have no hard links (FAT, some network and FUSE file
    // systems), and say so in one of these ways; test and rename instead.
    const bool no_links = link_error == std::errc::operation_not_permitted ||
                          link_error == std::errc::function_not_supported ||
                          link_error == std::errc::operation_not_supported ||
                          link_error == std::errc::not_supported ||
                          link_error == std::errc::invalid_argument;
    if (!no_links) throw WriteError("cannot rename to " + path, link_error);
    if (entry_exists(path)) return false;
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        throw WriteError("cannot rename to " + path, last_error());
    }
    return true;
#endif
}

void remove_quietly(const std::string& path) noexcept {
    std::error_code ignored;
    fs::remove(to_path(path), ignored);
}

void write_file_atomic(const std::string& path, std::string_view data) {
    const fs::path target = to_path(path);
    const std::string temp_text = write_temporary(path, data);
    const fs::path temp = to_path(temp_text);
    std::error_code error;
    const fs::file_status old_status = fs::status(target, error);
    if (!error && fs::exists(old_status)) {
        fs::permissions(temp, old_status.permissions(), error);
    }
    fs::rename(temp, target, error);
    if (error) {
        remove_quietly(temp_text);
        throw WriteError("cannot replace " + path, error);
    }
    sync_folder_of(path);
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    try {
        const ReadableFile file(path, Links::follow);
        FileIdentity identity;
        identity.size = file.size();
        std::error_code error;
        identity.modified = static_cast<long long>(
            fs::last_write_time(to_path(path), error).time_since_epoch().count());
        if (error) return std::nullopt;
        std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
        for (const unsigned char byte : file.read_at(0, kIdentityHeadBytes)) {
            hash = (hash ^ byte) * 0x100000001b3ULL;
        }
        identity.head_hash = hash;
        return identity;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

bool named_by_pending_link(const std::string& folder, const std::string& file_name) {
    for (const std::string& holder : {folder, folder_part(folder)}) {
        const std::string record = join_path(holder, kPendingLinkFile);
        if (holder.empty() || !entry_exists(record)) continue;
        try {
            const Json pending = parse_json(read_text_file(record));
            if (file_name_part(pending.at("temporary").get<std::string>()) == file_name) {
                return true;
            }
        } catch (const std::exception&) {
            return true;  // the run that reads the record decides
        }
    }
    return false;
}

}  // namespace ostrelle
