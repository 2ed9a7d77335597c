/*
 * Carries diagnostic lines to standard output, to a list in memory, or through a filter that drops
 * repeats, and formats text for them. The recording log and the filter guard their lists with a
 * mutex, while the standard output log relies on the stream's own lock.
 */
#include "core/io/output.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace ostrelle {

void StdoutLog::add(Line line) {
    line.text.push_back('\n');
    // stdio locks the stream for the duration of one call.
    std::fwrite(line.text.data(), 1, line.text.size(), stdout);
    std::fflush(stdout);
}

void RecordingLog::add(Line line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

void LinesOnce::add(Line line) {
    {
        std::lock_guard lock(mutex_);
        // Lines are compared whole, so the same text with another folder or kind still passes. The
        // lock is released before forwarding, so `into_` is not called under it.
        if (std::find(said_.begin(), said_.end(), line) != said_.end()) return;
        said_.push_back(line);
    }
    into_.add(std::move(line));
}

std::vector<Line> RecordingLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string RecordingLog::text() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const Line& line : lines_) {
        text += line.text;
        text.push_back('\n');
    }
    return text;
}

std::string one_line(std::string_view text) {
    std::string line(text);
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
