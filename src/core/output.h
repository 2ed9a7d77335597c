#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrelle {

// Writes one diagnostic line to standard output in a single call, so lines of
// jobs running at the same time may interleave but never mix within a line.
void print_line(std::string_view line);

// Library messages (OpenCV's especially) may span lines; a diagnostic is one
// line, so line breaks become blanks and trailing blanks go.
std::string one_line(std::string_view text);

// A list of paths as the diagnostic lines write it: ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& paths);

}  // namespace ostrelle
