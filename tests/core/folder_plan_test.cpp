/*
 * Checks how artworks are matched to base mockups, first in the plan alone and then in runs that
 * leave pictures and a history on disk. The plan tests load sidecars into a library, read each
 * artwork's palette and size, and hand both to plan_folder, which fills the plan begun by
 * start_folder_plan. The job tests go through run_mockups instead and judge the output pictures,
 * images_on_mockups.json, the totals and the log. Pictures are flat fills, so a colour distance or
 * a pasted pixel can be worked out by hand. Each fixture has its own temporary folder, and its
 * `out` holds the log of the latest plan or run.
 */
#include "core/plan/folder_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/compose/engine.h"
#include "core/io/file_io.h"
#include "core/library/sidecar.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa". Tests compare the result with an exact number, which catches a line printed twice as well
// as one left out.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The ratio is the larger of the two shapes divided by the smaller, so swapping image and frame
// changes nothing: 800/450 = 1.778 and 400/300 = 1.333 give 1.333 either way round. 900x600 and
// 90x60 share a shape and give 1.0, whatever their scale.
TEST(ArDiffOk, ComparesTheLargerRatioWithTheLimit) {
    struct Case {
        ImageSize image;
        ImageSize frame;
        double limit;
        bool fits;
        const char* line;
    };
    const std::vector<Case> cases = {
        {{450, 800}, {300, 400}, 1.4, true, "ar_diff: 1.3333333333333333"},
        {{450, 800}, {300, 400}, 1.3, false, "ar_diff: 1.3333333333333333"},
        {{300, 400}, {450, 800}, 1.4, true, "ar_diff: 1.3333333333333333"},
        {{900, 600}, {90, 60}, 1.2, true, "ar_diff: 1.0"},
        {{200, 100}, {100, 100}, 2.0, false, "ar_diff: 2.0"},  // equal to the limit fails
    };
    for (const Case& c : cases) {
        const ArDiff diff = ar_diff_ok(c.image, c.frame, c.limit);
        EXPECT_EQ(diff.ok, c.fits) << c.line;
        // The text is compared whole, so the number format counts too: all digits of
        // 1.3333333333333333, and a whole ratio written as 1.0, not 1.
        EXPECT_EQ(diff.line, c.line);
    }
    // A side of 0 has no ratio: it never fits, and nothing divides by zero.
    for (const ImageSize frame : {ImageSize{0, 40}, ImageSize{60, 0}}) {
        // The limit of 100 is far above what these sizes could reach, so the refusal must come
        // from the missing ratio and not from the comparison.
        const ArDiff diff = ar_diff_ok({60, 40}, frame, 100.0);
        EXPECT_FALSE(diff.ok);
        EXPECT_FALSE(diff.ratio.has_value());
        EXPECT_TRUE(diff.line.starts_with("ar_diff: undefined for (60, 40) and ")) << diff.line;
    }
}

// Records keep their key order, and other shapes are rejected.
TEST(UsageHistory, RecordsKeepTheirKeyOrder) {
    // The three entries cover a key with no mockups, one that this run leaves alone, and one that
    // gets a further mockup after those it has.
    UsageHistory history =
        UsageHistory::from_json(parse_json(R"({"x": [], "y": ["m1"], "z": ["m1", "m2"]})"));
    UsageHistory this_run;
    // Each call adds to both records. The full history keeps x, y, z in place and puts "new" last,
    // while this_run starts empty and so takes its keys in the order of these calls: x, new, z.
    add_to_images_on_mockups("x", "m3", history, this_run);  // an empty entry keeps its place
    add_to_images_on_mockups("new", "m1", history, this_run);
    add_to_images_on_mockups("z", "m3", history, this_run);

    EXPECT_EQ(history.to_json(),
              parse_json(R"({"x": ["m3"], "y": ["m1"], "z": ["m1", "m2", "m3"], "new": ["m1"]})"));
    EXPECT_EQ(this_run.to_json(), parse_json(R"({"x": ["m3"], "new": ["m1"], "z": ["m3"]})"));
    EXPECT_TRUE(history.holds("z", "m2"));
    EXPECT_FALSE(history.holds("y", "m2"));
    // A key that this run did not touch is absent from this_run, not present with an empty list.
    EXPECT_EQ(this_run.find("y"), nullptr);

    // One text for each level that can be wrong: the whole is a list, an entry is a string, a list
    // holds a number, a list holds a list.
    for (const char* text : {"[]", R"({"a": "m"})", R"({"a": [1]})", R"({"a": [["m"]]})"}) {
        EXPECT_THROW(UsageHistory::from_json(parse_json(text)), std::runtime_error) << text;
    }
}

