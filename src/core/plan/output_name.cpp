/*
 * Turns a naming pattern, an artwork path and a room path into a mockup path that is not taken
 * yet. free_output_path runs the chain: first_path fills the pattern with the two file stems and
 * makes the result fit for a file name, then next_output_path adds numbers while the caller's test
 * says a path is taken. The default pattern skips the filling and stays directly in the artwork
 * folder. No file or folder is created here, so a path is free only as of the moment it was
 * tested.
 */
#include "core/plan/output_name.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/io/file_io.h"
#include "core/library/sidecar.h"

namespace ostrelle {

namespace {

bool refused_byte(unsigned char byte) {
    if (byte < 0x20 || byte == 0x7f) return true;
    // Slash and backslash are among these, so a filled pattern cannot lead into another folder.
    return std::string_view(R"(<>:"/\|?*)").find(static_cast<char>(byte)) != std::string_view::npos;
}

// How many bytes the UTF-8 sequence that `lead` starts should have; 0 for a
// byte that starts none (a continuation byte or no UTF-8 at all).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) return 3;
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    return 0;
}

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// Where to cut `name` to at most `limit` bytes so that no UTF-8 sequence is
// split; bytes that are not UTF-8 are cut anywhere.
std::size_t cut_point(std::string_view name, std::size_t limit) {
    if (name.size() <= limit) return name.size();
    // name[limit] is the first byte dropped. If it continues a sequence, start steps back to the
    // lead, at most three bytes, as no sequence is longer than four. With limit 200 and a
    // three-byte character at 199 to 201, start becomes 199, and 199 + 3 > 200 puts the cut there;
    // a character starting at 200 leaves the cut at 200.
    std::size_t start = limit;
    while (start > 0 && limit - start < 3 &&
           is_continuation(static_cast<unsigned char>(name[start])))
        --start;
    const std::size_t length = sequence_length(static_cast<unsigned char>(name[start]));
    return length > 1 && start + length > limit && start < limit ? start : limit;
}

// The file name without its last extension ("a.b.jpg": "a.b").
std::string_view stem_of(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // A dot in first place starts no extension, so ".art" stays whole.
    return dot == std::string_view::npos || dot == 0 ? file_name : file_name.substr(0, dot);
}

}  // namespace

std::string safe_output_stem(std::string_view name) {
    std::string safe(name);
    for (char& byte : safe) {
        if (refused_byte(static_cast<unsigned char>(byte))) byte = '_';
    }
    // Cut before trimming, because the cut itself can leave a dot or space at the end.
    safe.resize(cut_point(safe, kOutputStemMaxBytes));
    while (!safe.empty() && (safe.back() == '.' || safe.back() == ' ')) safe.pop_back();
    return safe.empty() ? std::string("mockup") : safe;
}

std::string fill_output_pattern(std::string_view pattern, std::string_view artwork,
                                std::string_view room) {
    constexpr std::string_view kArtwork = "{artwork}";
    constexpr std::string_view kRoom = "{room}";
    std::string filled;
    // One pass over the pattern: inserted text is not scanned again, so an artwork called "{room}"
    // keeps that name, and an unknown placeholder is copied as it stands.
    for (std::size_t i = 0; i < pattern.size();) {
        const std::string_view rest = pattern.substr(i);
        if (rest.starts_with(kArtwork)) {
            filled += artwork;
            i += kArtwork.size();
        } else if (rest.starts_with(kRoom)) {
            filled += room;
            i += kRoom.size();
        } else {
            filled += pattern[i++];
        }
    }
    return safe_output_stem(filled);
}

std::string OutputNaming::first_path(const std::string& folder, const std::string& artwork_path,
                                     const std::string& room_path) const {
    if (is_default()) return join_path(folder, kDefaultOutputPattern + extension);
    const std::string stem = fill_output_pattern(pattern, stem_of(file_name_part(artwork_path)),
                                                 stem_of(file_name_part(room_path)));
    return join_path(join_path(folder, kNamedOutputFolder), stem + extension);
}

bool is_named_output_folder_name(std::string_view name) {
    const std::string_view named = kNamedOutputFolder;
#if defined(_WIN32) || defined(__APPLE__)
    // Given both ends, equal treats names of different length as unequal. The casts are needed
    // because tolower is undefined for most negative values.
    return std::equal(name.begin(), name.end(), named.begin(), named.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
#else
    return name == named;
#endif
}

std::string named_output_folder_problem(const std::string& folder) {
    const std::string path = join_path(folder, kNamedOutputFolder);
    std::error_code error;
    // Looks at the link itself; status() would follow it and report a link to a folder as a
    // folder.
    const std::filesystem::file_status status =
        std::filesystem::symlink_status(to_path(path), error);
    if (std::filesystem::is_symlink(status)) {
        return path +
               " is a symbolic link, and named mockups are written only into the artwork "
               "folder itself; replace the link with a folder of that name (or move it away)";
    }
    if (!std::filesystem::exists(status) || std::filesystem::is_directory(status)) return {};
    const std::string what =
        std::filesystem::is_regular_file(status) ? " is a file, not a folder" : " is not a folder";
    return path + what + "; move it away so named mockups can be written there";
}

std::string next_output_path(const std::string& output_path,
                             const std::function<bool(const std::string&)>& taken,
                             unsigned first_number) {
    if (!taken(output_path)) return output_path;
    // Only the file name changes, so a folder named like an output stays as it is.
    const std::string name = file_name_part(output_path);
    // Keeps its trailing separator, so the candidate needs no join_path.
    const std::string folder = output_path.substr(0, output_path.size() - name.size());
    const std::string extension = get_extension(name).value_or("");
    const std::string stem = name.substr(0, name.size() - extension.size());
    // With first_number 0, a taken "mockup_output.jpg" is followed by "mockup_output_0.jpg", then
    // "mockup_output_1.jpg". The loop ends only when taken answers false.
    for (unsigned long long n = first_number;; ++n) {
        const std::string candidate = folder + stem + "_" + std::to_string(n) + extension;
        if (!taken(candidate)) return candidate;
    }
}

std::string free_output_path(const OutputNaming& naming, const std::string& folder,
                             const std::string& artwork_path, const std::string& room_path,
                             const std::function<bool(const std::string&)>& taken) {
    return next_output_path(naming.first_path(folder, artwork_path, room_path), taken,
                            naming.first_number());
}

}  // namespace ostrelle
