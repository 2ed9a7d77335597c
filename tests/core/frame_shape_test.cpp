#include "core/frame_shape.h"

#include <gtest/gtest.h>

#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/preparation.h"
#include "core/settings.h"
#include "core/sidecar.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const cv::Scalar kWall(100, 110, 120);  // blue, green, red
const cv::Scalar kMarker(201, 174, 254);

// A frame on a wall that recedes to the right: upright sides, the far one shorter.
const std::vector<cv::Point> kQuad = {{40, 30}, {150, 45}, {150, 115}, {40, 130}};
const Frame kQuadFrame{40, 30, 111, 101};

cv::Mat wall(int width = 200, int height = 150) { return cv::Mat(height, width, CV_8UC3, kWall); }

void paint_quad(cv::Mat& image) { cv::fillConvexPoly(image, kQuad, kMarker, cv::LINE_8); }

void paint_oval(cv::Mat& image, cv::Point centre, cv::Size axes) {
    cv::ellipse(image, centre, axes, 0, 0, 360, kMarker, cv::FILLED, cv::LINE_8);
}

// The marker pixels of a painted image.
cv::Mat marker_mask(const cv::Mat& image) {
    cv::Mat mask;
    cv::inRange(image, kMarker, kMarker, mask);
    return mask;
}

class ShapePreparationTest : public testing::Test {
protected:
    std::string prepare(const std::string& name, const cv::Mat& image) {
        const std::string path = dir_.file(name);
        test::save_image(path, image);
        CaptureStdout();
        prepare_new_mockups({path}, config_);
        GetCapturedStdout();
        return path;
    }

    test::TempDir dir_;
    Json config_ = default_config(dir_.path());
};

struct PaintedCase {
    const char* name;
    std::function<void(cv::Mat&)> paint;
    ShapeKind kind;
    Frame frame;
};

class PaintedShapeTest : public ShapePreparationTest,
                         public testing::WithParamInterface<PaintedCase> {};

