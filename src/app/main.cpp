#include <QApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>

#include "app/dialogs.h"
#include "app/main_window.h"
#include "cli/command_line.h"
#include "core/io/output.h"
#include "core/io/settings_file.h"
#include "core/run/batch.h"
#include "core/run/settings.h"

namespace {

// Whether a window can be opened at all. On Linux and the other Unix
// desktops a window needs an X or Wayland display, or a platform chosen by
// hand; without one Qt aborts with a message of its own.
bool display_available() {
#if defined(_WIN32) || defined(__APPLE__)
    return true;
#else
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // With arguments the program is a command line: no widget application,
    // so no display is needed.
    if (argc > 1) return ostrelle::command_line_main(argc, argv);
    if (!display_available()) {
        std::fputs(
            "ostrelle: there is no display to open the window on (neither DISPLAY nor "
            "WAYLAND_DISPLAY is set); \"ostrelle prepare\" and \"ostrelle run\" work "
            "without one, see \"ostrelle --help\"\n",
            stderr);
        return 2;
    }

    // Qt itself makes the process DPI aware on Windows.
    QApplication app(argc, argv);
    // The header reader retries a long JPEG header with the whole file; the
    // first attempt's complaint is noise.
    QLoggingCategory::setFilterRules("qt.gui.imageio.jpeg.warning=false");
    QApplication::setApplicationName("Ostrelle");
    // Lets a Wayland desktop match the window to its desktop entry and icon.
    QGuiApplication::setDesktopFileName("org.ostrelle.Ostrelle");

    // Declared before the runner: the window's runs write to it until they end.
    ostrelle::StdoutLog log;
    ostrelle::Settings settings;
    try {
        settings = ostrelle::load_or_create_settings(ostrelle::home_folder(), log);
    } catch (const std::exception& error) {
        // Without a settings file nothing could be kept: say why and stop.
        QMessageBox::critical(
            nullptr, "Ostrelle",
            QString("The settings file could not be created:\n%1").arg(error.what()));
        return 1;
    }

    // Declared before the window so that it outlives it: its destructor waits
    // for the jobs of a run that was still going when the window closed.
    ostrelle::BatchRunner runner(log);
    ostrelle::SystemDialogs dialogs;
    ostrelle::MainWindow window(std::move(settings), dialogs, runner);
    // An installed program's default folders are made at its first start.
    window.controller().set_default_folder(ostrelle::default_base_folder());
    window.show();
    window.scan_initial_folders();
    // The window may have been closed while the first scans asked their questions.
    if (!window.isVisible()) return 0;
    return app.exec();
}
