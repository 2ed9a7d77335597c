#include "core/sidecar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace ostrelle {
namespace {

struct PathCase {
    std::string path;
    std::optional<std::string> extension;
    std::string sidecar;
};

TEST(SidecarTest, ExtensionAndSidecarPathOfEveryKindOfName) {
    const PathCase cases[] = {
        {"/art/bases/bedroom.jpg", ".jpg", "/art/bases/bedroom.json"},
        {"/art/bases/bedroom.jpeg", ".jpeg", "/art/bases/bedroom.json"},
        {"/art/bases/loft.corner.webp", ".webp", "/art/bases/loft.corner.json"},
        {"room.png", ".png", "room.json"},
        // Case-sensitive: no extension is found, so the whole name is kept.
        {"Bedroom.JPG", std::nullopt, "Bedroom.JPG.json"},
        // Only the very end changes, never a folder or an earlier part of the name.
        {"/art/shots.jpg/hall.jpg", ".jpg", "/art/shots.jpg/hall.json"},
        {"a.jpg.jpg", ".jpg", "a.jpg.json"},
        {"a.jpg.png", ".png", "a.jpg.json"},
        // Found by the test although the scanner never accepts them.
        {"/art/anim.gif", ".gif", "/art/anim.json"},
        {"/art/old.bmp", ".bmp", "/art/old.json"},
        {"notes.txt", std::nullopt, "notes.txt.json"},
        {"jpg", std::nullopt, "jpg.json"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(get_extension(c.path), c.extension);
        EXPECT_EQ(sidecar_path(c.path), c.sidecar);
    }
}

TEST(SidecarTest, MissingSidecarIsReportedWithTheImagePath) {
    test::TempDir dir;
    const std::string image = dir.file("bedroom.jpg");
    testing::internal::CaptureStdout();
    const std::optional<Json> data = get_json_data(image, ".jpg");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No json file found for " + image + "\n");
    EXPECT_FALSE(data.has_value());
}

TEST(SidecarTest, ReadsTheSidecarBesideTheImageKeepingKeyOrder) {
    test::TempDir dir;
    test::write_text(dir.file("room.json"),
                     R"({"colors": [[1, 2, 3]], "note": "x", "contours": []})");
    // room.jpeg and room.png share room.json.
    for (const char* name : {"room.jpeg", "room.png"}) {
        const std::string image = dir.file(name);
        const std::optional<Json> data = get_json_data(image, *get_extension(image));
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(to_compact_json(*data),
                  R"({"colors": [[1, 2, 3]], "note": "x", "contours": []})");
    }
}

TEST(SidecarTest, UnusableSidecarThrows) {
    test::TempDir dir;
    test::write_text(dir.file("broken.json"), R"({"contours": [)");
    EXPECT_THROW(get_json_data(dir.file("broken.jpg"), ".jpg"), std::runtime_error);

    std::filesystem::create_directories(dir.file("folder.json"));
    EXPECT_THROW(get_json_data(dir.file("folder.png"), ".png"), std::runtime_error);
}

TEST(SidecarTest, WritersGiveTheCompactLayoutOfATwoFrameSidecar) {
    Json sidecar = Json::object();
    sidecar["contours"] = frames_to_json({{412, 236, 380, 505}, {861, 250, 240, 330}});
    sidecar["colors"] = palette_to_json({{231, 226, 219}, {74, 62, 55}});
    EXPECT_EQ(to_compact_json(sidecar),
              R"({"contours": [[412, 236, 380, 505], [861, 250, 240, 330]], )"
              R"("colors": [[231, 226, 219], [74, 62, 55]]})");

    EXPECT_EQ(frames_from_json(sidecar["contours"]),
              (std::vector<Frame>{{412, 236, 380, 505}, {861, 250, 240, 330}}));
    EXPECT_EQ(palette_from_json(sidecar["colors"]), (Palette{{231, 226, 219}, {74, 62, 55}}));
}

TEST(SidecarTest, FramesOfAnyOtherShapeAreRejected) {
    EXPECT_EQ(frames_from_json(parse_json("[]")), std::vector<Frame>{});
    for (const char* text : {
             R"({"x": 1})",
             R"("[[1, 2, 3, 4]]")",
             R"([[1, 2, 3]])",
             R"([[1, 2, 3, 4, 5]])",
             R"([[1, 2, 3.5, 4]])",
             R"([[1, 2, "3", 4]])",
             R"([[1, 2, 3, 4], null])",
             R"([[-1, 2, 3, 4]])",
             R"([[1, 2, 0, 4]])",
             R"([[1, 2, 3, 4294967296]])",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(frames_from_json(parse_json(text)).has_value());
    }
}

TEST(SidecarTest, ColoursOfAnyOtherShapeAreRejected) {
    // Components past the third are tolerated and dropped.
    EXPECT_EQ(palette_from_json(parse_json("[[0, 128, 255, 255]]")), (Palette{{0, 128, 255}}));
    for (const char* text : {
             R"(7)",
             R"([[1, 2]])",
             R"([[1, 2, 256]])",
             R"([[1, -2, 3]])",
             R"([[1, 2, 3.0]])",
             R"([[1, 2, 3], "red"])",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(palette_from_json(parse_json(text)).has_value());
    }
}

}  // namespace
}  // namespace ostrelle
