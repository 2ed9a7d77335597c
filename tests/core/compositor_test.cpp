#include "core/compose/compositor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/compose/engine.h"
#include "core/io/file_io.h"
#include "core/library/sidecar.h"
#include "core/plan/output_name.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr unsigned char kGrey = 128;

cv::Mat white(cv::Size size) { return cv::Mat(size, CV_8UC3, cv::Scalar::all(255)); }

// A black artwork whose parts outside `kept` are grey: the cover crop must cut
// the grey away, so any grey in the mockup means a wrong fit or crop.
cv::Mat marked_artwork(int width, int height, const cv::Rect& kept) {
    cv::Mat artwork(height, width, CV_8UC3, cv::Scalar::all(kGrey));
    artwork(kept).setTo(cv::Scalar::all(0));
    return artwork;
}

// White rooms with the given frames and a folder of artworks, composed by the
// run engine on one worker. The rooms' colour is far from every artwork's.
class Rooms {
public:
    Rooms(cv::Size size, const std::string& contours) { add("room.png", size, contours); }

    std::string add(const std::string& name, cv::Size size, const std::string& contours) {
        const std::string path = dir.file("bases/" + name);
        test::save_image(path, white(size));
        test::write_text(sidecar_path(path),
                         R"({"contours": )" + contours + R"(, "colors": [[0, 255, 0]]})");
        paths.push_back(path);
        return path;
    }
    std::string artwork(const std::string& name, const cv::Mat& picture) const {
        const std::string path = dir.file("art/" + name);
        test::save_image(path, picture);
        return path;
    }

    RunTotals run(const std::vector<std::string>& artworks, RunOptions options = {},
                  bool room_light = false) const {
        options.workers = 1;
        RunProgress progress;
        RunInput input{paths, {artworks}, limit, 100.0, {}};
        input.room_light = room_light;
        return run_mockups(input, options, progress, log);
    }
    std::string output(const std::string& name) const { return dir.path() + "/art/" + name; }

    TempDir dir;
    std::vector<std::string> paths;
    int limit = 1;
    mutable RecordingLog log;
};

// The written mockup is, pixel for pixel, `expected` as a JPEG.
void expect_written(const std::string& path, const cv::Mat& expected) {
    const cv::Mat written = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_FALSE(written.empty()) << path;
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(cv::imencode(".jpg", expected, bytes));
    const cv::Mat reference = cv::imdecode(bytes, cv::IMREAD_COLOR);
    ASSERT_EQ(written.size(), reference.size());
    EXPECT_EQ(cv::norm(written, reference, cv::NORM_INF), 0.0) << path;
}

// Where the artwork shows in a written mockup of a white room.
cv::Rect dark_area(const std::string& path) {
    const cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
    cv::Mat dark;
    cv::inRange(grey, 0, 99, dark);
    return cv::boundingRect(dark);
}

struct GeometryCase {
    const char* name;
    cv::Size base;
    Frame frame;
    cv::Size artwork;
    cv::Rect kept;                   // part of the artwork that must survive the crop
    std::optional<cv::Rect> placed;  // where it lands; nothing when the frame fails
};

// A case shows by its name in test lists and failures.
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class Geometry : public testing::TestWithParam<GeometryCase> {};

