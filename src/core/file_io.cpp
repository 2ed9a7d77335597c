/*
 * Turns UTF-8 path strings into filesystem paths and back, splits and joins them as plain text,
 * and reads and writes whole files. The reading and writing functions open their files through the
 * same conversion and report failure by throwing std::runtime_error, while the two existence
 * checks answer false when the lookup fails. Writing goes to a temporary file that is then renamed
 * over the target, so a failed write leaves the old file as it was.
 */
#include "core/file_io.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define OSTRELLE_GETPID _getpid
#else
#include <unistd.h>
#define OSTRELLE_GETPID getpid
#endif

namespace ostrelle {

namespace fs = std::filesystem;

fs::path to_path(const std::string& path) {
#ifdef _WIN32
    // Windows would read a plain char string in the active code page; char8_t marks the bytes as
    // UTF-8, so names outside that page survive.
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
    // A bare name such as "a.jpg" gives an empty folder, which join_path turns back into the bare
    // name.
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
    // A second separator after a root would change "/" into "//", and one after "C:" would turn a
    // drive-relative path into an absolute one.
    if (last == '\\' || last == '/' || last == ':') return folder + name;
#else
    if (last == '/') return folder + name;
#endif
    return folder + kPathSeparator + name;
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

std::string read_text_file(const std::string& path) {
    std::ifstream in(to_path(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return text;
}

// Stops at max_bytes without an error, so a longer file comes back cut off and a limit of 0 gives
// an empty vector.
std::vector<unsigned char> read_binary_file(const std::string& path, std::size_t max_bytes) {
    std::ifstream in(to_path(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<unsigned char> data;
    constexpr std::size_t kChunk = 1 << 16;
    while (data.size() < max_bytes) {
        const std::size_t want = std::min(kChunk, max_bytes - data.size());
        const std::size_t old_size = data.size();
        data.resize(old_size + want);
        in.read(reinterpret_cast<char*>(data.data() + old_size),
                static_cast<std::streamsize>(want));
        // Trims the chunk to what arrived: a 70000-byte file under a larger limit fills 65536
        // bytes, then 4464, and that short read ends the loop.
        data.resize(old_size + static_cast<std::size_t>(in.gcount()));
        if (!in) break;
    }
    // Reaching the end sets eof and fail but not bad, so a short file is no error.
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return data;
}

void write_file_atomic(const std::string& path, std::string_view data) {
    static std::atomic<unsigned> counter{0};
    const fs::path target = to_path(path);
    fs::path temp = target;
    // Process id and counter keep concurrent writers apart, and staying in the target's folder
    // lets the rename work within one filesystem.
    temp += ".ostrelle-" + std::to_string(OSTRELLE_GETPID()) + "-" +
            std::to_string(counter.fetch_add(1)) + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot create " + from_path(temp));
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out) {
            // Windows refuses to remove a file that is still open.
            out.close();
            std::error_code ignored;
            fs::remove(temp, ignored);
            throw std::runtime_error("cannot write " + path);
        }
    }
    std::error_code error;
    const fs::file_status old_status = fs::status(target, error);
    if (!error && fs::exists(old_status)) {
        // Keeps the replaced file's permissions; a failure here is overwritten by the rename's
        // result and stops nothing.
        fs::permissions(temp, old_status.permissions(), error);
    }
    fs::rename(temp, target, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw std::runtime_error("cannot replace " + path + ": " + error.message());
    }
}

}  // namespace ostrelle
