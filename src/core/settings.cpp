/*
 * Finds, reads, checks and writes the per-user settings file as one JSON record, and works out the
 * folders its default paths start from. Both readers pass the text through parse_json and
 * unusable_reason, so they accept the same records. They differ after a failure: read_config_json
 * throws, while load_or_create_config_json keeps the old text and writes defaults. The typed
 * getters at the end test nothing themselves and depend on a record that has passed those rules.
 */
#include "core/settings.h"

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/file_io.h"
#include "core/output.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace ostrelle {

namespace fs = std::filesystem;

namespace {

// Goes by the stored type, not the value: 5 passes, while 5.0 is parsed as a floating-point number
// and fails.
bool is_whole_number(const Json& value) {
    return value.is_number_integer() || value.is_number_unsigned();
}

bool is_rgb(const Json& value) {
    if (!value.is_array() || value.size() != 3) return false;
    for (const Json& item : value) {
        // The type test comes before get, which would throw on a string and cut 3.7 down to 3.
        if (!is_whole_number(item)) return false;
        const auto component = item.get<long long>();
        if (component < 0 || component > 255) return false;
    }
    return true;
}

// The eight keys in the order the default record holds them, each with the
// test its value must pass for the record to be usable.
struct KeyRule {
    const char* key;
    bool (*valid)(const Json&);
};

const KeyRule kKeyRules[] = {
    {"base_mockups_path", [](const Json& v) { return v.is_string(); }},
    {"images_path", [](const Json& v) { return v.is_string(); }},
    {"mockups_limit_per_image", is_whole_number},
    {"ar_diff_limit", [](const Json& v) { return v.is_number(); }},
    {"color_count", [](const Json& v) { return is_whole_number(v) && v.get<long long>() >= 1; }},
    {"lower_bound", is_rgb},
    {"upper_bound", is_rgb},
    {"shape_detection_threshold", [](const Json& v) { return v.is_number(); }},
};

// Why a parsed file cannot serve as the record, or "" when it can.
std::string unusable_reason(const Json& parsed) {
    if (!parsed.is_object()) return "not a JSON object";
    // Stops at the first rule that fails, so the table's order decides which key the message
    // names. Keys without a rule are passed over, which lets unknown ones through.
    for (const KeyRule& rule : kKeyRules) {
        const auto it = parsed.find(rule.key);
        if (it == parsed.end()) return std::string("missing key ") + rule.key;
        if (!rule.valid(*it)) return std::string("unusable value for ") + rule.key;
    }
    return {};
}

// The same folder names are used on every system; there is no platform branch here.
std::string config_folder(const std::string& home) {
    return join_path(join_path(join_path(home, "AppData"), "Local"), "Ostrelle");
}

}  // namespace

// The first ".app" counts, so with nested bundles the cut is made at the outermost one. In
// /Applications/Tool.app/Contents/MacOS the match is at index 18, the slash before it at 13, and
// the first 13 characters remain.
std::string transform_path(const std::string& path) {
    const std::size_t app = path.find(".app");
    if (app == std::string::npos) return path;
    const std::size_t slash = path.rfind('/', app);
    if (slash == std::string::npos) return path;
    return path.substr(0, slash);
}

// An environment variable that is set but empty counts as unset. The password database is asked
// next, except on Windows, and the working directory is the last resort.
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
    // Without an application object the program's own link under /proc is read. Where that link
    // does not exist, the error code is set instead of an exception thrown, and the working
    // directory stands in.
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return from_path(fs::current_path());
    return from_path(executable.parent_path());
}

std::string default_base_folder(const std::string& executable_folder) {
#ifdef _WIN32
    (void)executable_folder;
    return from_path(fs::current_path());
#else
    return transform_path(executable_folder);
#endif
}

std::string default_base_folder() { return default_base_folder(executable_folder()); }

// These values must pass kKeyRules, or the next load would reject the file just written. The whole
// numbers must therefore stay integer literals: 5.0 for the mockups limit would fail.
Json default_config(const std::string& base_folder) {
    Json config = Json::object();
    config["base_mockups_path"] = join_path(base_folder, "mockups_base");
    config["images_path"] = join_path(base_folder, "images");
    config["mockups_limit_per_image"] = 5;
    config["ar_diff_limit"] = 1.5;
    config["color_count"] = 2;
    config["lower_bound"] = Json::array({253, 172, 199});
    config["upper_bound"] = Json::array({255, 175, 202});
    config["shape_detection_threshold"] = 0.02;
    return config;
}

std::string config_file_path(const std::string& home) {
    return join_path(config_folder(home), kConfigFileName);
}

// Unlike config_file_path this touches the disk, so callers that must change nothing use the other
// one.
std::string get_config_path(const std::string& home) {
    fs::create_directories(to_path(config_folder(home)));
    return config_file_path(home);
}

Json read_config_json(const std::string& home, const std::string& base_folder) {
    const std::string path = config_file_path(home);
    if (!entry_exists(path)) return default_config(base_folder);
    std::string reason;
    try {
        Json parsed = parse_json(read_text_file(path));
        reason = unusable_reason(parsed);
        // A failed check falls through to the throw below, so parse errors and rule failures end
        // in the same message form.
        if (reason.empty()) return parsed;
    } catch (const std::exception& error) {
        reason = one_line(error.what());
    }
    throw std::runtime_error("The settings file " + path + " cannot be used (" + reason + ").");
}

Json load_or_create_config_json(const std::string& home, const std::string& base_folder) {
    const std::string path = get_config_path(home);

    // Declared outside the try so that the text is still at hand for the backup when parsing or
    // checking fails.
    std::string content;
    bool file_read = false;
    std::string reason;
    try {
        content = read_text_file(path);
        file_read = true;
        Json parsed = parse_json(content);
        reason = unusable_reason(parsed);
        if (reason.empty()) return parsed;
    } catch (const std::exception& error) {
        reason = error.what();
    }

    // A hand edit with one typo must not vanish without trace.
    if (file_read && !content.empty()) {
        const std::string backup = path + ".bak";
        // The backup is written before the defaults replace the original. If this write throws,
        // the function ends here and the original file has not been touched.
        write_file_atomic(backup, content);
        print_line("Settings file " + path + " could not be used (" + reason +
                   "); defaults written, old content kept in " + backup);
    }
    Json config = default_config(base_folder);
    write_file_atomic(path, to_indented_json(config));
    return config;
}

// The record is not checked here; one that breaks a key rule would be turned down at the next
// load.
void save_config_json(const Json& config, const std::string& home) {
    write_file_atomic(get_config_path(home), to_indented_json(config));
}

std::string config_text(const Json& config, const char* key) {
    return config.at(key).get<std::string>();
}

int config_int(const Json& config, const char* key) {
    // A hand-edited value beyond the int range is taken as the nearest int.
    const long long value = config.at(key).get<long long>();
    // The value is read as long long first so the clamp sees it whole: 3000000000 becomes
    // 2147483647, where a bare cast would give a negative number.
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

double config_real(const Json& config, const char* key) { return config.at(key).get<double>(); }

// Expects a value that passed is_rgb: three components within 0 to 255, so none can overflow an
// int.
Rgb config_rgb(const Json& config, const char* key) {
    const Json& value = config.at(key);
    return {value.at(0).get<int>(), value.at(1).get<int>(), value.at(2).get<int>()};
}

}  // namespace ostrelle
