#pragma once

#include <string>

#include "core/io/json_format.h"
#include "core/io/output.h"
#include "core/io/output_encoder.h"
#include "core/io/settings_file.h"
#include "core/library/preparation.h"
#include "core/plan/output_name.h"

// What the per-user settings file (settings_file.h) holds: its keys, their
// defaults and ranges, and the settings read from it. The settings record is
// the whole JSON object of that file: keys the program does not know and the
// order of all keys survive a load and a save.
namespace ostrelle {

// The keys of the settings file, in the order the default record holds them.
namespace settings_key {
inline constexpr const char* base_mockups_path = "base_mockups_path";
inline constexpr const char* images_path = "images_path";
inline constexpr const char* mockups_limit_per_image = "mockups_limit_per_image";
inline constexpr const char* ar_diff_limit = "ar_diff_limit";
inline constexpr const char* color_count = "color_count";
inline constexpr const char* lower_bound = "lower_bound";
inline constexpr const char* upper_bound = "upper_bound";
inline constexpr const char* shape_detection_threshold = "shape_detection_threshold";
// Optional: files written before it existed get the default.
inline constexpr const char* marker_tolerance = "marker_tolerance";
// Optional too: how the mockups are written.
inline constexpr const char* output_long_edge = "output_long_edge";
inline constexpr const char* output_format = "output_format";
inline constexpr const char* output_quality = "output_quality";
inline constexpr const char* output_max_bytes = "output_max_bytes";
// Optional as well: the pattern the mockups are named by.
inline constexpr const char* output_name = "output_name";
// Optional: "Room light", the room's light, softness and grain on the artworks.
inline constexpr const char* room_light = "room_light";
}  // namespace settings_key

// The ranges of the two limits, the same for the window's steppers, the
// settings file and the command line.
inline constexpr long long kMockupsLimitMin = 1;
inline constexpr long long kMockupsLimitMax = 100;
inline constexpr double kArDiffLimitMin = 1.2;
inline constexpr double kArDiffLimitMax = 2.0;
// The palette colours asked of a base mockup; below the minimum the settings
// file cannot be used at all.
inline constexpr long long kColorCountMin = 1;
inline constexpr long long kColorCountMax = 256;

// The settings, checked once when read: the values the program works with,
// and the record they came from.
class Settings {
public:
    std::string base_mockups_path;
    std::string images_path;
    long long mockups_limit_per_image = 5;
    double ar_diff_limit = 1.5;
    PreparationOptions preparation;
    OutputEncoding output;
    std::string output_name = kDefaultOutputPattern;  // {artwork} and {room} filled in per mockup
    bool room_light = false;

    // Throws std::invalid_argument saying why when a key is missing or its
    // value unusable. A number outside the range the program works in (the
    // two limits' included) gives way to the nearest usable one, and a
    // warning line in `log` says so.
    static Settings from_record(Json record, Log& log);
    // The record as it was read, with every value changed since written into
    // its place; values not changed keep their exact text (2 stays 2, not 2.0).
    Json to_record() const;
    // The mockups limit as a run takes it.
    int mockups_limit() const;

private:
    Json record_;
};

// The record with the nine keys in their order and their default values; the
// output keys join it when first changed.
Json default_config(const std::string& base_folder);

// Reads the settings file below `home` and changes nothing, for callers that
// must leave it to the window: the settings, or the defaults when there is no
// file. Throws std::runtime_error naming the file and the reason when it
// cannot be used.
Settings read_settings(const std::string& home, Log& log,
                       const std::string& base_folder = default_base_folder());

// Reads the settings file below `home`. A missing or unusable file (not
// JSON, not an object, a key missing or of the wrong type) is replaced by the
// defaults, which are written at once; an unusable file's content is first
// kept beside it as OstrelleConfig.json.bak, and a warning says so. Writing
// failures throw.
Settings load_or_create_settings(const std::string& home, Log& log,
                                 const std::string& base_folder = default_base_folder());

}  // namespace ostrelle
