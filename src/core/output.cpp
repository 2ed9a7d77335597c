#include "core/output.h"

#include <cstdio>
#include <string>

namespace ostrelle {

void print_line(std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    // stdio locks the stream for the duration of one call.
    std::fwrite(buffer.data(), 1, buffer.size(), stdout);
    std::fflush(stdout);
}

}  // namespace ostrelle
