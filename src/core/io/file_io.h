#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// File access by UTF-8 path strings. Paths are identities and are compared as
// exact strings, so they stay std::string everywhere in core and become a
// filesystem path only at the moment a file is touched.
namespace ostrelle {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

std::filesystem::path to_path(const std::string& path);
std::string from_path(const std::filesystem::path& path);

// Everything before the last path separator ("" when there is none).
std::string folder_part(const std::string& path);
// Everything after the last path separator.
std::string file_name_part(const std::string& path);
// folder + separator + name; no separator is added when folder already ends with one.
std::string join_path(const std::string& folder, const std::string& name);

// True when the two folders are the same, or one lies inside the other, once
// both are made absolute and their links resolved.
bool folders_overlap(const std::string& first, const std::string& second);

bool is_regular_file(const std::string& path) noexcept;
bool entry_exists(const std::string& path) noexcept;

// Whether a read goes through a symbolic link at the path. Pictures may be
// the user's links to their files; the files Ostrelle makes itself
// (sidecars, histories, locks) are read only where they stand, so that a link
// planted in a shared folder cannot show another file's bytes.
enum class Links { follow, refuse };

// Reading refused because the path is no regular file (a FIFO, whose reading
// would wait for ever; a device such as /dev/zero, which never ends; a
// folder), or is a link where links are refused. The text names the path.
class NotARegularFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The most bytes a text file (a sidecar, a history, the settings) may have.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{256} << 20;

// A regular file open for reading. Opening never waits (a FIFO is refused,
// not waited on), and what the path names is checked before and after it is
// opened. Throws NotARegularFile, or std::runtime_error ("cannot open
// <path>") when it cannot be opened.
class ReadableFile {
public:
    ReadableFile(const std::string& path, Links links);
    ~ReadableFile();
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;

    // The size when it was opened.
    std::uintmax_t size() const { return size_; }
    // Up to `count` bytes from `offset`, fewer at the end of the file.
    std::vector<unsigned char> read_at(std::uintmax_t offset, std::size_t count) const;
    // The file from its start, at most max_bytes of it. Throws
    // std::runtime_error ("cannot read <path>") when reading fails.
    std::vector<unsigned char> read_all(std::size_t max_bytes) const;

private:
    // Bytes read into `into`; 0 at the end of the file.
    std::size_t read_some(std::uintmax_t offset, unsigned char* into, std::size_t count) const;

    std::string path_;
    std::intptr_t handle_ = -1;
    std::uintmax_t size_ = 0;
};

// Whole-file reads of regular files; throw std::runtime_error naming the path
// on failure (NotARegularFile for what is no regular file). A text file
// larger than kMaxTextFileBytes is refused.
std::string read_text_file(const std::string& path, Links links = Links::follow);
std::vector<unsigned char> read_binary_file(
    const std::string& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
    Links links = Links::follow);

// A failed write, with the system's reason kept so that callers can tell a
// full disk from other failures.
class WriteError : public std::runtime_error {
public:
    WriteError(const std::string& what, std::error_code code)
        : std::runtime_error(what + ": " + code.message()), code_(code) {}
    std::error_code code() const { return code_; }
    // No space left on the device, or the user's quota used up.
    bool disk_full() const;

private:
    std::error_code code_;
};

// Writes data into a new temporary file beside `path` (same folder, a name
// that no other writer uses, "<name>.ostrelle-<host>-<process>-<n>.tmp" with
// <name> cut short where the whole would pass 255 bytes) and returns the
// temporary's path. Throws WriteError; nothing is left behind on failure.
std::string write_temporary(const std::string& path, std::string_view data);

// Renames `temporary` to `path` unless an entry of that name exists: false
// then, and the temporary stays. Throws WriteError on other failures. The
// folder itself is not flushed: the caller's next write_file_atomic in the
// same folder does that for both names.
bool rename_no_replace(const std::string& temporary, const std::string& path);

// Whether a file name is one of our temporary files ("<name>.ostrelle-<host>-
// <process>-<n>.tmp") whose process, on this machine, no longer runs.
bool is_stale_temporary(const std::string& file_name);

// Whether the process `pid` of this machine may still run: false only when
// the system says no such process exists, so an unknown answer keeps what
// the process owns (its lock, its temporaries).
bool process_may_run(unsigned long pid);

// Removes the stale temporaries directly in `folder` (a crash's leftovers),
// and nothing else; returns how many went.
int remove_stale_temporaries(const std::string& folder);

// Makes the folder `path` unless a folder of that name stands there; its
// parent must exist. Throws WriteError when it cannot be made, or when a
// symbolic link or anything but a folder stands there.
void create_folder(const std::string& path);

// Removes a file, ignoring failure (a temporary left over after a failure).
void remove_quietly(const std::string& path) noexcept;

// Writes to a temporary file in the same folder, then renames it over the
// target, so a crash never leaves a half-written file. Throws WriteError on
// failure and leaves the target untouched.
void write_file_atomic(const std::string& path, std::string_view data);

// What tells one version of a file from another without reading it whole: its
// size, its modification time and a hash of its first kIdentityHeadBytes. A
// file replaced by another picture, even one of the same size, shows a
// different identity.
struct FileIdentity {
    std::uintmax_t size = 0;
    long long modified = 0;  // in the file clock's ticks
    std::uint64_t head_hash = 0;

    bool operator==(const FileIdentity&) const = default;
};
inline constexpr std::size_t kIdentityHeadBytes = 64 * 1024;

// Nothing when the file cannot be read.
std::optional<FileIdentity> file_identity(const std::string& path);

// The record a run keeps in an artwork folder of a mockup that is in the
// folder's history but not yet under its name; the next run of the folder
// completes it.
inline constexpr const char* kPendingLinkFile = ".ostrelle-pending.json";

// Whether the temporary `file_name` in `folder` is named by the pending record
// of that folder or of the folder above it (where mockups with a pattern's
// name have their own folder). Such a temporary is kept, however stale, until
// the record is completed; so is every one while a record cannot be read.
bool named_by_pending_link(const std::string& folder, const std::string& file_name);

}  // namespace ostrelle
