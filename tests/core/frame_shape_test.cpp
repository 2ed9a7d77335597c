#include "core/library/frame_shape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/compose/compositor.h"
#include "core/compose/engine.h"
#include "core/io/file_io.h"
#include "core/io/image_io.h"
#include "core/io/srgb_profile.h"
#include "core/library/preparation.h"
#include "core/library/sidecar.h"
#include "core/plan/folder_plan.h"
#include "core/run/settings.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

const cv::Scalar kWall(100, 110, 120);  // blue, green, red
const cv::Scalar kMarker(201, 174, 254);

// A frame on a wall that recedes to the right: upright sides, the far one shorter.
const std::vector<cv::Point> kQuad = {{40, 30}, {150, 45}, {150, 115}, {40, 130}};
const std::vector<cv::Point2d> kQuadCorners(kQuad.begin(), kQuad.end());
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

// The shape preparation finds for the only painted area of an image.
FrameShape shape_of_painting(const cv::Mat& image) {
    std::vector<std::vector<cv::Point>> found;
    cv::findContours(marker_mask(image), found, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    EXPECT_EQ(found.size(), 1u);
    return find_frame_shape(found.at(0));
}

// Pixels farther than `margin` outside the polygon.
cv::Mat outside(const std::vector<cv::Point2d>& points, cv::Size size, double margin) {
    const std::vector<cv::Point2f> polygon(points.begin(), points.end());
    cv::Mat mask(size, CV_8U, cv::Scalar(0));
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            if (cv::pointPolygonTest(polygon, cv::Point2f(x, y), true) < -margin) {
                mask.at<unsigned char>(y, x) = 255;
            }
        }
    }
    return mask;
}

int differing_pixels(const cv::Mat& a, const cv::Mat& b, const cv::Mat& where) {
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    cv::Mat gray;
    cv::cvtColor(difference, gray, cv::COLOR_BGR2GRAY);
    gray.setTo(cv::Scalar(0), ~where);
    return cv::countNonZero(gray);
}

void expect_colour(const cv::Mat& image, cv::Point at, cv::Scalar expected) {
    const cv::Vec3b pixel = image.at<cv::Vec3b>(at);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(pixel[c], expected[c], 3) << "channel " << c << " at " << at;
    }
}

class ShapePreparation : public testing::Test {
protected:
    std::string prepare(const std::string& name, const cv::Mat& image) {
        const std::string path = dir_.file(name);
        test::save_image(path, image);
        RecordingLog log;
        prepare_new_mockups({path}, options_, log);
        return path;
    }

    test::TempDir dir_;
    PreparationOptions options_;
};

struct PaintedCase {
    const char* name;
    std::function<void(cv::Mat&)> paint;
    ShapeKind kind;
    Frame frame;
};

// A case shows by its name in test lists and failures.
void PrintTo(const PaintedCase& c, std::ostream* out) { *out << c.name; }

class PaintedShape : public ShapePreparation, public testing::WithParamInterface<PaintedCase> {};

// Records the shape and whitens only what is painted.
TEST_P(PaintedShape, Recorded) {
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
            EXPECT_LE(cv::norm(shape.points[i] - kQuadCorners[i]), 1.0)
                << i << ": " << shape.points[i];
        }
    }

    // A rectangle is whitened as it always was: (w + 1) x (h + 1). Any other
    // shape where it is painted and one pixel around, its edge softened within
    // two pixels further, and nowhere else.
    const cv::Mat rewritten = cv::imread(path);
    cv::Mat expected = original.clone();
    if (c.kind == ShapeKind::rectangle) {
        const Frame& f = c.frame;
        expected(cv::Rect(f.x, f.y, f.w + 1, f.h + 1)).setTo(cv::Scalar::all(255));
        EXPECT_EQ(cv::norm(rewritten, expected, cv::NORM_INF), 0.0);
        return;
    }
    cv::Mat grown, reach;
    cv::dilate(marker_mask(original), grown, cv::Mat::ones(3, 3, CV_8U));
    cv::dilate(marker_mask(original), reach, cv::Mat::ones(7, 7, CV_8U));
    expected.setTo(cv::Scalar::all(255), grown);
    cv::Mat inside_grown;
    rewritten.copyTo(inside_grown, grown);
    cv::Mat white_grown;
    expected.copyTo(white_grown, grown);
    EXPECT_EQ(cv::norm(inside_grown, white_grown, cv::NORM_INF), 0.0);
    EXPECT_EQ(differing_pixels(rewritten, original, ~reach), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PaintedShape,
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
            "slanted_top",
            [](cv::Mat& image) {
                const std::vector<cv::Point> slanted = {{20, 20}, {60, 21}, {60, 50}, {20, 50}};
                cv::fillConvexPoly(image, slanted, kMarker, cv::LINE_8);
                image(cv::Rect(40, 20, 21, 1)).setTo(kWall);
            },
            ShapeKind::rectangle, Frame{20, 20, 41, 31}}));