// A folder of artworks and a library of base mockups, each a picture with a
// hand-written sidecar, planned as a run plans them, without composing.
class PlanTest : public testing::Test {
protected:
    // Contours and colours are pasted into the sidecar as raw JSON text, so a test can also hand
    // in malformed ones such as a colour with two channels.
    std::string base(const std::string& name, const std::string& contours,
                     const std::string& colors) {
        const std::string path = dir.file("bases/" + name);
        test::save_image(path, test::flat_image(200, 100, 255, 255, 255));
        test::write_text(sidecar_path(path),
                         R"({"contours": )" + contours + R"(, "colors": )" + colors + "}");
        return path;
    }
    std::string artwork(const std::string& name, int width, int height, int r, int g, int b) {
        const std::string path = dir.file("art/" + name);
        test::save_image(path, test::flat_image(width, height, r, g, b));
        return path;
    }

    // Follows the steps of a run up to the point where pictures would be made. The limit of 100
    // placements is beyond what these small libraries offer, so what is missing from a plan was
    // left out for another reason; shapes may differ by a ratio below 1.5.
    FolderPlan plan(const std::vector<std::string>& mockups,
                    const std::vector<std::string>& images) {
        RecordingLog log;
        FolderPlan plan = start_folder_plan(images);
        const std::vector<LibraryEntry> library = load_mockup_library(mockups, log);
        ArtworkInfos infos;
        // Keyed by path, with an entry for unreadable artworks too: their info carries an error in
        // place of a palette.
        for (const std::string& image : images) infos[image] = read_artwork_info(image);
        BaseMockupCheck bases;
        plan_folder(plan, library, infos, bases, images, 100, 1.5, log);
        out = log.text();
        return plan;
    }

    TempDir dir;
    std::string out;
};

// Rooms are taken nearest in colour first, ties in scan order.
TEST_F(PlanTest, RoomsNearestInColourFirst) {
    // Against grey 200 the rooms are off by 5 (near), 50 (both ties) and 200 (far). no_frames is
    // off by just 1 and would come first, but it has no frame to fill and must not appear.
    const std::string a = artwork("a.png", 60, 40, 200, 200, 200);
    const std::vector<std::string> mockups = {
        base("far.jpg", "[[10, 10, 60, 40]]", "[[0, 0, 0]]"),
        base("tie_first.png", "[[10, 10, 60, 40]]", "[[250, 250, 250]]"),
        base("no_frames.jpg", "[]", "[[201, 201, 201]]"),
        // Its second colour is farther than its first: only the nearest counts.
        base("tie_second.webp", "[[20, 30, 60, 40]]", "[[250, 250, 250], [0, 0, 0]]"),
        base("near.jpeg", "[[10, 10, 60, 40]]", "[[205, 205, 205]]"),
    };

    const FolderPlan made = plan(mockups, {a});

    // The expected order by index is 4, 1, 3, 0. The two ties keep their library order, and the
    // second colour of tie_second, 250 levels nearer to black, does not pull it back.
    std::vector<std::string> order;
    for (const PlannedMockup& mockup : made.mockups) order.push_back(mockup.mockup_path);
    EXPECT_EQ(order, (std::vector<std::string>{mockups[4], mockups[1], mockups[3], mockups[0]}));
    ASSERT_EQ(made.mockups.size(), 4u);
    // mockups[1] is the .png room and is planned as transparent; mockups[2] is the .webp room and
    // is not.
    EXPECT_TRUE(made.mockups[1].transparent);
    EXPECT_FALSE(made.mockups[2].transparent);
    EXPECT_EQ(made.mockups[2].frames, (std::vector<Frame>{{20, 30, 60, 40}}));
    // Outputs go beside the artwork. The first takes the plain name and later ones count from 0,
    // so the fourth mockup ends in _2.
    EXPECT_EQ(made.mockups[0].output_path, dir.path() + "/art/mockup_output.jpg");
    EXPECT_EQ(made.mockups[3].output_path, dir.path() + "/art/mockup_output_2.jpg");
}

// Companions are the other artworks, most alike first, ties in scan order.
TEST_F(PlanTest, CompanionsMostAlikeFirst) {
    // The scan order given to the plan is far, tie_first, broken, tie_second, middle, which
    // differs from the order by likeness, so a plan that skipped the sorting would show. The two
    // ties have the same colour and can be told apart by scan order alone.
    const std::string main = artwork("main.png", 8, 6, 200, 40, 40);
    const std::string far = artwork("far.png", 8, 6, 20, 40, 220);
    const std::string tie_first = artwork("tie_first.png", 8, 6, 190, 50, 40);
    const std::string broken = dir.file("art/broken.png");
    // Without a palette this file cannot be ranked, so it must not take one of the five frames.
    test::write_text(broken, "not an image");
    const std::string tie_second = artwork("tie_second.png", 8, 6, 190, 50, 40);
    const std::string middle = artwork("middle.png", 8, 6, 150, 120, 40);
    // One frame for the main artwork and one for every other artwork that can be read.
    const std::string five = base("five.jpg",
                                  "[[0, 0, 40, 30], [40, 0, 40, 30], [80, 0, 40, 30], "
                                  "[120, 0, 40, 30], [160, 0, 40, 30]]",
                                  "[[0, 255, 0]]");

    const FolderPlan made = plan({five}, {main, far, tie_first, broken, tie_second, middle});

    // Every other artwork is on it now, so it is the only mockup planned.
    ASSERT_EQ(made.mockups.size(), 1u);
    // The two lists hold the same artworks in different orders. The paste list follows the frames,
    // so the main artwork comes first; the record names the companions first and the main artwork
    // last, which later decides the key order of the history.
    EXPECT_EQ(made.mockups[0].paste_list,
              (std::vector<std::string>{main, tie_first, tie_second, middle, far}));
    EXPECT_EQ(made.mockups[0].recorded,
              (std::vector<std::string>{tie_first, tie_second, middle, far, main}));
}