// Places the artwork exactly.
TEST_P(Geometry, Exact) {
    const GeometryCase& c = GetParam();
    const Frame& f = c.frame;
    const Rooms rooms(c.base, "[[" + std::to_string(f.x) + ", " + std::to_string(f.y) + ", " +
                                  std::to_string(f.w) + ", " + std::to_string(f.h) + "]]");
    const std::string artwork =
        rooms.artwork("art.png", marked_artwork(c.artwork.width, c.artwork.height, c.kept));

    const RunTotals totals = rooms.run({artwork});

    const std::string written = rooms.output("mockup_output.jpg");
    if (!c.placed) {
        // The room is at fault, not the artwork: it is left out and nothing is written.
        EXPECT_EQ(totals.mockups_created, 0);
        ASSERT_EQ(totals.dropped_base_mockups.size(), 1u);
        EXPECT_EQ(totals.dropped_base_mockups[0].second,
                  "a frame reaches past the edge of the picture");
        EXPECT_FALSE(fs::exists(written));
        return;
    }
    EXPECT_EQ(totals.mockups_created, 1);
    EXPECT_EQ(totals.images_pasted, 1);
    EXPECT_EQ(dark_area(written), *c.placed);
    cv::Mat expected = white(c.base);
    expected(*c.placed).setTo(cv::Scalar::all(0));
    expect_written(written, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paste, Geometry,
    testing::Values(
        // Square artwork in a wide frame: cropped to rows 50..449 of 500, enlarged to 505x404.
        GeometryCase{"SquareIntoWideFrame",
                     {1000, 800},
                     {100, 100, 500, 400},
                     {1000, 1000},
                     {0, 98, 1000, 804},
                     cv::Rect(97, 98, 505, 404)},
        // Wider artwork: 533x300, columns 66..465 kept; (300 - 303) // 2 is -2.
        GeometryCase{"WideArtworkIntoFrame",
                     {600, 500},
                     {50, 60, 400, 300},
                     {800, 450},
                     {97, 0, 604, 450},
                     cv::Rect(48, 58, 404, 303)},
        // Same shape, but 55 / 1.1 is just under 50: the frame's bottom row stays bare.
        GeometryCase{"SameShapeSmall",
                     {100, 100},
                     {10, 10, 55, 50},
                     {110, 100},
                     {0, 0, 110, 100},
                     cv::Rect(10, 10, 55, 49)},
        GeometryCase{"SameShapeLarge",
                     {800, 700},
                     {100, 100, 550, 500},
                     {990, 900},
                     {0, 0, 990, 900},
                     cv::Rect(97, 98, 555, 503)},
        // The enlarged artwork would start at (-2, -1): its bleed is cut at the edges.
        GeometryCase{"BleedCutAtTheEdges",
                     {400, 300},
                     {0, 0, 300, 200},
                     {600, 400},
                     {0, 0, 600, 400},
                     cv::Rect(0, 0, 301, 201)},
        GeometryCase{"TwoPixelsInPasses",
                     {400, 300},
                     {2, 2, 300, 200},
                     {600, 400},
                     {0, 0, 600, 400},
                     cv::Rect(0, 1, 303, 202)},
        // Sides below 100 are not enlarged: placed exactly on the frame.
        GeometryCase{"SmallFrameExact",
                     {200, 150},
                     {20, 20, 90, 60},
                     {900, 600},
                     {0, 0, 900, 600},
                     cv::Rect(20, 20, 90, 60)},
        // Touching the right and bottom edges of the base is still inside.
        GeometryCase{"FlushWithFarEdges",
                     {110, 80},
                     {20, 20, 90, 60},
                     {90, 60},
                     {0, 0, 90, 60},
                     cv::Rect(20, 20, 90, 60)},
        // A frame that reaches past the picture is not pasted.
        GeometryCase{"OnePixelPastFarEdge",
                     {109, 80},
                     {20, 20, 90, 60},
                     {90, 60},
                     {0, 0, 90, 60},
                     std::nullopt}));

TEST(FloorDiv, RoundsTowardsMinusInfinity) {
    EXPECT_EQ(floor_div(500 - 505, 2), -3);
    EXPECT_EQ(floor_div(300 - 303, 2), -2);
    EXPECT_EQ(floor_div(-4, 2), -2);
    EXPECT_EQ(floor_div(5, 2), 2);
    EXPECT_EQ(floor_div(0, 2), 0);
}

// Each frame gets its artwork, and later frames are drawn over earlier ones.
TEST(Compositor, LaterFramesDrawnOverEarlier) {
    const Rooms rooms({300, 100}, "[[10, 10, 60, 40], [40, 20, 60, 40]]");
    const std::string black = rooms.artwork("black.png", test::flat_image(60, 40, 0, 0, 0));
    const std::string red = rooms.artwork("red.png", test::flat_image(60, 40, 255, 0, 0));

    const RunTotals totals = rooms.run({black, red});

    EXPECT_EQ(totals.mockups_created, 1);
    EXPECT_EQ(totals.images_pasted, 2);
    cv::Mat expected = white({300, 100});
    expected(cv::Rect(10, 10, 60, 40)).setTo(cv::Scalar(0, 0, 0));
    expected(cv::Rect(40, 20, 60, 40)).setTo(cv::Scalar(0, 0, 255));
    expect_written(rooms.output("mockup_output.jpg"), expected);
}

// A photograph's frame whitened a pixel or two past its rectangle (a soft
// paint edge) shows no white strip beside a small frame's artwork.
TEST(Compositor, WhiteStripsAtASoftPaintEdgeAreCovered) {
    struct StripCase {
        const char* name;
        int left, right, top, bottom;  // white pixels past each side of the frame
    };
    const StripCase cases[] = {{"right and bottom", 0, 1, 0, 1}, {"left and top", 2, 0, 1, 0}};
    const Frame frame{50, 40, 60, 40};
    for (const StripCase& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat room(150, 200, CV_8UC3, cv::Scalar(60, 50, 40));
        room(cv::Rect(frame.x - c.left, frame.y - c.top, frame.w + c.left + c.right,
                      frame.h + c.top + c.bottom))
            .setTo(cv::Scalar::all(255));
        std::vector<std::string> paths{"grey.png"};
        PasteBuffers buffers;
        const auto grey = std::make_shared<const cv::Mat>(test::flat_image(60, 40, 128, 128, 128));
        const PasteOutcome outcome = paste_artworks(
            {frame}, paths, room, [&grey](const std::string&) { return grey; }, buffers);
        ASSERT_TRUE(outcome.skipped.empty());
        cv::Mat white;
        cv::inRange(room, cv::Scalar::all(230), cv::Scalar::all(255), white);
        EXPECT_EQ(cv::countNonZero(white), 0);
    }
}

// A run with room light gives the artwork the room's look (here the wall is
// white and even, so only the shadow at the frame's edge), the same in every run.
TEST(Compositor, RoomLightReachesTheRunsMockups) {
    const Rooms rooms({300, 200}, "[[50, 40, 200, 120]]");
    const std::string grey = rooms.artwork("grey.png", test::flat_image(200, 120, 128, 128, 128));
    std::vector<std::string> mockups;
    for (const bool room_light : {false, true, true}) {
        ASSERT_EQ(rooms.run({grey}, {}, room_light).mockups_created, 1);
        mockups.push_back(test::read_text(rooms.output("mockup_output.jpg")));
        fs::remove(rooms.output("mockup_output.jpg"));
        fs::remove(rooms.dir.path() + "/art/images_on_mockups.json");
    }
    EXPECT_NE(mockups[0], mockups[1]);
    EXPECT_EQ(mockups[1], mockups[2]);
}

// A mockup is written only with every artwork in it.
TEST(Compositor, WrittenOnlyWithEveryArtwork) {
    const Rooms rooms({300, 100}, "[[10, 10, 60, 40], [100, 10, 60, 40]]");
    const std::string first = rooms.artwork("first.png", test::flat_image(60, 40, 0, 0, 0));
    const std::string second = rooms.artwork("second.png", test::flat_image(60, 40, 90, 0, 0));
    RunOptions options;
    // The second artwork can no longer be decoded when the mockup is composed.
    options.after_planning = [&] { test::write_text(second, "not an image"); };

    const RunTotals totals = rooms.run({first, second}, options);

    EXPECT_EQ(totals.mockups_created, 0);
    EXPECT_EQ(totals.images_pasted, 0);
    EXPECT_TRUE(totals.dropped_base_mockups.empty());
    ASSERT_EQ(totals.write_failures.size(), 1u);
    EXPECT_EQ(totals.write_failures[0].count, 1);
    EXPECT_NE(totals.write_failures[0].reason.find("cannot decode " + second), std::string::npos)
        << totals.write_failures[0].reason;
    EXPECT_FALSE(fs::exists(rooms.output("mockup_output.jpg")));
    EXPECT_EQ(test::read_text(rooms.output("images_on_mockups.json")), "{}");
    // The user is told which frame stayed empty, then which mockup was not written.
    std::vector<std::string> warnings;
    for (const Line& line : rooms.log.lines()) {
        if (line.kind == LineKind::warning) warnings.push_back(line.text);
    }
    ASSERT_EQ(warnings.size(), 2u) << rooms.log.text();
    EXPECT_TRUE(warnings[0].starts_with("Frame 1 ")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(" skipped for " + second + ": cannot decode " + second))
        << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with("Cannot write " + rooms.output("mockup_output.jpg") + ": "))
        << warnings[1];
}

