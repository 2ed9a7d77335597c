#pragma once

#include <optional>
#include <string>

#include "core/io/json_format.h"

// Where the per-user settings file OstrelleConfig.json lives (on Linux where
// the system keeps settings, ~/.config/Ostrelle; elsewhere
// ~/AppData/Local/Ostrelle), and writing it; what it holds is the settings'
// own (settings.h).
namespace ostrelle {

inline constexpr const char* kConfigFileName = "OstrelleConfig.json";

// The application-bundle cut: a path containing ".app" becomes the text
// before the last "/" that precedes it (/Applications/Tool.app/Contents/MacOS
// gives /Applications).
std::string transform_path(const std::string& path);

// The user's home folder (the profile folder on Windows).
std::string home_folder();

// The folder that holds the program (the MacOS folder inside a bundle).
std::string executable_folder();

// The folder the two default library folders are formed from: the working
// directory on Windows, elsewhere the executable's folder through
// transform_path, or <home>/Ostrelle for a program installed below /usr.
std::string default_base_folder(const std::string& executable_folder, const std::string& home);
std::string default_base_folder();

// Creates the settings folder below `home` when it is missing and returns the
// settings file's path. Throws std::filesystem::filesystem_error when the
// folder cannot be made.
std::string get_config_path(const std::string& home = home_folder());

// The settings file's path below `home`; nothing is created.
std::string config_file_path(const std::string& home = home_folder());

// Where the settings file was kept on every system before: ~/AppData/Local/Ostrelle.
std::string legacy_config_file_path(const std::string& home = home_folder());

// The settings file to read: config_file_path, or the one in the old place
// while it has not been moved.
std::string settings_file_to_read(const std::string& home = home_folder());

// Moves a settings file from the old place to config_file_path when only the
// old one exists, and removes the folders it leaves empty. Returns the old
// path when it was moved. Throws when the new one cannot be written.
std::optional<std::string> move_legacy_config(const std::string& home = home_folder());

// Writes a settings record to `path` in the indented layout, through a
// temporary file.
void write_config_file(const std::string& path, const Json& config);

// Writes the whole record in the indented layout, through a temporary file.
void save_config_json(const Json& config, const std::string& home = home_folder());

}  // namespace ostrelle
