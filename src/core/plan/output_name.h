#pragma once

#include <functional>
#include <string>

// The names of the mockups written into an artwork's folder.
namespace ostrelle {

// The name a folder's first mockup gets; later ones are numbered from it.
inline constexpr const char* kOutputName = "mockup_output.jpg";

// The given path when it is not taken, else the first free one of
// <folder>/mockup_output_0.jpg, mockup_output_1.jpg, ... (formed from its file
// name, its folder untouched).
std::string next_output_path(const std::string& output_path,
                             const std::function<bool(const std::string&)>& taken);

}  // namespace ostrelle
