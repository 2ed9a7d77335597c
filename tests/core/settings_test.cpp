/*
 * Checks how settings travel between a JSON file under the home folder, a Settings value and its
 * record, through creating, moving, reading, checking, clamping and saving. Tests that touch the
 * disk use a TempDir as the home folder, and a RecordingLog catches the lines meant for the user.
 * Two readers are held against each other: load_or_create_settings may write defaults, move an old
 * file or back up an unusable one, while read_settings leaves the disk alone and throws on an
 * unusable file. Values are compared as records, files as exact text, so layout and key order
 * count there.
 */
#include "core/run/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/io/output.h"
#include "core/io/settings_file.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Must match what a first start writes when the program's folder is /opt/tool: four spaces a level
// and no line break at the end. Other tests edit copies of it by searching for pieces such as
// "1.5" or the limit of 5, so a value changed here has to be changed in those searches too.
const char* const kDefaultFile =
    "{\n"
    "    \"base_mockups_path\": \"/opt/tool/mockups_base\",\n"
    "    \"images_path\": \"/opt/tool/images\",\n"
    "    \"mockups_limit_per_image\": 5,\n"
    "    \"ar_diff_limit\": 1.5,\n"
    "    \"color_count\": 2,\n"
    "    \"lower_bound\": [\n"
    "        253,\n"
    "        172,\n"
    "        199\n"
    "    ],\n"
    "    \"upper_bound\": [\n"
    "        255,\n"
    "        175,\n"
    "        202\n"
    "    ],\n"
    "    \"shape_detection_threshold\": 0.02,\n"
    "    \"marker_tolerance\": 14.0\n"
    "}";

// Asked from the code under test and not spelled out, because the place under the home folder
// depends on the platform.
std::string settings_file(const TempDir& home) { return config_file_path(home.path()); }

// The first start creates the folder and the default file, byte for byte.
TEST(Settings, FirstStartWritesTheDefaultFile) {
    TempDir home;
    RecordingLog log;
    // The last argument is the program's folder, from which both default paths are built. A fixed
    // one keeps the expected text the same on every machine.
    const Json config = load_or_create_settings(home.path(), log, "/opt/tool").to_record();
    EXPECT_EQ(read_text(settings_file(home)), kDefaultFile);
    EXPECT_EQ(config, default_config("/opt/tool"));
    // There was no earlier file, so there is nothing to back up.
    EXPECT_FALSE(fs::exists(settings_file(home) + ".bak"));
}

// A settings file in the old place (~/AppData/Local/Ostrelle) is read from
// there by the command line, and moved once by the window, its content kept.
TEST(Settings, OldSettingsFileMovedOnce) {
    TempDir home;
    const std::string old_file = legacy_config_file_path(home.path());
    std::string content = kDefaultFile;
    const std::string five = "\"mockups_limit_per_image\": 5";
    // A limit of 7 differs from the default 5, so a 7 read later can only have come from this file
    // and not from fresh defaults.
    content.replace(content.find(five), five.size(), "\"mockups_limit_per_image\": 7");
    write_text(old_file, content);
    RecordingLog log;
#if defined(_WIN32) || defined(__APPLE__)
    // On these platforms the old place is still the current one, so there is nothing to move and
    // equal paths are all that is checked.
    EXPECT_EQ(settings_file(home), old_file);
#else
    EXPECT_EQ(settings_file(home), home.path() + "/.config/Ostrelle/OstrelleConfig.json");
    // This read has to come before the load below: it must find the file in the old place and
    // leave it there, while the load takes it away.
    EXPECT_EQ(read_settings(home.path(), log, "/opt/tool").mockups_limit_per_image, 7);
    EXPECT_TRUE(fs::exists(old_file));

    EXPECT_EQ(load_or_create_settings(home.path(), log, "/opt/tool").mockups_limit_per_image, 7);
    EXPECT_EQ(read_text(settings_file(home)), content);
    // The move also clears the emptied folders, up to and including AppData, and not only the
    // file.
    EXPECT_FALSE(fs::exists(home.path() + "/AppData"));
    EXPECT_NE(log.text().find("Settings moved from " + old_file), std::string::npos);

    // Once: a file left in the old place later is not taken over the new one.
    write_text(old_file, kDefaultFile);
    // The file in the old place now says 5, so a result of 7 shows that the file in the new place
    // was read.
    EXPECT_EQ(load_or_create_settings(home.path(), log, "/opt/tool").mockups_limit_per_image, 7);
    EXPECT_EQ(read_text(old_file), kDefaultFile);
#endif
}