// Unusable sidecars are left out of the library, with one line each.
TEST_F(PlanTest, UnusableSidecarsLeftOutWithALine) {
    // The only entry with both lists well formed. It sits third among the bad ones, so the load
    // has to carry on past a bad sidecar both before and after it.
    const std::string good = base("good.jpg", "[[1, 2, 3, 4]]", "[[9, 9, 9]]");
    const std::string missing = dir.file("bases/missing.jpg");
    const std::string no_colors = dir.file("bases/no_colors.jpg");
    // No picture is written for this mockup, nor for several below. The one line expected for it
    // is about the sidecar, so loading the library does not report a picture that is absent.
    test::write_text(sidecar_path(no_colors), R"({"contours": [[1, 2, 3, 4]]})");
    const std::string no_contours = dir.file("bases/no_contours.png");
    test::write_text(sidecar_path(no_contours), R"({"colors": [[1, 2, 3]]})");
    const std::string broken = dir.file("bases/broken.jpg");
    test::write_text(sidecar_path(broken), R"({"contours": [[1, 2, )");
    // Valid JSON with both keys present, but the numbers have the wrong count: a colour needs
    // three and a frame four.
    const std::string short_color = base("short_color.jpg", "[[1, 2, 3, 4]]", "[[1, 2]]");
    const std::string odd_frame = base("odd_frame.jpg", "[[1, 2, 3]]", "[[1, 2, 3]]");
    const std::string not_object = dir.file("bases/not_object.jpg");
    test::write_text(sidecar_path(not_object), "[1, 2, 3]");

    RecordingLog log;
    const std::vector<LibraryEntry> library = load_mockup_library(
        {missing, no_colors, good, no_contours, broken, short_color, odd_frame, not_object}, log);
    const std::string printed = log.text();

    ASSERT_EQ(library.size(), 1u);
    EXPECT_EQ(library[0].mockup_path, good);
    EXPECT_EQ(library[0].frames, (std::vector<Frame>{{1, 2, 3, 4}}));
    // Seven of the eight mockups are bad, so seven line ends mean one line each and none for the
    // good one.
    EXPECT_EQ(count_of(printed, "\n"), 7u) << printed;
    for (const Line& line : log.lines()) EXPECT_EQ(line.kind, LineKind::warning) << line.text;
    EXPECT_EQ(count_of(printed, "No json file found for " + missing + "\n"), 1u);
    EXPECT_EQ(count_of(printed, "No contours or colors found for " + no_colors + "\n"), 1u);
    EXPECT_EQ(count_of(printed, "No contours or colors found for " + no_contours + "\n"), 1u);
    // Matched only up to the colon, since the JSON parser's own words follow.
    EXPECT_EQ(count_of(printed, "Cannot read the json file of " + broken + ": not valid JSON in " +
                                    sidecar_path(broken) + ": "),
              1u);
    for (const std::string& path : {short_color, odd_frame}) {
        EXPECT_EQ(
            count_of(printed, "Unusable contours or colors in the json file of " + path + "\n"), 1u)
            << path;
    }
    EXPECT_EQ(count_of(printed, "The json file of " + not_object + " does not hold an object\n"),
              1u);
}