TEST_P(PaintedShapeTest, RecordsTheShapeAndWhitensOnlyWhatIsPainted) {
    const PaintedCase& c = GetParam();
    cv::Mat original = wall();
    c.paint(original);
    const std::string path = prepare("room.png", original);

    const SidecarData sidecar = read_sidecar(path);
    ASSERT_EQ(sidecar.state, SidecarState::usable);
    ASSERT_EQ(sidecar.frames, std::vector<Frame>{c.frame});
    ASSERT_EQ(sidecar.shapes.size(), 1u);
    const FrameShape& shape = sidecar.shapes[0];
    EXPECT_EQ(shape.kind, c.kind);
    EXPECT_EQ(sidecar.object.contains("corners"), c.kind != ShapeKind::rectangle);
    EXPECT_EQ(sidecar.object.contains("outlines"), c.kind == ShapeKind::outline);
    if (c.kind == ShapeKind::quadrilateral) {
        ASSERT_EQ(shape.points.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_LE(cv::norm(shape.points[i] - kQuad[i]), 1.0) << i << ": " << shape.points[i];
        }
    }

    // A rectangle is whitened as it always was: (w + 1) x (h + 1). Any other
    // shape where it is painted and one pixel around, and nowhere else.
    cv::Mat expected = original.clone();
    if (c.kind == ShapeKind::rectangle) {
        const Frame& f = c.frame;
        expected(cv::Rect(f.x, f.y, f.w + 1, f.h + 1)).setTo(cv::Scalar::all(255));
    } else {
        cv::Mat grown;
        cv::dilate(marker_mask(original), grown, cv::Mat::ones(3, 3, CV_8U));
        expected.setTo(cv::Scalar::all(255), grown);
    }
    EXPECT_EQ(cv::norm(cv::imread(path), expected, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PaintedShapeTest,
    testing::Values(
        PaintedCase{"quadrilateral", paint_quad, ShapeKind::quadrilateral, kQuadFrame},
        PaintedCase{"oval",
                    [](cv::Mat& image) {
                        paint_oval(image, {100, 75}, {60, 45});
                    },
                    ShapeKind::outline, Frame{40, 30, 121, 91}},
        // A brush that rounded the corners still paints nearly all of the rectangle.
        PaintedCase{"rounded_corners",
                    [](cv::Mat& image) {
                        test::paint_marker(image, {30, 30, 120, 80});
                        for (const cv::Point corner : {cv::Point(30, 30), cv::Point(148, 30),
                                                       cv::Point(30, 108), cv::Point(148, 108)}) {
                            image(cv::Rect(corner, cv::Size(2, 2))).setTo(kWall);
                        }
                    },
                    ShapeKind::rectangle, Frame{30, 30, 120, 80}},
        // Slightly slanted top: 3 % of the rectangle unpainted, but every corner
        // within a pixel of the rectangle's.
        PaintedCase{
            "corners_a_pixel_off",
            [](cv::Mat& image) {
                const std::vector<cv::Point> slanted = {{20, 20}, {60, 21}, {60, 50}, {20, 50}};
                cv::fillConvexPoly(image, slanted, kMarker, cv::LINE_8);
                image(cv::Rect(40, 20, 21, 1)).setTo(kWall);
            },
            ShapeKind::rectangle, Frame{20, 20, 41, 31}}),
    [](const testing::TestParamInfo<PaintedCase>& info) { return std::string(info.param.name); });

TEST_F(ShapePreparationTest, ShapeKeysSurviveARewriteInTheCompactLayoutWithTheOtherKeys) {
    cv::Mat image = wall(300, 150);
    paint_quad(image);
    paint_oval(image, {240, 75}, {45, 60});
    const std::string path = dir_.file("room.png");
    test::write_text(
        sidecar_path(path),
        R"({"note": "mine", "corners": [null], "colors": [[1, 2, 3]], "contours": [[0, 0, 5, 5]], "n": 1.5})");
    prepare("room.png", image);

    const std::string text = test::read_text(sidecar_path(path));
    const Json sidecar = parse_json(text);
    EXPECT_EQ(text, to_compact_json(sidecar));
    std::vector<std::string> keys;
    for (const auto& item : sidecar.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"note", "corners", "colors", "contours", "n", "outlines"}));
    EXPECT_EQ(sidecar.at("note"), "mine");
    EXPECT_EQ(to_compact_json(sidecar.at("contours")), "[[40, 30, 111, 101], [195, 15, 91, 121]]");
    EXPECT_EQ(to_compact_json(sidecar.at("corners")),
              "[[[40, 30], [150, 45], [150, 115], [40, 130]], null]");
    EXPECT_TRUE(sidecar.at("outlines").at(0).is_null());
    // Compact: a few dozen corners, not every pixel of the edge.
    EXPECT_GE(sidecar.at("outlines").at(1).size(), 8u);
    EXPECT_LE(sidecar.at("outlines").at(1).size(), 80u);

    // Prepared again with rectangles alone, the sidecar is as it always was.
    cv::Mat plain = wall(300, 150);
    test::paint_marker(plain, {20, 30, 60, 40});
    prepare("room.png", plain);
    const Json again = parse_json(test::read_text(sidecar_path(path)));
    keys.clear();
    for (const auto& item : again.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"note", "colors", "contours", "n"}));
}

TEST(ShapeSidecar, ShapesThatDoNotFitTheirFrameFallBackToTheRectangle) {
    struct Case {
        const char* keys;
        ShapeKind kind;
    };
    const std::vector<Case> cases = {
        {"", ShapeKind::rectangle},
        {R"(, "corners": [null])", ShapeKind::rectangle},
        {R"(, "corners": [[[10, 10], [59, 15], [59, 45], [10, 49]]])", ShapeKind::quadrilateral},
        {R"(, "corners": [null], "outlines": [[[10, 30], [35, 10], [59, 30], [35, 49]]])",
         ShapeKind::outline},
        // Not one item per frame, a corner far outside the frame, corners that
        // cross, too few points, not a list of points.
        {R"(, "corners": [[[10, 10], [59, 15], [59, 45], [10, 49]], null])", ShapeKind::rectangle},
        {R"(, "corners": [[[10, 10], [159, 15], [59, 45], [10, 49]]])", ShapeKind::rectangle},
        {R"(, "corners": [[[10, 10], [59, 45], [59, 15], [10, 49]]])", ShapeKind::rectangle},
        {R"(, "outlines": [[[10, 30], [35, 10]]])", ShapeKind::rectangle},
        {R"(, "outlines": "oval")", ShapeKind::rectangle},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        test::write_text(
            dir.file("room.json"),
            std::string(R"({"contours": [[10, 10, 50, 40]], "colors": [])") + c.keys + "}");
        const SidecarData sidecar = read_sidecar(dir.file("room.png"));
        ASSERT_EQ(sidecar.state, SidecarState::usable);
        ASSERT_EQ(sidecar.shapes.size(), 1u);
        EXPECT_EQ(sidecar.shapes[0].kind, c.kind);
    }
}

}  // namespace
}  // namespace ostrelle