// Shape keys survive a rewrite, in the compact layout, with the other keys.
TEST_F(ShapePreparation, ShapeKeysSurviveARewrite) {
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
    const std::vector<FrameShape> shapes =
        shapes_from_json(sidecar, *frames_from_json(sidecar.at("contours")));
    ASSERT_EQ(shapes.at(0).kind, ShapeKind::quadrilateral);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_LE(cv::norm(shapes[0].points[i] - kQuadCorners[i]), 0.5) << shapes[0].points[i];
    }
    EXPECT_TRUE(sidecar.at("corners").at(1).is_null());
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

// Shapes that do not fit their frame fall back to the rectangle.
TEST(ShapeSidecar, MisfitShapeFallsBackToRectangle) {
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

// A quadrilateral is judged by its own sides.
TEST(ShapeAspect, QuadrilateralByItsOwnSides) {
    // Its rectangle is square; its own sides are 1.8 times as long across as down.
    const FrameShape quad{ShapeKind::quadrilateral, {{0, 0}, {99, 40}, {99, 59}, {0, 99}}};
    const Frame frame{0, 0, 100, 100};
    EXPECT_NEAR(quadrilateral_aspect(quad), 1.8, 0.01);
    EXPECT_TRUE(fits_frame({180, 100}, frame, quad, 1.2).ok);
    EXPECT_FALSE(fits_frame({180, 100}, frame, FrameShape{}, 1.2).ok);
}

// An artwork whose four quarters are red, green, blue and yellow from the top-left clockwise.
const std::vector<cv::Scalar> kQuarters = {
    {40, 40, 220}, {40, 200, 40}, {220, 60, 30}, {30, 210, 230}};

cv::Mat quartered_artwork(int width, int height) {
    cv::Mat art(height, width, CV_8UC3);
    art(cv::Rect(0, 0, width / 2, height / 2)).setTo(kQuarters[0]);
    art(cv::Rect(width / 2, 0, width - width / 2, height / 2)).setTo(kQuarters[1]);
    art(cv::Rect(width / 2, height / 2, width - width / 2, height - height / 2))
        .setTo(kQuarters[2]);
    art(cv::Rect(0, height / 2, width / 2, height - height / 2)).setTo(kQuarters[3]);
    return art;
}

// Each corner of the artwork lands on its corner of the quadrilateral.
TEST(ShapedPaste, CornersLandOnTheQuadsCorners) {
    test::TempDir dir;
    const std::string artwork = dir.file("art/quarters.png");
    test::save_image(artwork, quartered_artwork(120, 100));
    const cv::Mat base = wall();
    cv::Mat composed = base.clone();
    std::vector<std::string> paste_list{artwork};
    PasteBuffers buffers;
    const FrameShape quad{ShapeKind::quadrilateral, kQuadCorners};

    const PasteOutcome outcome = paste_artworks(
        {kQuadFrame}, paste_list, composed,
        [](const std::string& path) { return std::make_shared<const cv::Mat>(read_image(path)); },
        buffers, {quad});
    EXPECT_EQ(outcome.images_pasted, 1);
    EXPECT_TRUE(outcome.skipped.empty());

    const cv::Point2d centre = (cv::Point2d(kQuad[0]) + cv::Point2d(kQuad[2])) * 0.5;
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const cv::Point2d inward = centre - cv::Point2d(kQuad[i]);
        const cv::Point two_in = cv::Point2d(kQuad[i]) + inward * (2.0 / cv::norm(inward));
        expect_colour(composed, kQuad[i], kQuarters[i]);
        expect_colour(composed, two_in, kQuarters[i]);
    }
    // The wall past the bleed, the parts of the frame's rectangle outside the
    // quadrilateral included, is untouched.
    EXPECT_EQ(differing_pixels(composed, base, outside(kQuadCorners, base.size(), 3.5)), 0);
}