// One read gives the palette and the header size.
TEST(ArtworkInfo, OneReadGivesPaletteAndSize) {
    TempDir dir;
    const std::string png = dir.file("flat.png");
    test::save_image(png, test::flat_image(80, 60, 30, 140, 60));
    // Large enough to be decoded at half size: two thirds red, one third blue.
    const std::string jpg = dir.file("photo.jpg");
    // The rectangle is a view into the photo, so setTo paints the photo's own pixels. OpenCV keeps
    // channels as blue, green, red: Scalar(160, 90, 20) is the colour expected below as {20, 90,
    // 160}.
    cv::Mat photo = test::flat_image(1200, 900, 200, 30, 40);
    photo(cv::Rect(800, 0, 400, 900)).setTo(cv::Scalar(160, 90, 20));
    test::save_image(jpg, photo);

    const ArtworkInfo flat = read_artwork_info(png);
    const ArtworkInfo large = read_artwork_info(jpg);
    EXPECT_EQ(flat.colors_error, "");
    EXPECT_EQ(large.colors_error, "");

    EXPECT_EQ(flat.colors, (Palette{{30, 140, 60}}));
    ASSERT_TRUE(flat.size.has_value());
    EXPECT_EQ(flat.size->width, 80);
    EXPECT_EQ(flat.size->height, 60);
    ASSERT_TRUE(large.colors.has_value());
    ASSERT_EQ(large.colors->size(), 2u);
    // Red covers 800 of the 1200 columns and blue 400, so the larger share is expected first.
    const Rgb expected[] = {{200, 30, 40}, {20, 90, 160}};
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
            // JPEG is lossy, so each channel may be off by up to 3; the PNG above is compared
            // exactly.
            EXPECT_NEAR((*large.colors)[i][channel], expected[i][channel], 3) << i;
        }
    }
    ASSERT_TRUE(large.size.has_value());
    // The full 1200x900 is expected even when the pixels were decoded smaller, because shapes and
    // log lines use the picture's real size.
    EXPECT_EQ(large.size->width, 1200);
    EXPECT_EQ(large.size->height, 900);
    // One converted colour for each palette entry.
    EXPECT_EQ(large.oklab.size(), 2u);
}

// An unreadable artwork gives no palette, and one line.
TEST(ArtworkInfo, UnreadableGivesNoPalette) {
    TempDir dir;
    const std::string broken = dir.file("broken.png");
    test::write_text(broken, "not an image");
    // Two ways to be unreadable: a file whose content is no picture, and a path with no file.
    for (const std::string& path : {broken, dir.file("missing.png")}) {
        const ArtworkInfo info = read_artwork_info(path);
        EXPECT_FALSE(info.colors.has_value()) << path;
        EXPECT_NE(info.colors_error, "") << path;
        // Artworks are read in parallel; the folder's plan says it, first and once.
        RecordingLog log;
        FolderPlan plan = start_folder_plan({path});
        BaseMockupCheck bases;
        // The library is empty, so the warning cannot depend on there being a mockup to try.
        plan_folder(plan, {}, {{path, info}}, bases, {path}, 5, 1.5, log);
        // Stops the test here if nothing was logged; the next check reads the first line and needs
        // it to exist.
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines()[0],
                  (Line{LineKind::warning, "",
                        "Cannot read the colors of " + path + ": " + info.colors_error}));
        EXPECT_EQ(count_of(log.text(), "Cannot read the colors of "), 1u) << log.text();
    }
}

// A run of one folder on one worker, as the program runs it.
RunTotals run_folder(const std::vector<std::string>& mockups,
                     const std::vector<std::string>& images, int limit, double ar_limit, Log& log) {
    RunOptions options;
    options.workers = 1;
    RunProgress progress;
    // `{images}` makes a list of one folder, so the totals returned belong to that folder alone.
    return run_mockups({mockups, {images}, limit, ar_limit, {}}, options, progress, log);
}

// A library of white base mockups with hand-written sidecars, and a folder of
// flat grey artworks whose grey level steers the colour ranking: base mockups
// get darker greys, so a lighter mockup palette ranks nearer.
class FolderJobTest : public testing::Test {
protected:
    std::string base(const std::string& name, const std::string& contours,
                     const std::string& colors) {
        const std::string path = dir.file("bases/" + name);
        test::save_image(path, test::flat_image(200, 100, 255, 255, 255));
        test::write_text(sidecar_path(path),
                         R"({"contours": )" + contours + R"(, "colors": )" + colors + "}");
        return path;
    }
    // Repeats the level in all three channels: 180 becomes [[180, 180, 180]]. Against an artwork
    // of grey 200 that ranks ahead of 170.
    std::string grey_base(const std::string& name, const std::string& contours, int grey) {
        const std::string level = std::to_string(grey);
        return base(name, contours, "[[" + level + ", " + level + ", " + level + "]]");
    }
    std::string art(const std::string& name, int width, int height, int grey) {
        const std::string path = dir.file("art/" + name);
        test::save_image(path, test::flat_image(width, height, grey, grey, grey));
        return path;
    }

    // Each call is a whole run that reads the history left by the one before, so calling it twice
    // in a test shows what the second run skips. The default ratio limit of 1.5 accepts a 60x40
    // artwork in a 60x40 frame (1.0) and refuses it in a 20x60 one (1.5 against 0.333, which is
    // 4.5).
    RunTotals run(const std::vector<std::string>& mockups, const std::vector<std::string>& images,
                  int limit, double ar_limit = 1.5) {
        RecordingLog log;
        const RunTotals totals = run_folder(mockups, images, limit, ar_limit, log);
        out = log.text();
        return totals;
    }

