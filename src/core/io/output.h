#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelle {

// The two kinds of lines core prints: what it is doing, and what a user must
// see (an artwork or room passed over, a file that could not be written).
enum class LineKind { diagnostic, warning };

// One line, without its line break.
struct Line {
    LineKind kind = LineKind::diagnostic;
    // The artwork folder whose work the line comes from; empty for a line of
    // the whole library or run.
    std::string folder;
    std::string text;

    bool operator==(const Line&) const = default;
};

// Where core's lines go. Core prints nothing on its own account: whoever
// calls a function that has something to say hands it a log. Lines may come
// from several threads at once; each implementation keeps every line whole.
class Log {
public:
    virtual ~Log() = default;
    virtual void add(Line line) = 0;

    // A diagnostic line of no particular folder.
    void line(std::string text) { add({LineKind::diagnostic, {}, std::move(text)}); }
    // A warning of no particular folder.
    void warning(std::string text) { add({LineKind::warning, {}, std::move(text)}); }
};

// Each line on standard output in a single write, so that lines of jobs
// running at the same time never mix within a line. The two kinds look alike.
class StdoutLog final : public Log {
public:
    void add(Line line) override;
};

// Keeps every line in the order it came, for a test to look at.
class RecordingLog final : public Log {
public:
    void add(Line line) override;

    std::vector<Line> lines() const;
    // The texts as standard output would show them: each followed by a line break.
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// Passes each line on to `into` the first time only: the library folder is
// walked again after preparation and after the quarantine, and what the
// first walk said about a file is not news the second time.
class LinesOnce final : public Log {
public:
    explicit LinesOnce(Log& into) : into_(into) {}
    void add(Line line) override;

private:
    Log& into_;
    std::mutex mutex_;
    std::vector<Line> said_;
};

// Library messages (OpenCV's especially) may span lines; a diagnostic is one
// line, so line breaks become blanks and trailing blanks go.
std::string one_line(std::string_view text);

// A list of paths as the diagnostic lines write it: ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& paths);

}  // namespace ostrelle
