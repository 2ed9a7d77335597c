#pragma once

#include <functional>
#include <string>
#include <string_view>

// The names of the mockups written into an artwork's folder.
namespace ostrelle {

// The name a folder's first mockup gets; later ones are numbered from it.
inline constexpr const char* kOutputName = "mockup_output.jpg";

// The given path when it is not taken, else the first free one of
// <folder>/mockup_output_0.jpg, mockup_output_1.jpg, ... (formed from its file
// name, its folder untouched).
// The first mockup's name for a file of `extension` (".webp": mockup_output.webp).
std::string output_name_with(std::string_view extension);

std::string next_output_path(const std::string& output_path,
                             const std::function<bool(const std::string&)>& taken);

}  // namespace ostrelle
