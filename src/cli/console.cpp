#include "cli/console.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/run/progress_text.h"

namespace ostrelle {

namespace {

// Back to the start of the line, and the line emptied.
constexpr std::string_view kClearLine = "\r\033[K";

}  // namespace

Console::Console(std::ostream& out, std::ostream& err, Terminal terminal)
    : out_(out), err_(err), terminal_(terminal) {}

void Console::write_locked(std::ostream& stream, std::string_view line, bool clears_bar) {
    const bool lift = bar_shown_ && clears_bar;
    if (lift) err_ << kClearLine << std::flush;
    std::string whole(line);
    whole.push_back('\n');
    errno = 0;
    stream.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    stream.flush();
    if (&stream == &out_ && !out_ && !out_lost_) {
        out_lost_ = true;
        out_error_ = errno;
    }
    if (lift) err_ << bar_text_ << std::flush;
}

void Console::out_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    // The bar is in the way only when both streams show on the same screen.
    write_locked(out_, line, terminal_.out);
}

void Console::err_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    write_locked(err_, line, true);
}

void Console::message(std::string_view text) { err_line("ostrelle: " + std::string(text)); }

void Console::show_bar(std::string_view text) {
    std::lock_guard lock(mutex_);
    bar_text_ = text;
    bar_shown_ = true;
    err_ << '\r' << bar_text_ << "\033[K" << std::flush;
}

void Console::end_bar() {
    std::lock_guard lock(mutex_);
    if (!bar_shown_) return;
    bar_shown_ = false;
    err_ << '\n' << std::flush;
}

std::string Console::lost_output() {
    std::lock_guard lock(mutex_);
    errno = 0;
    out_.flush();
    if (!out_ && !out_lost_) {
        out_lost_ = true;
        out_error_ = errno;
    }
    if (!out_lost_) return {};
    return out_error_ != 0 ? std::strerror(out_error_) : "the stream was closed";
}

void Console::core_line(LineKind kind, std::string_view line) {
    const bool shown =
        shown_ == Shown::all || (shown_ == Shown::warnings && kind == LineKind::warning);
    if (!shown) return;
    if (core_lines_on_err_) {
        err_line(line);
    } else {
        out_line(line);
    }
}

std::string progress_bar_text(long long done, long long total, double elapsed_seconds,
                              std::string_view unit, int columns) {
    done = std::clamp(done, 0LL, std::max(total, 0LL));
    std::string text =
        std::to_string(done) + " of " + std::to_string(total) + " " + std::string(unit);
    if (const std::optional<double> left = seconds_left(done, total, elapsed_seconds)) {
        text += ", " + format_time_left(*left) + " left";
    }
    // The bar takes what the text leaves, up to 40 cells; the cursor keeps the last column.
    const int cells = std::min<int>(40, columns - 1 - 4 - static_cast<int>(text.size()));
    if (cells < 5) return text;
    const int filled =
        total > 0 ? static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * cells)
                  : cells;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "[" + std::string once the concatenation is inlined.
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(cells - filled), '.');
    bar += "]  ";
    bar += text;
    return bar;
}

}  // namespace ostrelle
