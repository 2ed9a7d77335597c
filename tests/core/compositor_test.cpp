#include "core/compositor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ostrelle {
namespace {

using test::TempDir;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr unsigned char kGrey = 128;

int count_lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// A black artwork whose parts outside `kept` are grey: the cover crop must cut
// the grey away, so any grey in the base image means a wrong fit or crop.
cv::Mat marked_artwork(int width, int height, const cv::Rect& kept) {
    cv::Mat artwork(height, width, CV_8UC3, cv::Scalar::all(kGrey));
    artwork(kept).setTo(cv::Scalar::all(0));
    return artwork;
}

// The base image is white except for `placed`, which is black.
void expect_only_rect_is_black(const cv::Mat& base, const std::optional<cv::Rect>& placed) {
    cv::Mat rest = base.clone();
    if (placed) {
        double max_value = 0.0;
        cv::minMaxLoc(base(*placed).reshape(1), nullptr, &max_value);
        EXPECT_EQ(max_value, 0.0) << "artwork area is not plain black";
        rest(*placed).setTo(cv::Scalar::all(255));
    }
    double min_value = 0.0;
    cv::minMaxLoc(rest.reshape(1), &min_value);
    EXPECT_EQ(min_value, 255.0) << "pixels outside the artwork area changed";
}

// The same on the written JPEG, with room for compression: the inner corners
// of the rectangle are dark, the pixels just outside each edge are light.
void expect_written_rect(const std::string& path, const cv::Size& size,
                         const std::optional<cv::Rect>& placed) {
    const cv::Mat written = cv::imread(path, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(written.empty()) << path;
    ASSERT_EQ(written.size(), size);
    if (!placed) {
        double min_value = 0.0;
        cv::minMaxLoc(written, &min_value);
        EXPECT_GT(min_value, 200.0);
        return;
    }
    const cv::Rect r = *placed;
    const int left = r.x, top = r.y, right = r.x + r.width - 1, bottom = r.y + r.height - 1;
    for (const cv::Point corner : {cv::Point(left, top), cv::Point(right, top),
                                   cv::Point(left, bottom), cv::Point(right, bottom)}) {
        EXPECT_LT(written.at<unsigned char>(corner), 100) << corner;
    }
    const int mid_x = r.x + r.width / 2, mid_y = r.y + r.height / 2;
    const std::vector<cv::Point> outside = {
        {left - 1, mid_y}, {right + 1, mid_y}, {mid_x, top - 1}, {mid_x, bottom + 1}};
    for (const cv::Point point : outside) {
        if (point.x < 0 || point.y < 0 || point.x >= size.width || point.y >= size.height) continue;
        EXPECT_GT(written.at<unsigned char>(point), 155) << point;
    }
}

struct GeometryCase {
    const char* name;
    cv::Size base;
    Frame frame;
    cv::Size artwork;
    cv::Rect kept;                   // part of the artwork that must survive the crop
    std::optional<cv::Rect> placed;  // where it lands; nothing when the frame fails
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class CompositorGeometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(CompositorGeometry, PlacesTheArtworkExactly) {
    const GeometryCase& c = GetParam();
    TempDir dir;
    const std::string artwork_path = dir.file("art.png");
    test::save_image(artwork_path, marked_artwork(c.artwork.width, c.artwork.height, c.kept));
    cv::Mat base(c.base, CV_8UC3, cv::Scalar::all(255));
    std::vector<std::string> paste_list{artwork_path};
    JobResult result;

    CaptureStdout();
    process_and_save_mockup({c.frame}, paste_list, base, false, result);
    const std::string out = GetCapturedStdout();

    EXPECT_EQ(count_lines(out), c.placed ? 0 : 1) << out;
    EXPECT_TRUE(paste_list.empty());
    EXPECT_EQ(result.images_pasted, 1);
    EXPECT_EQ(result.mockups_created, 1);
    expect_only_rect_is_black(base, c.placed);
    expect_written_rect(dir.file("mockup_output.jpg"), c.base, c.placed);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, CompositorGeometry,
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
        GeometryCase{"AtTheCornerIsCutAtTheEdges",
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
        GeometryCase{"FrameOnePixelPastFarEdge",
                     {109, 80},
                     {20, 20, 90, 60},
                     {90, 60},
                     {0, 0, 90, 60},
                     std::nullopt}),
    [](const testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

TEST(FloorDiv, RoundsTowardsMinusInfinity) {
    EXPECT_EQ(floor_div(500 - 505, 2), -3);
    EXPECT_EQ(floor_div(300 - 303, 2), -2);
    EXPECT_EQ(floor_div(-4, 2), -2);
    EXPECT_EQ(floor_div(5, 2), 2);
    EXPECT_EQ(floor_div(0, 2), 0);
}

class Compositor : public testing::Test {
protected:
    std::string artwork(const std::string& name, int width, int height) {
        const std::string path = dir.file(name);
        test::save_image(path, test::flat_image(width, height, 0, 0, 0));
        return path;
    }
    cv::Mat white_base() const { return cv::Mat(100, 300, CV_8UC3, cv::Scalar::all(255)); }

    TempDir dir;
    JobResult result;
};

TEST_F(Compositor, FailedFramesAreSkippedAndTheMockupIsStillWritten) {
    const std::string broken = dir.file("broken.png");
    test::write_text(broken, "not an image");
    const std::string good = artwork("good.png", 60, 40);
    std::vector<std::string> paste_list{broken, good};
    cv::Mat base = white_base();

    CaptureStdout();
    process_and_save_mockup({{10, 10, 60, 40}, {100, 10, 60, 40}, {200, 10, 60, 40}}, paste_list,
                            base, false, result);
    const std::string out = GetCapturedStdout();

    // The undecodable artwork is counted, the frame without an artwork is not.
    EXPECT_EQ(result.images_pasted, 2);
    EXPECT_EQ(result.mockups_created, 1);
    EXPECT_EQ(count_lines(out), 2) << out;
    EXPECT_NE(out.find(broken), std::string::npos);
    expect_only_rect_is_black(base, cv::Rect(100, 10, 60, 40));
    EXPECT_TRUE(std::filesystem::exists(dir.file("mockup_output.jpg")));
}

TEST_F(Compositor, ConsumesOnePathPerFrameAndLaterFramesWin) {
    const std::string first = artwork("first.png", 60, 40);
    test::save_image(dir.file("second.png"), test::flat_image(60, 40, 255, 0, 0));
    std::vector<std::string> paste_list{first, dir.file("second.png"), dir.file("spare.png")};
    cv::Mat base = white_base();

    process_and_save_mockup({{10, 10, 60, 40}, {40, 20, 60, 40}}, paste_list, base, false, result);

    EXPECT_EQ(paste_list, std::vector<std::string>{dir.file("spare.png")});
    EXPECT_EQ(base.at<cv::Vec3b>(30, 50), cv::Vec3b(0, 0, 255));  // overlap: the red one
    EXPECT_EQ(base.at<cv::Vec3b>(15, 15), cv::Vec3b(0, 0, 0));
}

TEST_F(Compositor, WritesAndCountsNothingWithoutAPicture) {
    const std::string good = artwork("good.png", 60, 40);
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        cv::Mat base;
        std::size_t paths_left;
    };
    const std::vector<Case> cases = {
        {"every frame fails before its artwork", {{10, 10, 60, 0}}, white_base(), 0},
        {"no frames", {}, white_base(), 1},
        {"empty base image", {{10, 10, 60, 40}}, cv::Mat(), 1},
    };
    for (Case c : cases) {
        std::vector<std::string> paste_list{good};
        CaptureStdout();
        process_and_save_mockup(c.frames, paste_list, c.base, false, result);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(result.images_pasted, 0) << c.name;
        EXPECT_EQ(result.mockups_created, 0) << c.name;
        EXPECT_EQ(paste_list.size(), c.paths_left) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.file("mockup_output.jpg"))) << c.name;
        EXPECT_NE(out.find("No mockup written"), std::string::npos) << c.name << out;
    }
}

TEST_F(Compositor, TransparentFlagGivesTheSamePicture) {
    const std::string art = dir.file("art.png");
    cv::Mat pattern(40, 60, CV_8UC3);
    cv::randu(pattern, cv::Scalar::all(0), cv::Scalar::all(256));
    pattern(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar::all(0));  // where a mask would see black
    test::save_image(art, pattern);

    cv::Mat opaque = white_base();
    cv::Mat transparent = white_base();
    std::vector<std::string> first{art};
    std::vector<std::string> second{art};
    process_and_save_mockup({{10, 10, 60, 40}}, first, opaque, false, result);
    process_and_save_mockup({{10, 10, 60, 40}}, second, transparent, true, result);

    EXPECT_EQ(cv::norm(opaque, transparent, cv::NORM_INF), 0.0);
    EXPECT_EQ(test::read_text(dir.file("mockup_output.jpg")),
              test::read_text(dir.file("mockup_output_0.jpg")));
}

TEST(VerifyOutputPath, TakesTheFirstFreeName) {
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
        EXPECT_EQ(verify_output_path(given), dir.path() + "/" + c.expected) << c.name;
    }
}

}  // namespace
}  // namespace ostrelle