// Reading alone never writes, and refuses an unusable file.
TEST(Settings, ReadingAloneNeverWrites) {
    TempDir home;
    RecordingLog log;
    // With no file the defaults exist in memory only. Not even the folder that would hold the file
    // may appear.
    EXPECT_EQ(read_settings(home.path(), log, "/opt/tool").to_record(),
              default_config("/opt/tool"));
    EXPECT_FALSE(fs::exists(fs::path(settings_file(home)).parent_path()));

    // Besides the number in place of a path, other required keys are absent. The message expected
    // below still names base_mockups_path, so which problem is reported first is pinned here too.
    write_text(settings_file(home), R"({"images_path": "/b", "base_mockups_path": 3})");
    try {
        read_settings(home.path(), log, "/opt/tool");
        // Reached only if nothing was thrown. A try block is used instead of EXPECT_THROW because
        // the text of the exception is checked as well.
        ADD_FAILURE() << "an unusable file was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "The settings file " + settings_file(home) +
                                                 " cannot be used (unusable value for "
                                                 "base_mockups_path).");
    }
    // The refused file stays as it was, where load_or_create_settings would have replaced it and
    // kept a backup.
    EXPECT_EQ(read_text(settings_file(home)), R"({"images_path": "/b", "base_mockups_path": 3})");
    EXPECT_FALSE(fs::exists(settings_file(home) + ".bak"));

    write_text(settings_file(home), kDefaultFile);
    // The paths in the file win over the folder passed in: the file names /opt/tool, so /elsewhere
    // must not show up in the result.
    EXPECT_EQ(read_settings(home.path(), log, "/elsewhere").to_record(),
              default_config("/opt/tool"));
    // One log serves all three reads, so this also shows that the refusal was told by the
    // exception alone, without a line.
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

// Unusable files are replaced, and kept as a backup.
TEST(Settings, UnusableFileIsKeptAsBackup) {
    // Holds the required keys, each with a value other than its default, so that the load at the
    // end cannot be mistaken for defaults. The optional marker_tolerance is left out on purpose.
    const std::string complete =
        R"({"base_mockups_path": "/a", "images_path": "/b", "mockups_limit_per_image": 7,
            "ar_diff_limit": 1.8, "color_count": 3, "lower_bound": [1, 2, 3],
            "upper_bound": [4, 5, 6], "shape_detection_threshold": 0.5})";
    // Several cases damage a copy of the complete text at the first match of a short pattern, so
    // they depend on its wording: the first "7" is the limit, and the first "3," is the value of
    // color_count. The last case thus turns color_count 3 into 0, which makes the whole file
    // unusable, whereas 1000 is merely clamped in a later test.
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"array", "[1, 2]"},
        {"not json", "{\"base_mockups_path\": "},
        {"key missing", R"({"base_mockups_path": "/a", "images_path": "/b",
            "mockups_limit_per_image": 7, "ar_diff_limit": 1.8, "color_count": 3,
            "lower_bound": [1, 2, 3], "upper_bound": [4, 5, 6]})"},
        {"path not text", std::string(complete).replace(complete.find("\"/a\""), 4, "42")},
        {"limit not a number", std::string(complete).replace(complete.find("7"), 1, "\"7\"")},
        {"bound out of range",
         std::string(complete).replace(complete.find("[1, 2, 3]"), 9, "[1, 2, 300]")},
        {"bound too short", std::string(complete).replace(complete.find("[4, 5, 6]"), 9, "[4, 5]")},
        {"no colours", std::string(complete).replace(complete.find("3,"), 1, "0")},
    };
    // Each case gets a new home folder and log, so that a backup or warning from one case cannot
    // count for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        write_text(settings_file(home), c.content);
        RecordingLog log;
        const Json config = load_or_create_settings(home.path(), log, "/opt/tool").to_record();
        EXPECT_EQ(config, default_config("/opt/tool"));
        EXPECT_EQ(read_text(settings_file(home)), kDefaultFile);
        // For the empty file nothing is asserted about a backup or a line, as it has no content to
        // lose.
        if (!c.content.empty()) {
            EXPECT_EQ(read_text(settings_file(home) + ".bak"), c.content);
            // The user is told where the old content went.
            ASSERT_EQ(log.lines().size(), 1u) << log.text();
            // The ASSERT above guards this access to the first line. When it fails it leaves the
            // whole test, the remaining cases included.
            EXPECT_EQ(log.lines()[0].kind, LineKind::warning);
            // Only the two ends of the line are compared. The reason between the brackets differs
            // from case to case.
            EXPECT_TRUE(log.lines()[0].text.starts_with("Settings file " + settings_file(home) +
                                                        " could not be used ("))
                << log.text();
            EXPECT_TRUE(log.lines()[0].text.ends_with("); defaults written, old content kept in " +
                                                      settings_file(home) + ".bak"))
                << log.text();
        }
    }
    // The counterpart to the cases above: a file lacking only the optional key is taken as it is,
    // and its record comes back without that key added.
    TempDir home;
    write_text(settings_file(home), complete);
    RecordingLog log;
    const Settings settings = load_or_create_settings(home.path(), log, "/opt/tool");
    EXPECT_EQ(settings.to_record(), parse_json(complete));
    EXPECT_EQ(settings.base_mockups_path, "/a");
    EXPECT_EQ(settings.images_path, "/b");
    EXPECT_EQ(settings.mockups_limit_per_image, 7);
    EXPECT_EQ(settings.ar_diff_limit, 1.8);
    EXPECT_EQ(settings.preparation.color_count, 3);
    EXPECT_EQ(settings.preparation.lower_bound, (Rgb{1, 2, 3}));
    EXPECT_EQ(settings.preparation.upper_bound, (Rgb{4, 5, 6}));
    EXPECT_EQ(settings.preparation.shape_detection_threshold, 0.5);
}

