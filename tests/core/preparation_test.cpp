#include "core/library/preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/io/file_io.h"
#include "core/io/image_io.h"
#include "core/library/library_scan.h"
#include "core/library/originals.h"
#include "core/library/palette.h"
#include "core/library/sidecar.h"
#include "core/plan/color_similarity.h"
#include "core/run/settings.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

constexpr int kWidth = 200;
constexpr int kHeight = 150;  // 30000 pixels: the default threshold 0.02 is 600 of them

cv::Mat background() { return test::flat_image(kWidth, kHeight, 120, 110, 100); }

std::vector<std::string> sorted_paths(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

// What the frame pass should leave: the original with every frame's
// (w + 1) x (h + 1) area white, cut at the border.
cv::Mat whitened(const cv::Mat& original, const std::vector<Frame>& frames) {
    cv::Mat expected = original.clone();
    for (const Frame& f : frames) {
        const cv::Rect area =
            cv::Rect(f.x, f.y, f.w + 1, f.h + 1) & cv::Rect(0, 0, kWidth, kHeight);
        expected(area).setTo(cv::Scalar(255, 255, 255));
    }
    return expected;
}

class PreparationTest : public testing::Test {
protected:
    // Prepares the images and keeps the lines.
    void prepare(const std::vector<std::string>& paths) {
        prepare_new_mockups(paths, options_, log_);
        output_ = log_.text();
    }

    Json sidecar_of(const std::string& image) {
        return parse_json(test::read_text(sidecar_path(image)));
    }

    test::TempDir dir_;
    PreparationOptions options_;
    RecordingLog log_;
    std::string output_;
};

struct FrameCase {
    const char* name;
    std::vector<cv::Rect> painted;
    std::vector<cv::Rect> unpainted;  // spots left in the background colour afterwards
    std::vector<Frame> expected;
};

// A case shows by its name in test lists and failures.
void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class FrameDetection : public PreparationTest, public testing::WithParamInterface<FrameCase> {};

// Finds, records and whitens the frames.
TEST_P(FrameDetection, Found) {
    const FrameCase& c = GetParam();
    cv::Mat original = background();
    for (const cv::Rect& area : c.painted) test::paint_marker(original, area);
    for (const cv::Rect& spot : c.unpainted) original(spot).setTo(cv::Scalar(100, 110, 120));
    const std::string path = dir_.file("room.png");
    test::save_image(path, original);

    prepare({path});

    const Json sidecar = sidecar_of(path);
    EXPECT_EQ(frames_from_json(sidecar.at("contours")), c.expected);
    // The room's colours, without its paint (all paint: the picture's own).
    cv::Mat rgba;
    cv::cvtColor(original, rgba, cv::COLOR_BGR2RGBA);
    cv::Mat paint = cv::Mat::zeros(original.size(), CV_8U);
    for (const cv::Rect& area : c.painted) paint(area).setTo(255);
    EXPECT_EQ(palette_from_json(sidecar.at("colors")), extract_palette(rgba, 2, 1, paint));

    const cv::Mat rewritten = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(rewritten.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(rewritten, whitened(original, c.expected), cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameDetection,
    testing::Values(
        FrameCase{"one", {{20, 30, 60, 40}}, {}, {{20, 30, 60, 40}}},
        FrameCase{"two",
                  {{120, 20, 40, 30}, {10, 60, 80, 60}},
                  {},
                  {{10, 60, 80, 60}, {120, 20, 40, 30}}},
        // Neither the order found nor its reverse is the order by area.
        FrameCase{"three",
                  {{10, 5, 50, 30}, {70, 45, 100, 60}, {10, 115, 30, 25}},
                  {},
                  {{70, 45, 100, 60}, {10, 5, 50, 30}, {10, 115, 30, 25}}},
        FrameCase{"spot_left_inside", {{20, 20, 100, 80}}, {{50, 50, 10, 10}}, {{20, 20, 100, 80}}},
        FrameCase{"too_small", {{10, 10, 20, 20}}, {}, {}},
        // 30 x 20 is exactly the threshold's share, 31 x 20 just above it.
        FrameCase{
            "around_threshold", {{10, 10, 30, 20}, {100, 100, 31, 20}}, {}, {{100, 100, 31, 20}}},
        FrameCase{"at_the_border", {{150, 110, 50, 40}}, {}, {{150, 110, 50, 40}}},
        FrameCase{"whole_image", {{0, 0, kWidth, kHeight}}, {}, {{0, 0, kWidth, kHeight}}},
        FrameCase{"nothing_painted", {}, {}, {}}));

// A new sidecar, in the compact layout, with the palette of the picture before whitening.
TEST_F(PreparationTest, NewSidecarIsCompact) {
    cv::Mat image = background();
    test::paint_marker(image, {20, 30, 60, 40});
    const std::string path = dir_.file("bases/room.png");
    test::save_image(path, image);

    prepare({path});

    EXPECT_EQ(test::read_text(dir_.file("bases/room.json")),
              R"({"contours": [[20, 30, 60, 40]], "colors": [[120, 110, 100]]})");
    EXPECT_NE(output_.find("Contours found in " + path + ": [[[20, 30], "), std::string::npos)
        << output_;
    // What was found is a diagnostic, for those who ask for every line.
    ASSERT_EQ(log_.lines().size(), 1u) << output_;
    EXPECT_EQ(log_.lines()[0].kind, LineKind::diagnostic);
}

// An existing sidecar keeps its other keys, in their order.
TEST_F(PreparationTest, SidecarKeepsOtherKeysInOrder) {
    cv::Mat image = background();
    test::paint_marker(image, {20, 30, 60, 40});
    const std::string path = dir_.file("room.png");
    test::save_image(path, image);
    test::write_text(
        dir_.file("room.json"),
        R"({"note": "mine", "colors": [[1, 2, 3]], "contours": [[0, 0, 5, 5]], "n": 1.5})");
    options_.color_count = 1;

    prepare({path});

    EXPECT_EQ(
        test::read_text(dir_.file("room.json")),
        R"({"note": "mine", "colors": [[120, 110, 100]], "contours": [[20, 30, 60, 40]], "n": 1.5})");
}

// Pictures that differ only in their extension keep their frames apart,
// through preparation, the quarantine and the reading of a run, whichever
// comes first; one line names them.
TEST_F(PreparationTest, PicturesOfOneStemKeepTheirOwnFrames) {
    cv::Mat painted = background();
    test::paint_marker(painted, {20, 30, 60, 40});
    cv::Mat other = test::flat_image(kWidth, kHeight, 10, 80, 30);
    test::paint_marker(other, {100, 60, 80, 70});
    for (const bool png_last : {false, true}) {
        for (const bool jpg_painted : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "png last " << png_last << ", jpg painted " << jpg_painted);
            test::TempDir dir;
            const std::string png = dir.file("living.png");
            const std::string jpg = dir.file("living.jpg");
            test::save_image(png, painted);
            test::save_image(jpg,
                             jpg_painted ? other : test::flat_image(kWidth, kHeight, 10, 80, 30));
            RecordingLog log;
            prepare_new_mockups(
                png_last ? std::vector<std::string>{jpg, png} : std::vector<std::string>{png, jpg},
                options_, log);

            EXPECT_FALSE(entry_exists(dir.file("living.json")));
            EXPECT_EQ(test::read_text(dir.file("living.png.json")),
                      R"({"contours": [[20, 30, 60, 40]], "colors": [[120, 110, 100]]})");
            const std::string shared_line =
                (png_last ? jpg + " and " + png : png + " and " + jpg) +
                " share a name; each keeps its frames in a json file of its own: " +
                (png_last ? jpg + ".json and " + png + ".json"
                          : png + ".json and " + jpg + ".json");
            const std::vector<Line> lines = log.lines();
            EXPECT_EQ(
                std::count(lines.begin(), lines.end(), Line{LineKind::warning, {}, shared_line}), 1)
                << log.text();

            const ScanResult scan = scan_folder(dir.path(), true, log);
            quarantine_mockups(scan.no_frame_mockups, log);
            const std::optional<MockupColors> png_frames = read_mockup_colors(png, log);
            ASSERT_TRUE(png_frames);
            EXPECT_EQ(png_frames->frames, (std::vector<Frame>{{20, 30, 60, 40}}));
            if (jpg_painted) {
                EXPECT_EQ(sorted_paths(scan.chosen), sorted_paths({png, jpg}));
                const std::optional<MockupColors> jpg_frames = read_mockup_colors(jpg, log);
                ASSERT_TRUE(jpg_frames);
                ASSERT_EQ(jpg_frames->frames.size(), 1u);
                EXPECT_NEAR(jpg_frames->frames[0].x, 100, 2);
                EXPECT_NEAR(jpg_frames->frames[0].w, 80, 2);
            } else {
                // The picture without frames goes, and its sidecar with it; the other's stays.
                EXPECT_EQ(scan.chosen, std::vector<std::string>{png});
                EXPECT_TRUE(entry_exists(dir.file("frame_not_found/living.jpg")));
                EXPECT_FALSE(entry_exists(dir.file("living.jpg.json")));
                EXPECT_TRUE(entry_exists(dir.file("living.png.json")));
                // Alone with its stem now, the picture keeps the sidecar it was prepared with.
                EXPECT_EQ(scan_folder(dir.path(), true, log).chosen, std::vector<std::string>{png});
            }
        }
    }
}

// Grey and transparent images are rewritten in colour.
TEST_F(PreparationTest, GreyAndTransparentInColour) {
    const std::string grey = dir_.file("grey.png");
    test::save_image(grey, cv::Mat(60, 80, CV_8UC1, cv::Scalar(90)));

    // A transparent border around an opaque photograph with one painted frame.
    cv::Mat bgra(60, 80, CV_8UC4, cv::Scalar(0, 0, 255, 0));
    bgra(cv::Rect(10, 10, 60, 40)).setTo(cv::Scalar(100, 110, 120, 255));
    bgra(cv::Rect(20, 20, 30, 20)).setTo(cv::Scalar(201, 174, 254, 255));
    const std::string cutout = dir_.file("cutout.png");
    test::save_image(cutout, bgra);

    prepare({grey, cutout});

    for (const std::string& path : {grey, cutout}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(cv::imread(path, cv::IMREAD_UNCHANGED).type(), CV_8UC3);
    }
    EXPECT_EQ(test::read_text(dir_.file("grey.json")),
              R"({"contours": [], "colors": [[90, 90, 90]]})");
    // The transparent red takes no part in the palette.
    EXPECT_EQ(test::read_text(dir_.file("cutout.json")),
              R"({"contours": [[20, 20, 30, 20]], "colors": [[120, 110, 100]]})");
}

TEST_F(PreparationTest, JpegReencodedWithoutFrames) {
    const std::string path = dir_.file("plain.jpg");
    // Saved at another quality than the encoder's default, so a rewrite shows.
    ASSERT_TRUE(cv::imwrite(path, background(), {cv::IMWRITE_JPEG_QUALITY, 60}));
    const std::string before = test::read_text(path);

    prepare({path});

    EXPECT_NE(test::read_text(path), before);
    EXPECT_EQ(cv::imread(path).size(), cv::Size(kWidth, kHeight));
    EXPECT_EQ(sidecar_of(path)["contours"], Json::array());
}

// The room's colours leave its paint out, however much of it there is.
TEST_F(PreparationTest, PaletteWithoutThePaint) {
    cv::Mat room = background();
    room.rowRange(110, kHeight).setTo(cv::Scalar(40, 70, 110));  // a floor
    test::paint_marker(room, {30, 15, 140, 90});                 // 42 % of the picture
    const std::string path = dir_.file("room.jpg");
    ASSERT_TRUE(cv::imwrite(path, room, {cv::IMWRITE_JPEG_QUALITY, 92}));
    options_.color_count = 4;

    prepare({path});

    const Json sidecar = sidecar_of(path);
    ASSERT_EQ(sidecar["contours"].size(), 1u) << output_;
    const std::optional<Palette> palette = palette_from_json(sidecar["colors"]);
    ASSERT_TRUE(palette.has_value());
    ASSERT_FALSE(palette->empty());
    for (const Rgb& colour : *palette) {
        const int apart = std::max(
            {std::abs(colour[0] - 254), std::abs(colour[1] - 174), std::abs(colour[2] - 201)});
        EXPECT_GT(apart, 40) << colour[0] << ", " << colour[1] << ", " << colour[2];
    }
}

struct FailureCase {
    const char* name;
    std::string image;                   // content of bad.png; empty: a painted picture
    std::optional<std::string> sidecar;  // content of bad.json
    std::string reason = {};             // what its line says, when it says something particular
};

// A case shows by its name in test lists and failures.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class Unpreparable : public PreparationTest, public testing::WithParamInterface<FailureCase> {};

// Reports the image once, leaves it as it was, and goes on.
TEST_P(Unpreparable, Skipped) {
    const FailureCase& c = GetParam();
    cv::Mat painted = background();
    test::paint_marker(painted, {20, 30, 60, 40});
    const std::string first = dir_.file("a.png");
    const std::string bad = dir_.file("bad.png");
    const std::string last = dir_.file("c.png");
    test::save_image(first, painted);
    test::save_image(last, painted);
    if (c.image.empty()) {
        test::save_image(bad, painted);
    } else {
        test::write_text(bad, c.image);
    }
    if (c.sidecar) test::write_text(dir_.file("bad.json"), *c.sidecar);
    const std::string image_before = test::read_text(bad);

    std::vector<std::pair<std::size_t, std::size_t>> progress;
    prepare_new_mockups(
        {first, bad, last}, options_, log_,
        [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
    const std::string output = log_.text();

    // The lines come image by image.
    const std::size_t first_line = output.find("Contours found in " + first + ": ");
    const std::size_t bad_line = output.find("Could not prepare " + bad + ": ");
    const std::size_t last_line = output.find("Contours found in " + last + ": ");
    ASSERT_NE(bad_line, std::string::npos) << output;
    EXPECT_LT(first_line, bad_line) << output;
    EXPECT_LT(bad_line, last_line) << output;
    EXPECT_EQ(output.find(bad, output.find('\n', bad_line)), std::string::npos) << output;
    EXPECT_NE(output.find(c.reason, bad_line), std::string::npos) << output;
    for (const Line& line : log_.lines()) {
        if (line.text.starts_with("Could not prepare ")) {
            EXPECT_EQ(line.kind, LineKind::warning);
        }
    }

    EXPECT_EQ(test::read_text(bad), image_before);
    if (c.sidecar) {
        EXPECT_EQ(test::read_text(dir_.file("bad.json")), *c.sidecar);
    } else {
        EXPECT_FALSE(entry_exists(dir_.file("bad.json")));
    }
    for (const std::string& good : {first, last}) {
        SCOPED_TRACE(good);
        const Json sidecar = sidecar_of(good);
        EXPECT_EQ(sidecar["colors"].size(), 1u);  // the wall's, without the paint
        EXPECT_EQ(sidecar["contours"].size(), 1u);
    }
    EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

INSTANTIATE_TEST_SUITE_P(Image, Unpreparable,
                         testing::Values(FailureCase{"undecodable", "not a picture", std::nullopt,
                                                     "the file is not a JPEG, PNG, WebP, HEIC or "
                                                     "AVIF picture"},
                                         FailureCase{"oversized", test::jpeg_claiming(20000, 20000),
                                                     std::nullopt, "20000 x 20000 pixels, more"},
                                         FailureCase{"cut_off_jpeg", "\xFF\xD8\xFF\xE0",
                                                     std::nullopt, "cut off"}));
INSTANTIATE_TEST_SUITE_P(Sidecar, Unpreparable,
                         testing::Values(FailureCase{"not_json", "", "{\"contours\": ["},
                                         FailureCase{"not_an_object", "", "[1, 2]"},
                                         FailureCase{"no_colors", "", R"({"contours": []})"},
                                         FailureCase{"no_contours", "", R"({"colors": []})"}));

// A failed rewrite keeps the complete sidecar.
TEST_F(PreparationTest, FailedRewriteKeepsSidecar) {
    cv::Mat painted = background();
    test::paint_marker(painted, {20, 30, 60, 40});
    const std::string path = dir_.file("room.png");
    test::save_image(path, painted);

    // A folder that takes the photograph's place makes its rewrite fail.
    prepare_new_mockups({path}, options_, log_, {}, [&](const std::string&, PreparationStep step) {
        if (step != PreparationStep::sidecar_written) return;
        std::filesystem::remove(path);
        test::write_text(path + "/in_the_way", "x");
    });
    const std::string output = log_.text();

    EXPECT_NE(output.find("Could not prepare " + path +
                          ": its frames are recorded, but the picture could not be rewritten ("),
              std::string::npos)
        << output;
    EXPECT_EQ(test::read_text(dir_.file("room.json")),
              R"({"contours": [[20, 30, 60, 40]], "colors": [[120, 110, 100]]})");
}

struct UndoCase {
    const char* name;
    const char* file;
    bool painted;  // without paint, the quarantine moves the picture apart
};

void PrintTo(const UndoCase& c, std::ostream* out) { *out << c.name; }

class Undo : public PreparationTest, public testing::WithParamInterface<UndoCase> {};

// The original is kept before anything is written; undone, the picture is
// that photograph again, byte for byte, in its place and without sidecar,
// and the next scan offers it for preparation.
TEST_P(Undo, PutsTheOriginalBack) {
    const UndoCase& c = GetParam();
    cv::Mat image = background();
    if (c.painted) test::paint_marker(image, {20, 30, 60, 40});
    const std::string path = dir_.file(std::string("bases/") + c.file);
    const std::string kept = dir_.file(std::string("bases/.ostrelle-originals/") + c.file);
    test::save_image(path, image);
    const std::string original = test::read_text(path);

    prepare({path});
    EXPECT_EQ(test::read_text(kept), original);
    EXPECT_EQ(find_originals(dir_.path()).bytes, original.size());
    ScanResult scan = scan_folder(dir_.file("bases"), true, log_);
    std::string given = path;
    if (c.painted) {
        EXPECT_NE(test::read_text(path), original);
        EXPECT_EQ(scan.chosen, std::vector<std::string>{path});
    } else {
        quarantine_mockups(scan.no_frame_mockups, log_);
        given = dir_.file(std::string("bases/frame_not_found/") + c.file);
        ASSERT_TRUE(entry_exists(given));
    }

    EXPECT_EQ(undo_preparation(given), path);

    EXPECT_EQ(test::read_text(path), original);
    EXPECT_FALSE(entry_exists(sidecar_path(path)));
    EXPECT_FALSE(entry_exists(kept));
    EXPECT_FALSE(entry_exists(dir_.file(std::string("bases/frame_not_found/") + c.file)));
    scan = scan_folder(dir_.file("bases"), true, log_);
    EXPECT_EQ(scan.no_json_mockups, std::vector<std::string>{path});
    EXPECT_TRUE(scan.chosen.empty());
    // Nothing more to undo.
    EXPECT_THROW(undo_preparation(path), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Pictures, Undo,
                         testing::Values(UndoCase{"jpeg", "room.jpg", true},
                                         UndoCase{"png", "room.png", true},
                                         UndoCase{"jpeg_without_frames", "bare.jpg", false},
                                         UndoCase{"png_without_frames", "bare.png", false}));

// A picture prepared again (painted over after its sidecar was deleted) keeps
// its newest original in place and the older one apart, never overwritten;
// undone, it is the picture as the second preparation found it. Its
// neighbour of the same stem keeps its sidecar.
TEST_F(PreparationTest, PreparedAgainKeepsEveryOriginal) {
    cv::Mat first = background();
    test::paint_marker(first, {20, 30, 60, 40});
    const std::string path = dir_.file("living.png");
    const std::string neighbour = dir_.file("living.jpg");
    test::save_image(path, first);
    test::save_image(neighbour, first);
    const std::string first_bytes = test::read_text(path);
    prepare({path, neighbour});
    const std::string neighbour_sidecar = test::read_text(dir_.file("living.jpg.json"));

    std::filesystem::remove(dir_.file("living.png.json"));
    cv::Mat second = cv::imread(path);
    test::paint_marker(second, {100, 60, 80, 70});
    test::save_image(path, second);
    const std::string second_bytes = test::read_text(path);
    prepare({path});

    EXPECT_EQ(test::read_text(dir_.file(".ostrelle-originals/living.png")), second_bytes);
    EXPECT_EQ(test::read_text(dir_.file(".ostrelle-originals/earlier/living (1).png")),
              first_bytes);
    EXPECT_FALSE(entry_exists(dir_.file(".ostrelle-originals/earlier/living (2).png")));
    const OriginalsUse use = find_originals(dir_.path());
    ASSERT_EQ(use.originals.size(), 2u);
    EXPECT_EQ(use.files, 3u);
    EXPECT_EQ(use.originals[1].picture, path);
    EXPECT_EQ(use.originals[1].state, KeptOriginal::Picture::prepared);

    EXPECT_EQ(undo_preparation(path), path);
    EXPECT_EQ(test::read_text(path), second_bytes);
    EXPECT_FALSE(entry_exists(dir_.file("living.png.json")));
    EXPECT_EQ(test::read_text(dir_.file("living.jpg.json")), neighbour_sidecar);

    const ForgottenOriginals forgotten = forget_originals(dir_.path());
    EXPECT_EQ(forgotten.files, 2u);
    EXPECT_EQ(forgotten.bytes, use.bytes - second_bytes.size());
    EXPECT_FALSE(entry_exists(dir_.file(".ostrelle-originals")));
    EXPECT_EQ(find_originals(dir_.path()).files, 0u);
}

// Stands for the program being killed: no std::exception, so nothing catches it.
struct Killed {};

using Files = std::map<std::string, std::string>;

// Every file below `folder` by its relative path, with its bytes.
Files files_below(const std::string& folder) {
    Files files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        files[std::filesystem::relative(entry.path(), folder).string()] =
            test::read_text(entry.path().string());
    }
    return files;
}

// Two painted photographs and one without frames, which is rewritten all the same.
std::vector<std::string> draw_library(const test::TempDir& dir) {
    cv::Mat two = background();
    test::paint_marker(two, {10, 10, 60, 40});
    test::paint_marker(two, {100, 60, 80, 70});
    cv::Mat one = test::flat_image(kWidth, kHeight, 40, 90, 60);
    test::paint_marker(one, {50, 40, 70, 50});
    const std::vector<std::string> paths{dir.file("bases/two.png"), dir.file("bases/one.jpg"),
                                         dir.file("bases/plain.jpg")};
    test::save_image(paths[0], two);
    test::save_image(paths[1], one);
    test::save_image(paths[2], test::flat_image(kWidth, kHeight, 200, 30, 30));
    return paths;
}

// Killed at any step, preparation never whitens a picture whose frames are not recorded, and
// the next start finishes the work.
TEST(InterruptedPreparation, NextStartFinishes) {
    RecordingLog log;
    test::TempDir reference_dir;
    const std::vector<std::string> reference_paths = draw_library(reference_dir);
    std::size_t steps = 0;
    prepare_new_mockups(reference_paths, PreparationOptions{}, log, {},
                        [&](const std::string&, PreparationStep) { ++steps; });
    const Files prepared = files_below(reference_dir.path());
    ASSERT_EQ(steps, 5 * reference_paths.size());

    for (std::size_t kill_at = 0; kill_at < steps; ++kill_at) {
        SCOPED_TRACE(kill_at);
        test::TempDir dir;
        const std::vector<std::string> paths = draw_library(dir);
        const Files painted = files_below(dir.path());
        const PreparationOptions options;
        std::size_t step_count = 0;
        std::string killed_image;
        PreparationStep killed_step{};
        EXPECT_THROW(prepare_new_mockups(paths, options, log, {},
                                         [&](const std::string& image, PreparationStep step) {
                                             if (step_count++ < kill_at) return;
                                             killed_image = image;
                                             killed_step = step;
                                             throw Killed{};
                                         }),
                     Killed);

        // Each photograph is untouched without sidecar, or has its complete
        // sidecar and is still painted or already whitened.
        const Files after_kill = files_below(dir.path());
        for (const std::string image : {"bases/two.png", "bases/one.jpg", "bases/plain.jpg"}) {
            SCOPED_TRACE(image);
            const std::string sidecar = sidecar_path(image);
            // Nothing is written before the original is kept.
            const std::string kept =
                "bases/.ostrelle-originals/" + std::filesystem::path(image).filename().string();
            if (after_kill.count(kept) == 0) {
                EXPECT_EQ(after_kill.count(sidecar), 0u);
            } else {
                EXPECT_EQ(after_kill.at(kept), painted.at(image));
            }
            if (after_kill.count(sidecar) == 0) {
                EXPECT_EQ(after_kill.at(image), painted.at(image));
            } else {
                EXPECT_EQ(after_kill.at(sidecar), prepared.at(sidecar));
                EXPECT_TRUE(after_kill.at(image) == painted.at(image) ||
                            after_kill.at(image) == prepared.at(image));
            }
        }

        // The next start offers what has no sidecar yet.
        prepare_new_mockups(scan_folder(dir.file("bases"), true, log).no_json_mockups, options,
                            log);
        Files expected = prepared;
        // Killed between its sidecar and its rewrite: usable, but still painted.
        if (killed_step == PreparationStep::sidecar_written) {
            const std::string image = std::filesystem::relative(killed_image, dir.path()).string();
            expected[image] = painted.at(image);
        }
        EXPECT_EQ(files_below(dir.path()), expected);
    }
}

}  // namespace
}  // namespace ostrelle
