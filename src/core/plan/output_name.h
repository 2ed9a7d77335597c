#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/library/library_scan.h"

// The names of the mockups written into an artwork's folder.
namespace ostrelle {

// The name a folder's first mockup gets; later ones are numbered from it.
inline constexpr const char* kOutputName = "mockup_output.jpg";
// The pattern that keeps the names above, beside the artworks.
inline constexpr const char* kDefaultOutputPattern = "mockup_output";
// The most bytes of a pattern's name, before its number and extension.
inline constexpr std::size_t kOutputStemMaxBytes = 200;

// `name` as a file system takes it: < > : " / \ | ? * and control bytes
// become "_", trailing dots and spaces go, the rest is cut to
// kOutputStemMaxBytes without splitting a UTF-8 sequence, and nothing left
// becomes "mockup". Other bytes, valid UTF-8 or not, stay as they are.
std::string safe_output_stem(std::string_view name);

// The pattern with {artwork} and {room} filled in, made safe.
std::string fill_output_pattern(std::string_view pattern, std::string_view artwork,
                                std::string_view room);

// How a run names its mockups: a pattern and the output format's extension.
struct OutputNaming {
    std::string pattern = kDefaultOutputPattern;
    std::string extension = ".jpg";

    bool is_default() const { return pattern == kDefaultOutputPattern; }
    // The unnumbered path of the mockup of `artwork_path` (the main artwork)
    // on `room_path`: beside the artwork for the default pattern, otherwise
    // in its kNamedOutputFolder.
    std::string first_path(const std::string& folder, const std::string& artwork_path,
                           const std::string& room_path) const;
    // The number the second mockup of one name gets: the default pattern has
    // always counted from 0 (mockup_output_0.jpg), names count from 1.
    unsigned first_number() const { return is_default() ? 0 : 1; }
};

// Whether a folder's name is kNamedOutputFolder. The usual file systems of
// Windows and macOS do not tell letter case apart, so there "Mockups" is the
// folder named mockups are written into.
bool is_named_output_folder_name(std::string_view name);

// Why named mockups cannot be written into the kNamedOutputFolder of
// `folder`, in a line naming it and what to do: it is a symbolic link (which
// would take them out of the artwork folder) or no folder at all. "" when it
// is a folder or not there yet.
std::string named_output_folder_problem(const std::string& folder);

// The given path when it is not taken, else the first free one of
// <folder>/<stem>_<first_number>.ext, <stem>_<first_number + 1>.ext, ...
// (formed from its file name, its folder untouched).
std::string next_output_path(const std::string& output_path,
                             const std::function<bool(const std::string&)>& taken,
                             unsigned first_number = 0);

// The first free path of the mockup of `artwork_path` on `room_path`.
std::string free_output_path(const OutputNaming& naming, const std::string& folder,
                             const std::string& artwork_path, const std::string& room_path,
                             const std::function<bool(const std::string&)>& taken);

}  // namespace ostrelle