// A PNG room gives the same picture as any other.
TEST(Compositor, PngRoomGivesTheSamePicture) {
    Rooms rooms({300, 100}, "[[10, 10, 60, 40]]");
    // The same PNG under a name without the ".png" extension.
    const std::string other = rooms.dir.file("bases/copy.jpg");
    fs::copy_file(rooms.paths[0], other);
    fs::copy_file(sidecar_path(rooms.paths[0]), sidecar_path(other));
    rooms.paths.push_back(other);
    rooms.limit = 2;
    cv::Mat pattern(40, 60, CV_8UC3);
    cv::randu(pattern, cv::Scalar::all(0), cv::Scalar::all(256));
    pattern(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar::all(0));  // where a mask would see black
    const std::string art = rooms.artwork("art.png", pattern);

    const RunTotals totals = rooms.run({art});

    ASSERT_EQ(totals.mockups_created, 2);
    EXPECT_EQ(test::read_text(rooms.output("mockup_output.jpg")),
              test::read_text(rooms.output("mockup_output_0.jpg")));
}

TEST(NextOutputPath, TakesTheFirstFreeName) {
    struct Case {
        const char* name;
        std::vector<std::string> existing;  // a trailing '/' makes a folder
        std::string folder;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty folder", {}, "art", "art/mockup_output.jpg"},
        {"first taken", {"art/mockup_output.jpg"}, "art", "art/mockup_output_0.jpg"},
        {"two taken",
         {"art/mockup_output.jpg", "art/mockup_output_0.jpg"},
         "art",
         "art/mockup_output_1.jpg"},
        {"gap filled",
         {"art/mockup_output.jpg", "art/mockup_output_1.jpg"},
         "art",
         "art/mockup_output_0.jpg"},
        {"only numbered taken", {"art/mockup_output_0.jpg"}, "art", "art/mockup_output.jpg"},
        {"long run",
         {"art/mockup_output.jpg", "art/mockup_output_0.jpg", "art/mockup_output_1.jpg",
          "art/mockup_output_2.jpg", "art/mockup_output_3.jpg", "art/mockup_output_4.jpg",
          "art/mockup_output_5.jpg", "art/mockup_output_6.jpg", "art/mockup_output_7.jpg",
          "art/mockup_output_8.jpg", "art/mockup_output_9.jpg"},
         "art",
         "art/mockup_output_10.jpg"},
        {"folder counts as taken", {"art/mockup_output.jpg/"}, "art", "art/mockup_output_0.jpg"},
        {"folder named like an output",
         {"mockup_output.jpg/mockup_output.jpg"},
         "mockup_output.jpg",
         "mockup_output.jpg/mockup_output_0.jpg"},
        {"folder named with _0.jpg",
         {"prints_0.jpg/mockup_output.jpg", "prints_0.jpg/mockup_output_0.jpg"},
         "prints_0.jpg",
         "prints_0.jpg/mockup_output_1.jpg"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::filesystem::create_directories(dir.path() + "/" + c.folder);
        for (const std::string& entry : c.existing) {
            if (entry.ends_with('/')) {
                std::filesystem::create_directories(dir.path() + "/" + entry);
            } else {
                test::write_text(dir.file(entry), "x");
            }
        }
        const std::string given = dir.path() + "/" + c.folder + "/mockup_output.jpg";
        const auto taken = [](const std::string& path) { return entry_exists(path); };
        EXPECT_EQ(next_output_path(given, taken), dir.path() + "/" + c.expected) << c.name;
    }
}

// A pattern names a mockup after its artwork and room, inside the artwork
// folder's "mockups", made safe for every file system and numbered from 1
// when taken; the default pattern keeps its names beside the artwork.
TEST(NamedOutputPath, FillsMakesSafeAndNumbers) {
    const std::string long_name(199, 'a');
    struct Case {
        const char* name;
        std::string pattern;
        std::string artwork;  // the main artwork's file name in art/
        std::string room;
        std::vector<std::string> existing;  // below art/
        std::string expected;               // below art/
    };
    const std::vector<Case> cases = {
        {"default", "mockup_output", "poppies.jpg", "living room.png", {}, "mockup_output.jpg"},
        {"default taken",
         "mockup_output",
         "poppies.jpg",
         "living room.png",
         {"mockup_output.jpg"},
         "mockup_output_0.jpg"},
        {"artwork and room",
         "{artwork}_{room}",
         "poppies.jpg",
         "living_room.png",
         {},
         "mockups/poppies_living_room.jpg"},
        {"taken counts from 1",
         "{artwork}_{room}",
         "poppies.jpg",
         "living_room.png",
         {"mockups/poppies_living_room.jpg", "mockups/poppies_living_room_1.jpg"},
         "mockups/poppies_living_room_2.jpg"},
        {"last extension only",
         "{artwork}-{room}",
         "a.b.jpeg",
         "room.v2.webp",
         {},
         "mockups/a.b-room.v2.jpg"},
        {"no placeholder", "print", "poppies.jpg", "room.jpg", {}, "mockups/print.jpg"},
        {"refused characters from the pattern",
         "a<b>c:d\"e/f\\g|h?i*j",
         "x.jpg",
         "r.jpg",
         {},
         "mockups/a_b_c_d_e_f_g_h_i_j.jpg"},
        {"refused bytes from the names",
         "{artwork}{room}",
         "tab\there.jpg",
         "del\x7f|.jpg",
         {},
         "mockups/tab_heredel__.jpg"},
        {"trailing dots and spaces",
         "{artwork} . .",
         "poppies.jpg",
         "r.jpg",
         {},
         "mockups/poppies.jpg"},
        {"nothing left", "{room}", "poppies.jpg", "...jpg", {}, "mockups/mockup.jpg"},
        {"not UTF-8 kept", "{artwork}", "caf\xe9\xff.jpg", "r.jpg", {}, "mockups/caf\xe9\xff.jpg"},
        {"cut at 200 bytes",
         "{artwork}",
         long_name + "bc.jpg",
         "r.jpg",
         {},
         "mockups/" + long_name + "b.jpg"},
        {"cut keeps UTF-8 whole",
         "{artwork}",
         long_name + "\xc3\xa9.jpg",
         "r.jpg",
         {},
         "mockups/" + long_name + ".jpg"},
        {"cut then trimmed",
         "{artwork}",
         std::string(198, 'a') + " .x.jpg",
         "r.jpg",
         {},
         "mockups/" + std::string(198, 'a') + ".jpg"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string art = dir.path() + "/art";
        std::filesystem::create_directories(art);
        for (const std::string& entry : c.existing) test::write_text(art + "/" + entry, "x");
        const OutputNaming naming{c.pattern, ".jpg"};
        const auto taken = [](const std::string& path) { return entry_exists(path); };
        EXPECT_EQ(free_output_path(naming, art, art + "/" + c.artwork, "/rooms/" + c.room, taken),
                  art + "/" + c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace ostrelle
