#pragma once

#include <string_view>

namespace ostrelle {

// Writes one diagnostic line to standard output in a single call, so lines of
// jobs running at the same time may interleave but never mix within a line.
void print_line(std::string_view line);

}  // namespace ostrelle
