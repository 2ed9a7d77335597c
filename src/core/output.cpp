/*
 * Sends each line either to the installed sink or to standard output, and holds two helpers that
 * shape text for such lines. One mutex guards the sink, both while it is replaced and while it
 * runs.
 */
#include "core/output.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

namespace ostrelle {

namespace {

std::mutex sink_mutex;
LineSink line_sink;

void print(LineKind kind, std::string_view line) {
    {
        // Held during the sink's call, so a sink that prints would wait for itself.
        std::lock_guard lock(sink_mutex);
        if (line_sink) {
            line_sink(kind, line);
            return;
        }
    }
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    // stdio locks the stream for the duration of one call.
    std::fwrite(buffer.data(), 1, buffer.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void print_line(std::string_view line) { print(LineKind::diagnostic, line); }

void print_warning(std::string_view line) { print(LineKind::warning, line); }

// Waits for a running sink call to end, so the previous sink is no longer in use here once it is
// returned.
LineSink set_line_sink(LineSink sink) {
    std::lock_guard lock(sink_mutex);
    std::swap(line_sink, sink);
    return sink;
}

std::string one_line(std::string_view text) {
    std::string line(text);
    // Each break becomes its own blank: "a\r\nb" turns into "a", two blanks and "b".
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

std::string quoted_list(const std::vector<std::string>& paths) {
    std::string text = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) text += ", ";
        text += "'" + paths[i] + "'";
    }
    return text + "]";
}

}  // namespace ostrelle
