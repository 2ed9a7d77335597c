#pragma once

#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/console.h"
#include "cli/stop_signals.h"
#include "core/compose/engine.h"
#include "core/run/settings.h"

// The commands of the command line, over the library workflow the window
// follows too (library_workflow.h): the scan, preparation and quarantine of
// the base mockups, a run's input and limits, and the run engine.
namespace ostrelle {

// Exit statuses.
inline constexpr int kExitDone = 0;      // everything was done
inline constexpr int kExitFailed = 1;    // some folder, mockup or picture failed
inline constexpr int kExitUnusable = 2;  // bad arguments or folders; nothing changed
// kExitStopped (130): a run stopped by a signal; what was made is recorded.

// The commands take the program's signals when they run in it; without
// them (in-process) nothing stops them.

// `ostrelle prepare`: lists the pictures to prepare and the base mockups
// without frames, or with --yes prepares the first and quarantines the second.
int prepare_command(const CommandLine& line, const Settings& settings, Console& console,
                    StopSignals* stop_signals = nullptr);

// `ostrelle run`: a whole run over the images folder, or with --folder the
// one folder job of that folder. `options` reaches the engine with the
// workers and cache budget of the command line, and with its folder-finished
// callback also reporting progress. A first signal stops the run cleanly.
int run_command(const CommandLine& line, const Settings& settings, Console& console,
                RunOptions options = {}, StopSignals* stop_signals = nullptr);

// The command line as the program runs it: the arguments after the
// program's name, the settings file below `home`, then the command.
int run_command_line(const std::vector<std::string>& arguments, Console& console,
                     const std::string& home, StopSignals* stop_signals = nullptr);

// A folder given on the command line as every run of a library names it:
// absolute, without "." and ".." parts or a trailing separator.
std::string absolute_folder(const std::string& given);

}  // namespace ostrelle