// Unknown keys, the order of the keys and their values survive a load and a save.
TEST(Settings, UnknownKeysSurviveLoadAndSave) {
    TempDir home;
    // Written in the program's own layout, so that a save can be compared byte for byte. The keys
    // stand in an unusual order with the unknown "extra" among them, and 1.7000000000000002 is the
    // next double above 1.7, which survives only if numbers are written with enough digits.
    const std::string original =
        "{\n    \"shape_detection_threshold\": 0.02,\n    \"extra\": {\n        \"x\": [\n"
        "            1\n        ]\n    },\n    \"images_path\": \"/img\",\n"
        "    \"base_mockups_path\": \"/base\",\n    \"mockups_limit_per_image\": 50,\n"
        "    \"ar_diff_limit\": 1.7000000000000002,\n    \"color_count\": 2,\n"
        "    \"lower_bound\": [\n        253,\n        172,\n        199\n    ],\n"
        "    \"upper_bound\": [\n        255,\n        175,\n        202\n    ]\n}";
    write_text(settings_file(home), original);
    RecordingLog log;
    Settings settings = load_or_create_settings(home.path(), log, "/opt/tool");
    EXPECT_EQ(settings.mockups_limit_per_image, 50);
    EXPECT_EQ(settings.ar_diff_limit, 1.7000000000000002);
    // Nothing is written on a good load.
    EXPECT_EQ(read_text(settings_file(home)), original);

    // The folder may vanish while the program runs; the save makes it again.
    fs::remove_all(fs::path(settings_file(home)).parent_path());
    // The file is gone at this point, so the unknown key and the key order can only come from what
    // Settings itself kept of the loaded record.
    save_config_json(settings.to_record(), home.path());
    EXPECT_EQ(read_text(settings_file(home)), original);

    // A changed value takes its key's place; a whole number written by hand
    // stays whole while it is not changed.
    settings.ar_diff_limit = 2.0;
    settings.images_path = "/other";
    save_config_json(settings.to_record(), home.path());
    std::string expected = original;
    // The old number is 18 characters long. The new one is written as 2.0, with its decimal point,
    // although it has no fraction.
    expected.replace(expected.find("1.7000000000000002"), 18, "2.0");
    expected.replace(expected.find("/img"), 4, "/other");
    EXPECT_EQ(read_text(settings_file(home)), expected);

    // A 2 that came from the record stays 2, unlike the 2.0 of the changed value above. The
    // comparison is made on text, where the two forms differ.
    Json whole = parse_json(original);
    whole["ar_diff_limit"] = 2;
    EXPECT_EQ(to_indented_json(Settings::from_record(whole, log).to_record()),
              to_indented_json(whole));
}