    std::string history_path() const { return dir.path() + "/art/images_on_mockups.json"; }
    std::string history_text() const { return test::read_text(history_path()); }
    Json history() const { return parse_json(history_text()); }
    std::string output(const std::string& name) const { return dir.path() + "/art/" + name; }
    // Adds the bool from starts_with as 0 or 1. Artworks and the history lie in the same folder
    // and are left out by the prefix.
    std::size_t output_count() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(dir.path() + "/art")) {
            count += entry.path().filename().string().starts_with("mockup_output");
        }
        return count;
    }
    // Gives -1 for a picture that cannot be read, which no grey level near the expected one
    // matches, so the check fails instead of reading an empty matrix. OpenCV takes the row first,
    // hence (y, x).
    int grey_at(const std::string& name, int x, int y) const {
        const cv::Mat picture = cv::imread(output(name), cv::IMREAD_GRAYSCALE);
        return picture.empty() ? -1 : picture.at<unsigned char>(y, x);
    }

    TempDir dir;
    std::string out;
};

// Frames are x, y, width, height. This one spans x 10 to 70 and y 10 to 50, so tests sample its
// middle at (40, 30); the second frame of kTwoWide has its middle at (130, 30).
constexpr const char* kWide = "[[10, 10, 60, 40]]";
constexpr const char* kTwoWide = "[[10, 10, 60, 40], [100, 10, 60, 40]]";

// Runs take the next fitting mockups and never repeat one.
TEST_F(FolderJobTest, RunsNeverRepeatAMockup) {
    // Both artworks have a ratio of 1.5, so the same frames fit them and their histories should
    // grow alike.
    const std::string a = art("a.png", 60, 40, 200);
    const std::string b = art("b.png", 90, 60, 200);
    // The palette is read back rather than typed in, so that zero.jpg matches the artwork's own
    // colours exactly and lands on a distance of 0.
    const Palette own = read_artwork_info(a).colors.value();
    std::string own_colors = "[";
    for (const Rgb& c : own) {
        // own_colors starts as "[", so a length above 1 means a colour is already there and a
        // comma is due. One grey colour gives "[[200, 200, 200]]".
        own_colors += (own_colors.size() > 1 ? ", [" : "[") + std::to_string(c[0]) + ", " +
                      std::to_string(c[1]) + ", " + std::to_string(c[2]) + "]";
    }
    own_colors += "]";

    // Scan order differs from rank order; the first three ranked are never usable.
    const std::vector<std::string> mockups = {
        grey_base("far.jpg", kWide, 100),
        grey_base("m3.jpg", kWide, 160),
        base("zero.jpg", kWide, own_colors),  // distance 0
        grey_base("no_frame.jpg", "[]", 190),
        grey_base("tall.jpg", "[[10, 10, 20, 60]]", 185),  // wrong shape
        grey_base("m1.jpg", kWide, 180),
        base("no_colors.jpg", kWide, "[]"),  // distance 0 as well
        grey_base("m2.jpg", kWide, 170),
        grey_base("m4.jpg", kWide, 150),
    };
    const std::vector<std::string> images = {a, b};

    // The usable rooms rank m1 (180), m2 (170), m3 (160), m4 (150), far (100). A limit of 2 gives
    // each artwork m1 and m2: 2 x 2 = 4 mockups with one picture each.
    RunTotals result = run(mockups, images, 2);
    EXPECT_EQ(result.mockups_created, 4);
    EXPECT_EQ(result.images_pasted, 4);
    EXPECT_EQ(history(), Json({{a, {mockups[5], mockups[7]}}, {b, {mockups[5], mockups[7]}}}));
    // The history is compared as text here to fix its layout: four spaces per level, one mockup
    // per line and no line end after the closing brace.
    const std::string placed =
        "[\n        \"" + mockups[5] + "\",\n        \"" + mockups[7] + "\"\n    ]";
    EXPECT_EQ(history_text(),
              "{\n    \"" + a + "\": " + placed + ",\n    \"" + b + "\": " + placed + "\n}");
    for (const char* name : {"mockup_output.jpg", "mockup_output_0.jpg", "mockup_output_1.jpg",
                             "mockup_output_2.jpg"}) {
        EXPECT_NEAR(grey_at(name, 40, 30), 200, 2) << name;  // the artwork sits in the frame
    }
    // Reaching the limit does not end the walk: every entry past the frame and
    // zero tests still prints its sizes (tall, m1, m2, m3, m4, far).
    EXPECT_EQ(count_of(out, "image size: "), 12u);
    // Only artwork a is 60x40, and it meets five frames of that size: m1, m2, m3, m4 and far. The
    // sixth entry, tall, has a different frame.
    EXPECT_EQ(count_of(out, "image size: (60, 40)\nframe size: (60, 40)\nar_diff: 1.0\n"), 5u);
    EXPECT_EQ(count_of(out, "Processing image " + a + "\n"), 1u);
    EXPECT_EQ(count_of(out, "Time taken: "), 4u);
    // With a line end on both sides the rule must be exactly 82 dashes long; it appears twice for
    // the two artworks.
    EXPECT_EQ(count_of(out, "\n" + std::string(82, '-') + "\n"), 2u);
    // The room without colours is near nothing: each colour of each artwork says so.
    EXPECT_EQ(count_of(out, "No colors found\n"),
              own.size() + read_artwork_info(b).colors.value().size());

    // m1 and m2 are in the history now, so the same call moves on to m3 and m4 and appends them.
    result = run(mockups, images, 2);
    EXPECT_EQ(result.mockups_created, 4);
    EXPECT_EQ(history(), Json({{a, {mockups[5], mockups[7], mockups[1], mockups[8]}},
                               {b, {mockups[5], mockups[7], mockups[1], mockups[8]}}}));

    // Only far.jpg is left, so each artwork gets one mockup although the limit allows two.
    result = run(mockups, images, 2);
    EXPECT_EQ(result.mockups_created, 2);
    EXPECT_EQ(history()[a].back(), mockups[0]);
    // 4 + 4 + 2 outputs: later runs take free names and do not write over earlier pictures.
    EXPECT_EQ(output_count(), 10u);

    const std::string before = history_text();
    // Nothing is left to place. The history must stay the same to the byte and no picture may be
    // added.
    result = run(mockups, images, 2);
    EXPECT_EQ(result.mockups_created, 0);
    EXPECT_EQ(result.images_pasted, 0);
    EXPECT_EQ(history_text(), before);
    EXPECT_EQ(output_count(), 10u);
}

