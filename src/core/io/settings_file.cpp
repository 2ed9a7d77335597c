#include "core/io/settings_file.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <cstdlib>
#include <filesystem>

#include "core/io/file_io.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace ostrelle {

namespace fs = std::filesystem;

namespace {

std::string legacy_config_folder(const std::string& home) {
    return join_path(join_path(join_path(home, "AppData"), "Local"), "Ostrelle");
}

std::string config_folder(const std::string& home) {
#if defined(_WIN32) || defined(__APPLE__)
    return legacy_config_folder(home);
#else
    // Where QStandardPaths::AppConfigLocation puts the program's settings
    // ($XDG_CONFIG_HOME/Ostrelle or ~/.config/Ostrelle); for another home
    // than the user's own (a test's), below that home.
    if (home == home_folder()) {
        const QString config =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        if (!config.isEmpty())
            return join_path(QFile::encodeName(config).toStdString(), "Ostrelle");
    }
    return join_path(join_path(home, ".config"), "Ostrelle");
#endif
}

}  // namespace

std::string transform_path(const std::string& path) {
    const std::size_t app = path.find(".app");
    if (app == std::string::npos) return path;
    const std::size_t slash = path.rfind('/', app);
    if (slash == std::string::npos) return path;
    return path.substr(0, slash);
}

std::string home_folder() {
#ifdef _WIN32
    if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return profile;
#else
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
#endif
    return from_path(fs::current_path());
}

std::string executable_folder() {
    // The application object knows where the program is on every system,
    // inside an application bundle too.
    if (QCoreApplication::instance() != nullptr) {
#ifdef _WIN32
        return QCoreApplication::applicationDirPath().toStdString();
#else
        return QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
#endif
    }
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return from_path(fs::current_path());
    return from_path(executable.parent_path());
}

std::string default_base_folder(const std::string& executable_folder, const std::string& home) {
#ifdef _WIN32
    (void)executable_folder;
    (void)home;
    return from_path(fs::current_path());
#else
    const std::string folder = transform_path(executable_folder);
    // A program installed by the system (/usr/bin) cannot keep the user's
    // library beside itself; the user's own folder can.
    if (folder == "/usr" || folder.starts_with("/usr/")) return join_path(home, "Ostrelle");
    return folder;
#endif
}

std::string default_base_folder() {
    return default_base_folder(executable_folder(), home_folder());
}

std::string config_file_path(const std::string& home) {
    return join_path(config_folder(home), kConfigFileName);
}

std::string get_config_path(const std::string& home) {
    fs::create_directories(to_path(config_folder(home)));
    return config_file_path(home);
}

std::string legacy_config_file_path(const std::string& home) {
    return join_path(legacy_config_folder(home), kConfigFileName);
}

std::string settings_file_to_read(const std::string& home) {
    const std::string path = config_file_path(home);
    if (entry_exists(path)) return path;
    const std::string legacy = legacy_config_file_path(home);
    return entry_exists(legacy) ? legacy : path;
}

std::optional<std::string> move_legacy_config(const std::string& home) {
    const std::string legacy = legacy_config_file_path(home);
    const std::string path = config_file_path(home);
    if (legacy == path || !entry_exists(legacy) || entry_exists(path)) return std::nullopt;
    fs::create_directories(to_path(config_folder(home)));
    // Through a copy in the new folder and a rename there: another file
    // system, or a crash, never leaves the settings in neither place.
    write_file_atomic(path, read_text_file(legacy));
    std::error_code ignored;
    fs::remove(to_path(legacy), ignored);
    // The folders the program made for it, when nothing else is in them.
    for (const std::string& folder :
         {legacy_config_folder(home), join_path(join_path(home, "AppData"), "Local"),
          join_path(home, "AppData")}) {
        if (!fs::is_empty(to_path(folder), ignored) || ignored) break;
        fs::remove(to_path(folder), ignored);
    }
    return legacy;
}

void write_config_file(const std::string& path, const Json& config) {
    write_file_atomic(path, to_indented_json(config));
}

void save_config_json(const Json& config, const std::string& home) {
    write_config_file(get_config_path(home), config);
}

}  // namespace ostrelle