// The texts of the lines, each a warning.
std::vector<std::string> warnings(const RecordingLog& log) {
    std::vector<std::string> texts;
    for (const Line& line : log.lines()) {
        // A line of another kind fails the test here, but its text is still collected, so the
        // caller's comparison shows it too.
        EXPECT_EQ(line.kind, LineKind::warning) << line.text;
        texts.push_back(line.text);
    }
    return texts;
}

// Values outside their ranges give way to the nearest usable one, with a line.
TEST(Settings, OutOfRangeValuesClampWithALine) {
    const struct {
        // The key to change in a default record. Keys that the default record lacks, such as
        // output_quality, are added to it by the same assignment.
        const char* key;
        // The value as JSON text. 18446744073709551615 is the largest unsigned 64-bit number: it
        // must clamp to 100 and not wrap round to a negative number, which would give 1.
        const char* found;
        // The value expected afterwards, again as JSON text. The limits themselves are accepted,
        // so 1.2 and 2.0 pass without a line. The threshold's upper end is open, which leaves no
        // nearest value below 1, so 1 gives way to the default 0.02. For output_long_edge, 0
        // stands apart from the range of 64 to 20000: 32 goes up to 64, but -5 goes to 0.
        const char* used;
        const char* line;  // "" for none
    } cases[] = {
        {"ar_diff_limit", "0.5", "1.2",
         "ar_diff_limit 0.5 in the settings is outside 1.2 to 2.0; 1.2 is used"},
        {"ar_diff_limit", "1.2", "1.2", ""},
        {"ar_diff_limit", "2.0", "2.0", ""},
        {"ar_diff_limit", "2.7", "2.0",
         "ar_diff_limit 2.7 in the settings is outside 1.2 to 2.0; 2.0 is used"},
        {"mockups_limit_per_image", "0", "1",
         "mockups_limit_per_image 0 in the settings is outside 1 to 100; 1 is used"},
        {"mockups_limit_per_image", "-4", "1",
         "mockups_limit_per_image -4 in the settings is outside 1 to 100; 1 is used"},
        {"mockups_limit_per_image", "100", "100", ""},
        {"mockups_limit_per_image", "500", "100",
         "mockups_limit_per_image 500 in the settings is outside 1 to 100; 100 is used"},
        {"mockups_limit_per_image", "18446744073709551615", "100",
         "mockups_limit_per_image 18446744073709551615 in the settings is outside 1 to 100; 100 "
         "is used"},
        {"color_count", "256", "256", ""},
        {"color_count", "1000", "256",
         "color_count 1000 in the settings is outside 1 to 256; 256 is used"},
        {"shape_detection_threshold", "0", "0", ""},
        {"shape_detection_threshold", "-0.1", "0.0",
         "shape_detection_threshold -0.1 in the settings is outside 0 to below 1; 0.0 is used"},
        {"shape_detection_threshold", "1", "0.02",
         "shape_detection_threshold 1 in the settings is outside 0 to below 1; 0.02 is used"},
        {"lower_bound", "[253, 180, 199]", "[253, 175, 199]",
         "lower_bound [253, 180, 199] and upper_bound [255, 175, 202] in the settings cross; "
         "[253, 175, 199] and [255, 180, 202] are used"},
        {"lower_bound", "[255, 175, 202]", "[255, 175, 202]", ""},  // one colour alone
        {"output_long_edge", "0", "0", ""},
        {"output_long_edge", "64", "64", ""},
        {"output_long_edge", "32", "64",
         "output_long_edge 32 in the settings is outside 0 or 64 to 20000; 64 is used"},
        {"output_long_edge", "-5", "0",
         "output_long_edge -5 in the settings is outside 0 or 64 to 20000; 0 is used"},
        {"output_long_edge", "30000", "20000",
         "output_long_edge 30000 in the settings is outside 0 or 64 to 20000; 20000 is used"},
        {"output_format", "\"avif\"", "\"avif\"", ""},
        {"output_format", "\"gif\"", "\"jpeg\"",
         "output_format \"gif\" in the settings is not one of jpeg, webp, avif or png; jpeg is "
         "used"},
        {"output_quality", "1", "1", ""},
        {"output_quality", "0", "1",
         "output_quality 0 in the settings is outside 1 to 100; 1 is used"},
        {"output_quality", "101", "100",
         "output_quality 101 in the settings is outside 1 to 100; 100 is used"},
        {"output_max_bytes", "-1", "0",
         "output_max_bytes -1 in the settings is below 0; 0 is used"},
        {"output_name", "\"{artwork}_{room}\"", "\"{artwork}_{room}\"", ""},
        {"output_name", "\"\"", "\"mockup_output\"",
         "output_name \"\" in the settings is empty; \"mockup_output\" is used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.found);
        // Only one key differs from the defaults, so each line logged must be about that key.
        Json record = default_config("/opt/tool");
        record[c.key] = parse_json(c.found);
        RecordingLog log;
        // Going through from_record and back shows that the clamped value also replaces the old
        // one in the record, and so would reach the file on a save.
        const Json used = Settings::from_record(record, log).to_record();
        EXPECT_EQ(used[c.key], parse_json(c.used));
        // The vector's count is 1 or 0, which gives a list holding just the expected line, or an
        // empty list when none is expected.
        EXPECT_EQ(warnings(log), std::vector<std::string>(*c.line ? 1 : 0, c.line));
        // Bounds are put in order component by component: only the second one crosses, 180 over
        // 175, so only that pair changes places. The table holds just the lower bound, hence the
        // extra check of the upper one.
        if (std::string(c.key) == "lower_bound" && *c.line) {
            EXPECT_EQ(used["upper_bound"], parse_json("[255, 180, 202]"));
        }
    }

    // Neither reader writes the file; the window saves what it holds on close.
    TempDir home;
    std::string file = kDefaultFile;
    file.replace(file.find("1.5"), 3, "0.5");
    write_text(settings_file(home), file);
    RecordingLog log;
    // The program's folder may be left out of the call.
    EXPECT_EQ(read_settings(home.path(), log).ar_diff_limit, 1.2);
    EXPECT_EQ(load_or_create_settings(home.path(), log).ar_diff_limit, 1.2);
    // One line from each reader. As the file keeps its 0.5, the value is clamped and reported anew
    // at each read.
    EXPECT_EQ(warnings(log).size(), 2u);
    EXPECT_EQ(read_text(settings_file(home)), file);
}

// The marker tolerance is optional, and checked when present.
TEST(Settings, MarkerToleranceIsOptional) {
    const Json old_file = parse_json(R"({"base_mockups_path": "/a", "images_path": "/b",
        "mockups_limit_per_image": 7, "ar_diff_limit": 1.8, "color_count": 3,
        "lower_bound": [1, 2, 3], "upper_bound": [4, 5, 6], "shape_detection_threshold": 0.5})");
    RecordingLog log;
    Settings settings = Settings::from_record(old_file, log);
    EXPECT_EQ(settings.preparation.marker_tolerance, kDefaultMarkerTolerance);
    // The tolerance in use is the default, and to_record must not write it out, or a plain load
    // and save would add a key to the file.
    EXPECT_EQ(settings.to_record(), old_file);
    // Changed, it goes after the keys the file had.
    settings.preparation.marker_tolerance = 9.5;
    const Json saved = settings.to_record();
    EXPECT_EQ(saved.items().begin().key(), "base_mockups_path");
    EXPECT_EQ(std::prev(saved.end()).key(), "marker_tolerance");
    EXPECT_EQ(Settings::from_record(saved, log).preparation.marker_tolerance, 9.5);

    // A number inside a string, a negative number and a list. A negative tolerance is refused with
    // an exception, not clamped with a line as a negative limit or threshold is.
    for (const Json& bad : {Json("12"), Json(-1.0), Json::array({12})}) {
        SCOPED_TRACE(bad.dump());
        Json record = old_file;
        record["marker_tolerance"] = bad;
        EXPECT_THROW(Settings::from_record(record, log), std::invalid_argument);
    }
}