// A companion fills the second frame and uses up its limit.
TEST_F(FolderJobTest, CompanionFillsTheSecondFrame) {
    const std::string a = art("a.png", 60, 40, 200);
    const std::string b = art("b.png", 60, 40, 120);
    // For b, at grey 120, one.jpg (170) is nearer than two.jpg (180). That b still does not get
    // one.jpg on its own turn is due to the limit, not to the ranking.
    const std::vector<std::string> mockups = {grey_base("two.jpg", kTwoWide, 180),
                                              grey_base("one.jpg", kWide, 170)};

    const RunTotals result = run(mockups, {a, b}, 1);

    EXPECT_EQ(result.mockups_created, 1);
    EXPECT_EQ(result.images_pasted, 2);
    // The companion is recorded first; b is then full and goes on nothing itself.
    EXPECT_EQ(history(), Json({{b, {mockups[0]}}, {a, {mockups[0]}}}));
    EXPECT_EQ(count_of(out, "Additional images used for mockup: ['" + b + "']\n"), 1u);
    // The main artwork fills the first frame and the companion the second; their greys, 200 and
    // 120, are far enough apart to show a swap.
    EXPECT_NEAR(grey_at("mockup_output.jpg", 40, 30), 200, 3);
    EXPECT_NEAR(grey_at("mockup_output.jpg", 130, 30), 120, 3);
    EXPECT_EQ(output_count(), 1u);
}

// Candidates are tried once, in colour order.
TEST_F(FolderJobTest, CandidatesTriedOnceInOrder) {
    const std::string a = art("a.png", 40, 40, 200);
    const std::string x = art("x.png", 20, 60, 190);  // tall: fails the wide frame 1
    const std::string y = art("y.png", 60, 20, 150);
    const std::string z = art("z.png", 20, 60, 100);
    // Frame 0 is square for a, frame 1 lies flat and frame 2 stands upright. By colour the
    // candidates come as x (190), y (150), z (100). x against frame 1 is 1/3 against 3, a ratio of
    // 9, so y takes that frame, and the search for frame 2 goes on from z.
    const std::string three =
        base("three.jpg", "[[10, 10, 40, 40], [70, 10, 60, 20], [150, 10, 20, 60]]", "[[0, 0, 0]]");

    const RunTotals result = run({three}, {a, x, y, z}, 1);

    // x would fit frame 2 but, having failed frame 1, is not asked again.
    EXPECT_EQ(result.mockups_created, 1);
    // a, y and z. The limit of 1 is then used up for y and z, and x is also 3 times off the square
    // frame 0 on its own turn.
    EXPECT_EQ(result.images_pasted, 3);
    // Companions stand before the main artwork, in the order of their frames.
    EXPECT_EQ(history(), Json({{y, {three}}, {z, {three}}, {a, {three}}}));
    EXPECT_EQ(count_of(out, "Additional images used for mockup: ['" + y + "', '" + z + "']\n"), 1u);
    EXPECT_NEAR(grey_at("mockup_output.jpg", 100, 20), 150, 3);
    EXPECT_NEAR(grey_at("mockup_output.jpg", 160, 40), 100, 3);
}

