#include "cli/command_line.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/stop_signals.h"
#include "core/io/settings_file.h"
#include "core/run/settings.h"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace ostrelle {

namespace {

Terminal find_terminal() {
    Terminal terminal;
#ifdef _WIN32
    terminal.out = _isatty(1) != 0;
    terminal.err = _isatty(2) != 0;
#else
    terminal.out = isatty(STDOUT_FILENO) == 1;
    terminal.err = isatty(STDERR_FILENO) == 1;
    winsize size{};
    if (terminal.err && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        terminal.columns = size.ws_col;
    }
#endif
    return terminal;
}

}  // namespace

int command_line_main(int argc, char** argv) {
    // Before any thread starts, so that every thread leaves the signals to it.
    StopSignals stop_signals;
    // The arguments as the system gave them: paths are bytes, not text.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // Image headers and the program's folder come through Qt; no display is involved.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Ostrelle");
    QLoggingCategory::setFilterRules("qt.gui.imageio.jpeg.warning=false");

#ifndef _WIN32
    // A reader that went away is a failed write with a reason, not a silent end.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    Console console(std::cout, std::cerr, find_terminal());
    try {
        return run_command_line(arguments, console, home_folder(), &stop_signals);
    } catch (const std::exception& error) {
        // Only running out of memory, threads or the like gets here.
        console.end_bar();
        console.message(error.what());
        return kExitFailed;
    }
}

}  // namespace ostrelle
