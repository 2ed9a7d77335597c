#pragma once

#include <string>

#include "core/json_format.h"
#include "core/palette.h"

// The per-user settings file ~/AppData/Local/Ostrelle/OstrelleConfig.json.
// The settings record is the whole JSON object of that file: keys the program
// does not know and the order of all keys survive a load and a save.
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
// directory on Windows, elsewhere the executable's folder through transform_path.
std::string default_base_folder(const std::string& executable_folder);
std::string default_base_folder();

// The record with the eight keys in their order and their default values.
Json default_config(const std::string& base_folder);

// Creates the settings folder below `home` when it is missing and returns the
// settings file's path. Throws std::filesystem::filesystem_error when the
// folder cannot be made.
std::string get_config_path(const std::string& home = home_folder());

// The settings file's path below `home`; nothing is created.
std::string config_file_path(const std::string& home = home_folder());

// Reads the settings file and changes nothing, for callers that must leave it
// to the window: the record, or the defaults when there is no file. Throws
// std::runtime_error naming the file and the reason when it cannot be used.
Json read_config_json(const std::string& home = home_folder(),
                      const std::string& base_folder = default_base_folder());

// Reads the settings file. A missing or unusable file (not JSON, not an
// object, a key missing or of the wrong type) is replaced by the defaults,
// which are written at once; an unusable file's content is first kept beside
// it as OstrelleConfig.json.bak. Writing failures throw.
Json load_or_create_config_json(const std::string& home = home_folder(),
                                const std::string& base_folder = default_base_folder());

// Writes the whole record in the indented layout, through a temporary file.
void save_config_json(const Json& config, const std::string& home = home_folder());

// Typed reads of values the loader has checked.
std::string config_text(const Json& config, const char* key);
int config_int(const Json& config, const char* key);
double config_real(const Json& config, const char* key);
Rgb config_rgb(const Json& config, const char* key);

}  // namespace ostrelle