// Too few companions pass over the mockup.
TEST_F(FolderJobTest, TooFewCompanionsPassOver) {
    const std::string a = art("a.png", 60, 40, 200);
    const std::string b = art("b.png", 20, 60, 150);  // fits no wide frame
    const std::vector<std::string> mockups = {grey_base("two.jpg", kTwoWide, 180),
                                              grey_base("one.jpg", kWide, 170)};

    // Alone in its folder an artwork has no candidates at all.
    TempDir single_dir;
    // A separate folder, so that solo.png has no neighbours and the history it leaves does not mix
    // with that of the run below.
    const std::string single = single_dir.file("solo.png");
    test::save_image(single, test::flat_image(60, 40, 200, 200, 200));
    RecordingLog log;
    EXPECT_EQ(run_folder(mockups, {single}, 5, 1.5, log).mockups_created, 1);
    EXPECT_EQ(parse_json(test::read_text(single_dir.path() + "/images_on_mockups.json")),
              Json({{single, {mockups[1]}}}));

    // two.jpg ranks first for a, but b at 20x60 cannot fill its second frame. The mockup is then
    // neither made half empty nor recorded, and a goes on to one.jpg. b fits no frame on its own
    // turn either.
    const RunTotals result = run(mockups, {a, b}, 5);
    EXPECT_EQ(result.mockups_created, 1);
    EXPECT_EQ(history(), Json({{a, {mockups[1]}}}));
    EXPECT_EQ(count_of(out, "Additional images used"), 0u);
}

// Keeps the history of other artworks, and skips the mockups it lists.
TEST_F(FolderJobTest, KeepsOtherArtworksHistory) {
    const std::string a = art("a.png", 60, 40, 200);
    const std::string m1 = grey_base("m1.jpg", kWide, 180);
    const std::string m2 = grey_base("m2.jpg", kWide, 170);
    // One entry belongs to an artwork outside this run and one to a itself. The first must come
    // through unchanged; the second makes m1 count as done, so of the five placements allowed only
    // m2 is possible.
    const Json before = {{"/elsewhere/gone.png", {"/bases/old.jpg"}}, {a, {m1}}};
    test::write_text(history_path(), to_compact_json(before));

    const RunTotals result = run({m1, m2}, {a}, 5);

    EXPECT_EQ(result.mockups_created, 1);
    EXPECT_EQ(history(), Json({{"/elsewhere/gone.png", {"/bases/old.jpg"}}, {a, {m1, m2}}}));
}

// The only frame is upright and the artwork lies flat, so nothing is placed. A history file is
// still written, holding an empty object.
TEST_F(FolderJobTest, EmptyHistoryWhenNothingFits) {
    const std::string a = art("a.png", 60, 40, 200);
    const RunTotals result = run({grey_base("tall.jpg", "[[10, 10, 20, 60]]", 180)}, {a}, 5);
    EXPECT_EQ(result.mockups_created, 0);
    EXPECT_EQ(result.images_pasted, 0);
    EXPECT_EQ(history_text(), "{}");
    EXPECT_EQ(output_count(), 0u);
}

// A limit of 0 or below acts like 1: both artworks get their nearest mockup, m1, and m2 stays
// unused.
TEST_F(FolderJobTest, LimitBelowOneAllowsOnePlacement) {
    const std::string a = art("a.png", 60, 40, 200);
    const std::string b = art("b.png", 60, 40, 200);
    const std::vector<std::string> mockups = {grey_base("m1.jpg", kWide, 180),
                                              grey_base("m2.jpg", kWide, 170)};
    for (const int limit : {0, -3}) {
        // Without this the second round would find m1 in the history and place m2 instead.
        fs::remove(history_path());
        const RunTotals result = run(mockups, {a, b}, limit);
        EXPECT_EQ(result.mockups_created, 2) << limit;
        EXPECT_EQ(history(), Json({{a, {mockups[0]}}, {b, {mockups[0]}}})) << limit;
    }
}

// An unusable history ends the job, untouched.
TEST_F(FolderJobTest, UnusableHistoryIsUntouched) {
    const std::string a = art("a.png", 60, 40, 200);
    const std::string m1 = grey_base("m1.jpg", kWide, 180);
    // The first text is cut off and does not parse; the others parse but have the wrong shape.
    // Each round writes over the one before.
    for (const char* text : {"{\"a\": [", "[\"x\"]", R"({"a": "m"})", R"({"a": [1]})"}) {
        test::write_text(history_path(), text);
        RecordingLog log;
        const RunTotals totals = run_folder({m1}, {a}, 5, 1.5, log);
        // The error is reported through the totals, with the folder's path in it, and nothing goes
        // to the log.
        EXPECT_EQ(log.text(), "") << text;
        ASSERT_EQ(totals.failures.size(), 1u) << text;
        EXPECT_EQ(totals.failures[0].folder, dir.path() + "/art");
        EXPECT_NE(totals.failures[0].error.find(dir.path() + "/art"), std::string::npos)
            << totals.failures[0].error;
        // The file must keep its exact text, so that a history someone could still repair is not
        // replaced by a new one.
        EXPECT_EQ(history_text(), text);
        EXPECT_EQ(output_count(), 0u);
    }
}

