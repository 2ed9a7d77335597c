#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelle {

// The two kinds of lines core prints: what it is doing, and what a user must
// see (an artwork or room passed over, a file that could not be written).
enum class LineKind { diagnostic, warning };

// Writes one diagnostic line to standard output in a single call, so lines of
// jobs running at the same time may interleave but never mix within a line.
// With a line sink set, the line goes to the sink instead.
void print_line(std::string_view line);

// The same for a warning; without a sink the two kinds cannot be told apart.
void print_warning(std::string_view line);

// Takes every line, without its line break, one call at a time, from
// whichever thread prints it; it must not print lines itself. The command
// line sets one to choose the lines it shows and to keep them clear of its
// progress bar.
using LineSink = std::function<void(LineKind kind, std::string_view line)>;

// Sets the sink (nothing: standard output again) and returns the previous one.
LineSink set_line_sink(LineSink sink);

// Library messages (OpenCV's especially) may span lines; a diagnostic is one
// line, so line breaks become blanks and trailing blanks go.
std::string one_line(std::string_view text);

// A list of paths as the diagnostic lines write it: ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& paths);

}  // namespace ostrelle
