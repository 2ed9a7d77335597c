/*
 * Reads the settings file into a Settings value, checks it, and turns the value back into a JSON
 * record. from_record first refuses a record with missing or wrongly typed keys, then
 * bring_into_ranges corrects values that have the right type but lie out of range, with a warning
 * for each correction. The record as read stays in record_, and to_record changes only what
 * differs from it, so unknown keys and the user's way of writing numbers survive. read_settings
 * throws on an unusable file, while load_or_create_settings backs it up and writes defaults.
 */
#include "core/run/settings.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "core/io/file_io.h"
#include "core/io/output.h"

namespace ostrelle {

namespace {

// Goes by how the number is written: 5 passes, 5.0 is a floating-point value and does not.
bool is_whole_number(const Json& value) {
    return value.is_number_integer() || value.is_number_unsigned();
}

// A whole number's value; one beyond the range of long long (only an unsigned
// one can be) counts as the largest long long.
long long whole_value(const Json& value) {
    // The unsigned value is compared before it is converted, since the conversion would turn a
    // number above LLONG_MAX into a negative one.
    if (value.is_number_unsigned() && value.get<unsigned long long>() > LLONG_MAX) {
        return LLONG_MAX;
    }
    return value.get<long long>();
}

// Exactly three whole numbers from 0 to 255. rgb_of relies on this test and checks no ranges
// itself.
bool is_rgb(const Json& value) {
    if (!value.is_array() || value.size() != 3) return false;
    for (const Json& item : value) {
        if (!is_whole_number(item)) return false;
        // An unsigned number above LLONG_MAX becomes negative here, so the range test below
        // refuses it as well.
        const auto component = item.get<long long>();
        if (component < 0 || component > 255) return false;
    }
    return true;
}

// The eight keys in the order the default record holds them, each with the
// test its value must pass for the record to be usable.
struct KeyRule {
    // A key of the settings record. The reason for a refusal names it.
    const char* key;
    // A plain function pointer, so a test can be a named function or a lambda without captures.
    bool (*valid)(const Json&);
};

// The tests look mostly at types, because a failed one makes the whole record unusable. Limits out
// of range pass here and are corrected later by bring_into_ranges. The colour count is an
// exception: one below its minimum is refused at this point.
const KeyRule kKeyRules[] = {
    {settings_key::base_mockups_path, [](const Json& v) { return v.is_string(); }},
    {settings_key::images_path, [](const Json& v) { return v.is_string(); }},
    {settings_key::mockups_limit_per_image, is_whole_number},
    {settings_key::ar_diff_limit, [](const Json& v) { return v.is_number(); }},
    {settings_key::color_count,
     [](const Json& v) { return is_whole_number(v) && whole_value(v) >= kColorCountMin; }},
    {settings_key::lower_bound, is_rgb},
    {settings_key::upper_bound, is_rgb},
    {settings_key::shape_detection_threshold, [](const Json& v) { return v.is_number(); }},
};

// Keys that older files lack; their absence means the default.
const KeyRule kOptionalKeyRules[] = {
    {settings_key::marker_tolerance,
     [](const Json& v) { return v.is_number() && v.get<double>() >= 0.0; }},
    {settings_key::output_long_edge, is_whole_number},
    {settings_key::output_format, [](const Json& v) { return v.is_string(); }},
    {settings_key::output_quality, is_whole_number},
    {settings_key::output_max_bytes, is_whole_number},
    {settings_key::output_name, [](const Json& v) { return v.is_string(); }},
    {settings_key::room_light, [](const Json& v) { return v.is_boolean(); }},
};

// Why a parsed file cannot serve as the record, or "" when it can.
std::string unusable_reason(const Json& parsed) {
    // Must come first, since the lookups by key below need an object.
    if (!parsed.is_object()) return "not a JSON object";
    for (const KeyRule& rule : kKeyRules) {
        const auto it = parsed.find(rule.key);
        // The first rule that fails decides the reason, so a record with several faults is
        // reported with one of them.
        if (it == parsed.end()) return std::string("missing key ") + rule.key;
        if (!rule.valid(*it)) return std::string("unusable value for ") + rule.key;
    }
    for (const KeyRule& rule : kOptionalKeyRules) {
        const auto it = parsed.find(rule.key);
        // An optional key may be absent, but when present it must pass its test like the others.
        if (it != parsed.end() && !rule.valid(*it)) {
            return std::string("unusable value for ") + rule.key;
        }
    }
    return {};
}

// Needs a value that has passed is_rgb.
Rgb rgb_of(const Json& value) {
    return {value.at(0).get<int>(), value.at(1).get<int>(), value.at(2).get<int>()};
}

// Json::array makes sure the three numbers become a JSON array, whatever the braces might
// otherwise be taken for.
Json rgb_json(const Rgb& rgb) { return Json::array({rgb[0], rgb[1], rgb[2]}); }

std::string rgb_text(const Rgb& rgb) {
    return "[" + std::to_string(rgb[0]) + ", " + std::to_string(rgb[1]) + ", " +
           std::to_string(rgb[2]) + "]";
}

// A number as the settings file writes it (1.2, 2.0, 0.02).
std::string number_text(double value) { return Json(value).dump(); }

// Brings each value of `settings`, read from `record`, into the range the
// program works in, the window's steppers and the command line alike; a value
// found outside it makes a warning line, which is returned.
std::vector<std::string> bring_into_ranges(Settings& settings, const Json& record) {
    namespace key = settings_key;
    // One line for each correction, in the order of the checks. from_record sends them to the log.
    std::vector<std::string> lines;
    // Quotes the value as the record holds it, not as it was converted: a limit of 250 is reported
    // as 250, outside 1 to 100, with 100 used. The key must be in the record, since at() throws
    // for a missing one.
    const auto report = [&](const char* name, const std::string& range, const std::string& used) {
        lines.push_back(std::string(name) + " " + record.at(name).dump() + " in the settings is " +
                        range + "; " + used + " is used");
    };
    // The limits keep to the steppers' ranges: below them a limit makes few
    // or no mockups without a word, and the command line refuses the same
    // values beyond them.
    const long long limit =
        std::clamp(settings.mockups_limit_per_image, kMockupsLimitMin, kMockupsLimitMax);
    // A value already in range is left alone and makes no line.
    if (limit != settings.mockups_limit_per_image) {
        report(key::mockups_limit_per_image,
               "outside " + std::to_string(kMockupsLimitMin) + " to " +
                   std::to_string(kMockupsLimitMax),
               std::to_string(limit));
        settings.mockups_limit_per_image = limit;
    }
    const double ar = std::clamp(settings.ar_diff_limit, kArDiffLimitMin, kArDiffLimitMax);
    if (ar != settings.ar_diff_limit) {
        report(key::ar_diff_limit,
               "outside " + number_text(kArDiffLimitMin) + " to " + number_text(kArDiffLimitMax),
               number_text(ar));
        settings.ar_diff_limit = ar;
    }

    PreparationOptions& preparation = settings.preparation;
    // Only the upper end is checked, because a count below the minimum was refused with the
    // record.
    if (preparation.color_count > kColorCountMax) {
        report(
            key::color_count,
            "outside " + std::to_string(kColorCountMin) + " to " + std::to_string(kColorCountMax),
            std::to_string(kColorCountMax));
        preparation.color_count = static_cast<int>(kColorCountMax);
    }
    // Of 1 or more, no painted area could ever be a frame, and every base
    // mockup would be set aside; the default is the sound guess.
    double& threshold = preparation.shape_detection_threshold;
    if (threshold < 0.0 || threshold >= 1.0) {
        // The two sides are treated differently: -0.2 becomes 0, the nearest allowed value, while
        // 1.5 becomes the default.
        const double used = threshold < 0.0 ? 0.0 : PreparationOptions{}.shape_detection_threshold;
        report(key::shape_detection_threshold, "outside 0 to below 1", number_text(used));
        threshold = used;
    }
    // The output keys are read here, being optional, then kept in range.
    OutputEncoding& output = settings.output;
    if (const auto it = record.find(key::output_long_edge); it != record.end()) {
        const long long edge = whole_value(*it);
        long long used = edge;
        // Zero lies outside the clamped range but is a value of its own and stays zero. A negative
        // edge becomes zero, and a positive one goes to the nearer end of the range when it lies
        // beyond it.
        if (edge < 0) {
            used = 0;
        } else if (edge > 0) {
            used = std::clamp(edge, kLongEdgeMin, kLongEdgeMax);
        }
        if (used != edge)
            report(key::output_long_edge, "outside " + long_edge_range(), std::to_string(used));
        output.long_edge = static_cast<int>(used);
    }
    if (const auto it = record.find(key::output_format); it != record.end()) {
        // A name that is not known leaves output.format at its default, which is the format the
        // warning then gives as used.
        if (const auto format = output_format_named(it->get<std::string>())) {
            output.format = *format;
        } else {
            report(key::output_format, "not one of " + output_format_choices(),
                   std::string(output_format_name(output.format)));
        }
    }
    if (const auto it = record.find(key::output_quality); it != record.end()) {
        const long long quality = whole_value(*it);
        // The clamp works on long long, so a huge number in the file is brought into range before
        // it is narrowed to int.
        const long long used = std::clamp(quality, kQualityMin, kQualityMax);
        if (used != quality) {
            report(key::output_quality,
                   "outside " + std::to_string(kQualityMin) + " to " + std::to_string(kQualityMax),
                   std::to_string(used));
        }
        output.quality = static_cast<int>(used);
    }
    if (const auto it = record.find(key::output_max_bytes); it != record.end()) {
        const long long bytes = whole_value(*it);
        if (bytes < 0) report(key::output_max_bytes, "below 0", "0");
        // There is no upper limit here: a number beyond long long has already become the largest
        // one in whole_value.
        output.max_bytes = std::max(0LL, bytes);
    }
    if (const auto it = record.find(key::output_name); it != record.end()) {
        // An empty pattern would name every mockup "mockup"; the default says more.
        std::string pattern = it->get<std::string>();
        // On an empty pattern output_name is not assigned and so keeps the default it was
        // constructed with.
        if (pattern.empty()) {
            report(key::output_name, "empty", Json(kDefaultOutputPattern).dump());
        } else {
            settings.output_name = std::move(pattern);
        }
    }

    // Crossed bounds match no pixel; most likely the two were written the
    // wrong way round.
    Rgb& lower = preparation.lower_bound;
    Rgb& upper = preparation.upper_bound;
    // The sorted bounds are built in copies, so that the warning can still show the two as they
    // were written.
    Rgb low = lower;
    Rgb high = upper;
    for (std::size_t channel = 0; channel < 3; ++channel) {
        // Each channel is sorted on its own: [200, 0, 10] and [100, 50, 20] become [100, 0, 10]
        // and [200, 50, 20].
        if (low[channel] > high[channel]) std::swap(low[channel], high[channel]);
    }
    // Comparing the lower bound is enough, because a swap changes both bounds in the same channel.
    if (low != lower) {
        lines.push_back(std::string(key::lower_bound) + " " + rgb_text(lower) + " and " +
                        key::upper_bound + " " + rgb_text(upper) + " in the settings cross; " +
                        rgb_text(low) + " and " + rgb_text(high) + " are used");
        lower = low;
        upper = high;
    }
    return lines;
}

// Writes `value` under `key` unless the record already says the same.
template <typename T, typename Read>
void write_changed(Json& record, const char* key, const T& value, Read read) {
    // Compares the value as read, not as written: a limit written as 2 equals 2.0 and stays 2 in
    // the file. The key must already be in the record, since at() throws otherwise.
    if (read(record.at(key)) != value) record[key] = value;
}

}  // namespace

Settings Settings::from_record(Json record, Log& log) {
    // Checked before anything is read, so the at() and get() calls below meet keys that exist with
    // values of the right type.
    if (const std::string reason = unusable_reason(record); !reason.empty()) {
        throw std::invalid_argument(reason);
    }
    Settings settings;
    settings.base_mockups_path = record.at(settings_key::base_mockups_path).get<std::string>();
    settings.images_path = record.at(settings_key::images_path).get<std::string>();
    settings.mockups_limit_per_image =
        whole_value(record.at(settings_key::mockups_limit_per_image));
    settings.ar_diff_limit = record.at(settings_key::ar_diff_limit).get<double>();
    // The count is capped at INT_MAX before the cast, which keeps a huge number large instead of
    // letting it wrap. bring_into_ranges then sees it as too large and reports it.
    settings.preparation.color_count = static_cast<int>(
        std::min<long long>(whole_value(record.at(settings_key::color_count)), INT_MAX));
    settings.preparation.lower_bound = rgb_of(record.at(settings_key::lower_bound));
    settings.preparation.upper_bound = rgb_of(record.at(settings_key::upper_bound));
    settings.preparation.shape_detection_threshold =
        record.at(settings_key::shape_detection_threshold).get<double>();
    if (const auto tolerance = record.find(settings_key::marker_tolerance);
        tolerance != record.end()) {
        settings.preparation.marker_tolerance = tolerance->get<double>();
    }
    if (const auto light = record.find(settings_key::room_light); light != record.end()) {
        settings.room_light = light->get<bool>();
    }
    // Has to run before the record is moved away below, because the warnings quote from it and the
    // output keys are read from it.
    for (std::string& line : bring_into_ranges(settings, record)) log.warning(std::move(line));
    // Kept as the file had it, without the corrections. to_record therefore finds a corrected
    // value different from the record and writes it.
    settings.record_ = std::move(record);
    return settings;
}

Json Settings::to_record() const {
    // Starting from a copy of the record read keeps keys this program does not know.
    Json record = record_;
    const auto text = [](const Json& v) { return v.get<std::string>(); };
    const auto whole = [](const Json& v) { return whole_value(v); };
    const auto real = [](const Json& v) { return v.get<double>(); };
    // The keys written this way are required ones, which a record accepted by from_record is sure
    // to hold.
    write_changed(record, settings_key::base_mockups_path, base_mockups_path, text);
    write_changed(record, settings_key::images_path, images_path, text);
    write_changed(record, settings_key::mockups_limit_per_image, mockups_limit_per_image, whole);
    write_changed(record, settings_key::ar_diff_limit, ar_diff_limit, real);
    write_changed(record, settings_key::color_count,
                  static_cast<long long>(preparation.color_count), whole);
    write_changed(record, settings_key::shape_detection_threshold,
                  preparation.shape_detection_threshold, real);
    // A file without the key keeps lacking it while the default holds.
    if (record.contains(settings_key::marker_tolerance)) {
        write_changed(record, settings_key::marker_tolerance, preparation.marker_tolerance, real);
    } else if (preparation.marker_tolerance != kDefaultMarkerTolerance) {
        record[settings_key::marker_tolerance] = preparation.marker_tolerance;
    }
    const OutputEncoding defaults;
    // Compares JSON values directly, so a format name that was not recognised differs from the
    // name of the format in use and is replaced by it.
    const auto keep = [&record](const char* key, const Json& value, const Json& default_value) {
        // A file without the key keeps lacking it while the default holds.
        if (record.contains(key) ? record.at(key) != value : value != default_value) {
            record[key] = value;
        }
    };
    keep(settings_key::output_long_edge, output.long_edge, defaults.long_edge);
    keep(settings_key::output_format, std::string(output_format_name(output.format)),
         std::string(output_format_name(defaults.format)));
    keep(settings_key::output_quality, output.quality, defaults.quality);
    keep(settings_key::output_max_bytes, output.max_bytes, defaults.max_bytes);
    keep(settings_key::output_name, output_name, std::string(kDefaultOutputPattern));
    keep(settings_key::room_light, room_light, false);
    for (const auto& [key, rgb] : {std::pair{settings_key::lower_bound, preparation.lower_bound},
                                   std::pair{settings_key::upper_bound, preparation.upper_bound}}) {
        // Compared as colours, and the array is replaced as a whole when one channel differs.
        // Bounds that were swapped on reading are written back in their sorted form.
        if (rgb_of(record.at(key)) != rgb) record[key] = rgb_json(rgb);
    }
    return record;
}

int Settings::mockups_limit() const {
    // A hand-edited value beyond the int range is taken as the nearest int.
    return static_cast<int>(std::clamp<long long>(mockups_limit_per_image, INT_MIN, INT_MAX));
}

Json default_config(const std::string& base_folder) {
    // The values come from a default Settings, so the defaults need no second list here.
    const Settings defaults;
    const PreparationOptions& preparation = defaults.preparation;
    Json config = Json::object();
    config[settings_key::base_mockups_path] = join_path(base_folder, "mockups_base");
    config[settings_key::images_path] = join_path(base_folder, "images");
    config[settings_key::mockups_limit_per_image] = defaults.mockups_limit_per_image;
    config[settings_key::ar_diff_limit] = defaults.ar_diff_limit;
    config[settings_key::color_count] = preparation.color_count;
    config[settings_key::lower_bound] = rgb_json(preparation.lower_bound);
    config[settings_key::upper_bound] = rgb_json(preparation.upper_bound);
    config[settings_key::shape_detection_threshold] = preparation.shape_detection_threshold;
    // The one optional key written here. The output keys and room_light are left out, and
    // to_record goes on leaving them out while they hold their defaults.
    config[settings_key::marker_tolerance] = preparation.marker_tolerance;
    return config;
}

Settings read_settings(const std::string& home, Log& log, const std::string& base_folder) {
    const std::string path = settings_file_to_read(home);
    // A missing file is no error: the defaults are used and nothing is written to disk.
    if (!entry_exists(path)) return Settings::from_record(default_config(base_folder), log);
    std::string reason;
    try {
        return Settings::from_record(parse_json(read_text_file(path)), log);
    } catch (const std::exception& error) {
        // Put on one line because the reason goes inside the brackets of the message thrown below.
        reason = one_line(error.what());
    }
    throw std::runtime_error("The settings file " + path + " cannot be used (" + reason + ").");
}

Settings load_or_create_settings(const std::string& home, Log& log,
                                 const std::string& base_folder) {
    // Comes before the path is asked for and the file read, so that settings moved just now are
    // the ones loaded.
    if (const std::optional<std::string> moved = move_legacy_config(home)) {
        log.line("Settings moved from " + *moved + " to " + config_file_path(home));
    }
    const std::string path = get_config_path(home);

    std::string content;
    // Declared outside the try, with content and reason, because the code after it needs to know
    // whether the file was read and then refused, or could not be read.
    bool file_read = false;
    std::string reason;
    try {
        content = read_text_file(path);
        file_read = true;
        return Settings::from_record(parse_json(content), log);
    } catch (const std::exception& error) {
        reason = error.what();
    }

    // A hand edit with one typo must not vanish without trace.
    if (file_read && !content.empty()) {
        const std::string backup = path + ".bak";
        // The backup is written before the defaults replace the file. Should it throw, the
        // function ends here and the old file is still in place.
        write_file_atomic(backup, content);
        log.warning("Settings file " + path + " could not be used (" + reason +
                    "); defaults written, old content kept in " + backup);
    }
    Json config = default_config(base_folder);
    write_config_file(path, config);
    // The same record that was written is loaded, so the settings returned match the new file.
    return Settings::from_record(std::move(config), log);
}

}  // namespace ostrelle