TEST(ShapedPaste, OvalShowsArtworkOnlyInside) {
    test::TempDir dir;
    const cv::Scalar blue(180, 60, 20);
    const std::string artwork = dir.file("art/blue.png");
    test::save_image(artwork, cv::Mat(90, 120, CV_8UC3, blue));
    cv::Mat painted = wall();
    paint_oval(painted, {100, 75}, {60, 45});
    const FrameShape oval = shape_of_painting(painted);
    ASSERT_EQ(oval.kind, ShapeKind::outline);
    const cv::Mat base = wall();
    cv::Mat composed = base.clone();
    std::vector<std::string> paste_list{artwork};
    PasteBuffers buffers;

    const PasteOutcome outcome = paste_artworks(
        {{40, 30, 121, 91}}, paste_list, composed,
        [](const std::string& path) { return std::make_shared<const cv::Mat>(read_image(path)); },
        buffers, {oval});
    EXPECT_TRUE(outcome.skipped.empty()) << testing::PrintToString(outcome.skipped);

    EXPECT_EQ(differing_pixels(composed, base, outside(oval.points, base.size(), 3.5)), 0);
    // Every painted pixel shows the artwork, and nothing changed outside the
    // area reported, which a worker restores before its next mockup.
    cv::Mat expected_blue = composed.clone();
    expected_blue.setTo(blue, marker_mask(painted));
    EXPECT_EQ(cv::norm(composed, expected_blue, cv::NORM_INF), 0.0);
    ASSERT_EQ(outcome.pasted_areas.size(), 1u);
    cv::Mat restored = composed.clone();
    base(outcome.pasted_areas[0]).copyTo(restored(outcome.pasted_areas[0]));
    EXPECT_EQ(cv::norm(restored, base, cv::NORM_INF), 0.0);
}

// Mockups of one shaped base in a run equal fresh ones.
TEST(ShapedPaste, RunMockupsEqualFreshOnes) {
    test::TempDir dir;
    cv::Mat room = wall();
    cv::circle(room, {180, 20}, 15, cv::Scalar(30, 90, 160), cv::FILLED);
    const std::string base_path = dir.file("bases/room.png");
    test::save_image(base_path, room);
    test::write_text(sidecar_path(base_path),
                     R"({"contours": [[40, 30, 111, 101]], "colors": [[120, 110, 100]], )"
                     R"("corners": [[[40, 30], [150, 45], [150, 115], [40, 130]]]})");
    const std::vector<std::string> artworks = {dir.file("art/a.png"), dir.file("art/b.png")};
    test::save_image(artworks[0], quartered_artwork(120, 100));
    test::save_image(artworks[1], cv::Mat(100, 130, CV_8UC3, cv::Scalar(20, 160, 90)));

    RunOptions options;
    options.workers = 1;
    RunProgress progress;
    RecordingLog log;
    const RunTotals totals =
        run_mockups({{base_path}, {artworks}, 5, 1.5, {}}, options, progress, log);
    ASSERT_EQ(totals.mockups_created, 2);

    // The second mockup is made over the first, with only its area restored.
    std::set<std::string> fresh;
    for (const std::string& artwork : artworks) {
        cv::Mat composed = cv::imread(base_path);
        std::vector<std::string> paste_list{artwork};
        PasteBuffers buffers;
        paste_artworks({kQuadFrame}, paste_list, composed,
                       [](const std::string& path) {
                           return std::make_shared<const cv::Mat>(read_image(path));
                       },
                       buffers, {FrameShape{ShapeKind::quadrilateral, kQuadCorners}});
        std::vector<unsigned char> bytes;
        cv::imencode(".jpg", composed, bytes);
        embed_icc_profile(bytes, srgb_profile());
        fresh.emplace(bytes.begin(), bytes.end());
    }
    std::set<std::string> written;
    for (const WrittenMockup& mockup : totals.written) written.insert(test::read_text(mockup.path));
    EXPECT_EQ(written, fresh);
}

}  // namespace
}  // namespace ostrelle