// The output keys are optional: a file without them gets today's JPEG files,
// and a changed one is read back as written.
TEST(Settings, OutputKeysAreOptional) {
    RecordingLog log;
    // The default record has none of the output keys, so the values below are the ones used in
    // their absence.
    Settings settings = Settings::from_record(default_config("/opt/tool"), log);
    EXPECT_EQ(settings.output.format, OutputFormat::jpeg);
    EXPECT_EQ(settings.output.quality, 95);
    EXPECT_EQ(settings.output.long_edge, 0);
    EXPECT_EQ(settings.output.max_bytes, 0);
    EXPECT_EQ(settings.output_name, "mockup_output");
    // Output settings that still have their defaults stay out of the record.
    EXPECT_EQ(settings.to_record(), default_config("/opt/tool"));

    // The order is format, quality, long edge and largest size in bytes, as the checks after
    // reading back confirm. Each value differs from its default, so each must be written.
    settings.output = {OutputFormat::webp, 80, 2000, 500000};
    settings.output_name = "{room}";
    const Json saved = settings.to_record();
    EXPECT_EQ(std::prev(saved.end()).key(), "output_name");
    EXPECT_EQ(saved["output_format"], "webp");
    const OutputEncoding read = Settings::from_record(saved, log).output;
    EXPECT_EQ(read.format, OutputFormat::webp);
    EXPECT_EQ(read.quality, 80);
    EXPECT_EQ(read.long_edge, 2000);
    EXPECT_EQ(read.max_bytes, 500000);
    EXPECT_EQ(Settings::from_record(saved, log).output_name, "{room}");
    // Records written by to_record are read without correction: a clamped value would have left a
    // line here.
    EXPECT_TRUE(log.lines().empty()) << log.text();

    // Room light is off unless the file turns it on, and then kept.
    EXPECT_FALSE(settings.room_light);
    settings.room_light = true;
    const Json lit = settings.to_record();
    // The settings still carry the output changes made above, so the new key goes in after
    // output_name, which was last until now.
    EXPECT_EQ(std::prev(lit.end()).key(), "room_light");
    EXPECT_TRUE(Settings::from_record(lit, log).room_light);
    EXPECT_EQ(Settings::from_record(lit, log).to_record(), lit);

    // A list fits none of these keys. A value of the wrong type throws, while one of the right
    // type but outside its range, such as a quality of 0, is clamped with a line.
    for (const char* key : {"output_long_edge", "output_format", "output_quality",
                            "output_max_bytes", "output_name", "room_light"}) {
        SCOPED_TRACE(key);
        Json record = default_config("/opt/tool");
        record[key] = Json::array({1});
        EXPECT_THROW(Settings::from_record(record, log), std::invalid_argument);
    }
}

