#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "core/io/output.h"

// Where the command line writes: results and core's lines to `out`
// (standard output), progress and messages to `err` (standard error). Lines
// come from many threads; each is written whole, and a progress bar on a
// terminal is taken off the screen for a line and drawn again after it.
namespace ostrelle {

struct Terminal {
    bool out = false;  // standard output is a terminal
    bool err = false;  // standard error is a terminal: progress as a bar
    int columns = 80;
};

// Which of core's lines are shown.
enum class Shown {
    none,      // --quiet
    warnings,  // what a user must see
    all,       // --verbose: the diagnostic lines too, as the window prints them
};

class Console {
public:
    Console(std::ostream& out, std::ostream& err, Terminal terminal = {});

    const Terminal& terminal() const { return terminal_; }

    // A line of the results on standard output.
    void out_line(std::string_view line);
    // A line on standard error: a message or a progress line.
    void err_line(std::string_view line);
    // "ostrelle: " and the text, on standard error.
    void message(std::string_view text);
    // Draws the bar line on standard error in place of the last one.
    void show_bar(std::string_view text);
    // Leaves the bar's last text on the screen and moves below it.
    void end_bar();

    // Empty when every result line reached standard output; else why not
    // (a full disk, a closed pipe), for the line that ends the program.
    std::string lost_output();

    // One of core's lines, shown or not as set below.
    void core_line(LineKind kind, std::string_view line);
    // `on_err`: on standard error, when standard output carries one JSON object.
    void show_core_lines(Shown shown, bool on_err) {
        shown_ = shown;
        core_lines_on_err_ = on_err;
    }

private:
    void write_locked(std::ostream& stream, std::string_view line, bool clears_bar);

    std::ostream& out_;
    std::ostream& err_;
    Terminal terminal_;
    Shown shown_ = Shown::all;
    bool core_lines_on_err_ = false;
    std::mutex mutex_;
    bool bar_shown_ = false;
    std::string bar_text_;
    int out_error_ = 0;  // errno of the first failed write to `out_`
    bool out_lost_ = false;
};

// Core's lines on a console, shown or not as the console was told.
class ConsoleLog final : public Log {
public:
    explicit ConsoleLog(Console& console) : console_(console) {}
    void add(Line line) override { console_.core_line(line.kind, line.text); }

private:
    Console& console_;
};

// "[#######.............]  12 of 70 mockups, about 3 min left", as wide as
// `columns` allows; `unit` names what is counted.
std::string progress_bar_text(long long done, long long total, double elapsed_seconds,
                              std::string_view unit, int columns);

}  // namespace ostrelle
