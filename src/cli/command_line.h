#pragma once

// The program started with arguments: a command line without a window and
// without a display.
namespace ostrelle {

// Runs the command of argv on a core application object (never a widget
// one) and returns the exit status.
int command_line_main(int argc, char** argv);

}  // namespace ostrelle