// The path is cut before the first folder whose name contains ".app", and that folder and all
// below it are dropped. The match is on the bare text, so web.apps is cut as well, and it is
// case-sensitive, so Tool.APP is left whole.
TEST(Settings, TransformPathCutsAtBundle) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/Applications/Tool.app/Contents/MacOS", "/Applications"},
        {"/Users/me/web.apps/tool", "/Users/me"},
        {"/usr/local/bin", "/usr/local/bin"},
        {"/opt/Tool.APP/bin", "/opt/Tool.APP/bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(transform_path(c.in), c.out) << c.in;
#ifndef _WIN32
    // Outside Windows the default folders come from the program's folder, or
    // from the home folder when the system installed the program.
    const struct {
        // The folder the program runs from. Being under /usr is what counts as installed by the
        // system, and it is matched as a whole folder name: /usr/bin leads to the home folder,
        // /usrdata/bin does not.
        const char* program;
        const char* base;
    } defaults[] = {
        {"/Applications/Tool.app/Contents/MacOS", "/Applications"},
        {"/opt/ostrelle/bin", "/opt/ostrelle/bin"},
        {"/usr/bin", "/home/me/Ostrelle"},
        {"/usr/local/bin", "/home/me/Ostrelle"},
        {"/usrdata/bin", "/usrdata/bin"},
    };
    for (const auto& d : defaults) EXPECT_EQ(default_base_folder(d.program, "/home/me"), d.base);
#endif
}

// The program's folder may come with or without a slash at its end. Both forms must give exactly
// one slash before the added name, as /opt/tool/ gives /opt/tool/images.
TEST(Settings, NoDoubledSeparatorInDefaultPaths) {
    EXPECT_EQ(default_config("/opt/tool/")["images_path"], "/opt/tool/images");
    EXPECT_EQ(default_config("/opt/tool")["base_mockups_path"], "/opt/tool/mockups_base");
}

}  // namespace
}  // namespace ostrelle