// Unreadable artworks and bases are passed over.
TEST_F(FolderJobTest, UnreadablePicturesPassedOver) {
    const std::string broken_art = dir.file("art/broken.png");
    test::write_text(broken_art, "not an image");
    const std::string a = art("a.png", 60, 40, 200);
    const std::string b = art("b.png", 60, 40, 190);
    const std::string broken_base = dir.file("bases/broken.jpg");
    test::write_text(broken_base, "not an image");
    // The sidecar is sound and only the picture is broken. Its grey of 195 is nearest to both
    // artworks, so each would try this base first and has to go on to the next.
    test::write_text(sidecar_path(broken_base),
                     R"({"contours": [[10, 10, 60, 40]], "colors": [[195, 195, 195]]})");
    const std::string one = grey_base("one.jpg", kWide, 180);
    const std::string two = grey_base("two.jpg", kTwoWide, 170);
    const std::string bad_sidecar = dir.file("bases/bad_sidecar.jpg");
    // The other way round: the picture is readable, but its one frame has three numbers.
    test::save_image(bad_sidecar, test::flat_image(200, 100, 255, 255, 255));
    test::write_text(sidecar_path(bad_sidecar),
                     R"({"contours": [[10, 10, 60]], "colors": [[1, 2, 3]]})");

    const RunTotals result = run({broken_base, bad_sidecar, one, two}, {broken_art, a, b}, 5);

    // a: one, then two with b; b: one (two is already in its history).
    EXPECT_EQ(result.mockups_created, 3);
    // One picture on one.jpg for a, two on two.jpg for a and b, one on one.jpg for b.
    EXPECT_EQ(result.images_pasted, 4);
    EXPECT_EQ(history(), Json({{a, {one, two}}, {b, {two, one}}}));
    EXPECT_EQ(count_of(out, "Cannot read the colors of " + broken_art), 1u);
    // Two artworks rank this base first, yet the failure is logged once for the run.
    EXPECT_EQ(count_of(out, "Cannot decode the base mockup " + broken_base), 1u);
    EXPECT_EQ(count_of(out, bad_sidecar), 1u);  // read once per run
    // An artwork without colours still has its processing line, even though it ends up on nothing.
    EXPECT_EQ(count_of(out, "Processing image " + broken_art + "\n"), 1u);
}

TEST_F(FolderJobTest, FoldersRunSideBySide) {
    const std::vector<std::string> mockups = {grey_base("two.jpg", kTwoWide, 180),
                                              grey_base("one.jpg", kWide, 170)};
    std::vector<std::vector<std::string>> folders;
    for (const char* folder : {"left", "right", "middle"}) {
        std::vector<std::string> images;
        // All artworks look the same, so ties are settled by scan order and the outcome is the
        // same for each folder.
        for (const char* name : {"a.png", "b.png", "c.png"}) {
            const std::string path = dir.file(std::string(folder) + "/" + name);
            test::save_image(path, test::flat_image(60, 40, 200, 200, 200));
            images.push_back(path);
        }
        folders.push_back(images);
    }

    // Sized before the threads start: each thread writes its own element and the vector does not
    // move meanwhile.
    std::vector<RunTotals> results(folders.size());
    RecordingLog log;
    {
        // The jthreads join when this block closes, so the results are read only after all the
        // runs have ended.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            // `i` is captured by value because the loop goes on changing it while the thread runs.
            // The mockups and the log are shared by reference between the three runs.
            threads.emplace_back(
                [&, i] { results[i] = run_folder(mockups, folders[i], 5, 1.5, log); });
        }
    }

    for (std::size_t i = 0; i < folders.size(); ++i) {
        const std::vector<std::string>& f = folders[i];
        // a: two (with b), then one; b: one; c: one (a and b have been on two).
        EXPECT_EQ(results[i].mockups_created, 4);
        // The mockup with two frames counts twice: 2 + 1 + 1 + 1.
        EXPECT_EQ(results[i].images_pasted, 5);
        // b stands first because it was recorded as a's companion on two.jpg before a itself; c
        // comes last, with one.jpg alone.
        EXPECT_EQ(parse_json(test::read_text(folder_part(f[0]) + "/images_on_mockups.json")),
                  Json({{f[1], {mockups[0], mockups[1]}},
                        {f[0], {mockups[0], mockups[1]}},
                        {f[2], {mockups[1]}}}));
    }
}

}  // namespace
}  // namespace ostrelle
