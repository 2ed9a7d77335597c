#include "core/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace ostrelle {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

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

std::string settings_file(const TempDir& home) {
    return home.path() + "/AppData/Local/Ostrelle/OstrelleConfig.json";
}

TEST(Settings, FirstStartCreatesFolderAndDefaultFileByteForByte) {
    TempDir home;
    const Json config = load_or_create_settings(home.path(), "/opt/tool").to_record();
    EXPECT_EQ(read_text(settings_file(home)), kDefaultFile);
    EXPECT_EQ(config, default_config("/opt/tool"));
    EXPECT_FALSE(fs::exists(settings_file(home) + ".bak"));
}

TEST(Settings, ReadingAloneNeverWritesAndRefusesAnUnusableFile) {
    TempDir home;
    EXPECT_EQ(read_settings(home.path(), "/opt/tool").to_record(), default_config("/opt/tool"));
    EXPECT_FALSE(fs::exists(home.path() + "/AppData"));

    write_text(settings_file(home), R"({"images_path": "/b", "base_mockups_path": 3})");
    try {
        read_settings(home.path(), "/opt/tool");
        ADD_FAILURE() << "an unusable file was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "The settings file " + settings_file(home) +
                                                 " cannot be used (unusable value for "
                                                 "base_mockups_path).");
    }
    EXPECT_EQ(read_text(settings_file(home)), R"({"images_path": "/b", "base_mockups_path": 3})");
    EXPECT_FALSE(fs::exists(settings_file(home) + ".bak"));

    write_text(settings_file(home), kDefaultFile);
    EXPECT_EQ(read_settings(home.path(), "/elsewhere").to_record(), default_config("/opt/tool"));
}

TEST(Settings, UnusableFilesAreReplacedAndKeptAsBackup) {
    const std::string complete =
        R"({"base_mockups_path": "/a", "images_path": "/b", "mockups_limit_per_image": 7,
            "ar_diff_limit": 1.8, "color_count": 3, "lower_bound": [1, 2, 3],
            "upper_bound": [4, 5, 6], "shape_detection_threshold": 0.5})";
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        write_text(settings_file(home), c.content);
        const Json config = load_or_create_settings(home.path(), "/opt/tool").to_record();
        EXPECT_EQ(config, default_config("/opt/tool"));
        EXPECT_EQ(read_text(settings_file(home)), kDefaultFile);
        if (!c.content.empty()) {
            EXPECT_EQ(read_text(settings_file(home) + ".bak"), c.content);
        }
    }
    TempDir home;
    write_text(settings_file(home), complete);
    const Settings settings = load_or_create_settings(home.path(), "/opt/tool");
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

TEST(Settings, UnknownKeysOrderAndValuesSurviveLoadAndSave) {
    TempDir home;
    const std::string original =
        "{\n    \"shape_detection_threshold\": 0.02,\n    \"extra\": {\n        \"x\": [\n"
        "            1\n        ]\n    },\n    \"images_path\": \"/img\",\n"
        "    \"base_mockups_path\": \"/base\",\n    \"mockups_limit_per_image\": 500,\n"
        "    \"ar_diff_limit\": 1.7000000000000002,\n    \"color_count\": 2,\n"
        "    \"lower_bound\": [\n        253,\n        172,\n        199\n    ],\n"
        "    \"upper_bound\": [\n        255,\n        175,\n        202\n    ]\n}";
    write_text(settings_file(home), original);
    Settings settings = load_or_create_settings(home.path(), "/opt/tool");
    EXPECT_EQ(settings.mockups_limit_per_image, 500);
    EXPECT_EQ(settings.ar_diff_limit, 1.7000000000000002);
    // Nothing is written on a good load.
    EXPECT_EQ(read_text(settings_file(home)), original);

    // The folder may vanish while the program runs; the save makes it again.
    fs::remove_all(home.path() + "/AppData");
    save_config_json(settings.to_record(), home.path());
    EXPECT_EQ(read_text(settings_file(home)), original);

    // A changed value takes its key's place; a whole number written by hand
    // stays whole while it is not changed.
    settings.ar_diff_limit = 2.0;
    settings.images_path = "/other";
    save_config_json(settings.to_record(), home.path());
    std::string expected = original;
    expected.replace(expected.find("1.7000000000000002"), 18, "2.0");
    expected.replace(expected.find("/img"), 4, "/other");
    EXPECT_EQ(read_text(settings_file(home)), expected);

    Json whole = parse_json(original);
    whole["ar_diff_limit"] = 2;
    EXPECT_EQ(to_indented_json(Settings::from_record(whole).to_record()), to_indented_json(whole));
}

TEST(Settings, MarkerToleranceIsOptionalAndCheckedWhenPresent) {
    const Json old_file = parse_json(R"({"base_mockups_path": "/a", "images_path": "/b",
        "mockups_limit_per_image": 7, "ar_diff_limit": 1.8, "color_count": 3,
        "lower_bound": [1, 2, 3], "upper_bound": [4, 5, 6], "shape_detection_threshold": 0.5})");
    Settings settings = Settings::from_record(old_file);
    EXPECT_EQ(settings.preparation.marker_tolerance, kDefaultMarkerTolerance);
    EXPECT_EQ(settings.to_record(), old_file);
    // Changed, it goes after the keys the file had.
    settings.preparation.marker_tolerance = 9.5;
    const Json saved = settings.to_record();
    EXPECT_EQ(saved.items().begin().key(), "base_mockups_path");
    EXPECT_EQ(std::prev(saved.end()).key(), "marker_tolerance");
    EXPECT_EQ(Settings::from_record(saved).preparation.marker_tolerance, 9.5);

    for (const Json& bad : {Json("12"), Json(-1.0), Json::array({12})}) {
        SCOPED_TRACE(bad.dump());
        Json record = old_file;
        record["marker_tolerance"] = bad;
        EXPECT_THROW(Settings::from_record(record), std::invalid_argument);
    }
}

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

TEST(Settings, DefaultPathsJoinWithoutDoubledSeparator) {
    EXPECT_EQ(default_config("/opt/tool/")["images_path"], "/opt/tool/images");
    EXPECT_EQ(default_config("/opt/tool")["base_mockups_path"], "/opt/tool/mockups_base");
}

}  // namespace
}  // namespace ostrelle
