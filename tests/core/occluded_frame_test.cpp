/*
 * Draws synthetic rooms with a marker-coloured frame, runs them through preparation and paste, and
 * compares the pixels after each stage. The parameterized cases put an object over the frame, and
 * the fixed seed of each check is the drawn original, from which masks for the object and the
 * visible paint are derived. Preparation rewrites the picture and its sidecar on disk, so the
 * sidecar is read only afterwards, and its frames and shapes then steer the paste. The two closing
 * tests cover the opposite mistake, where rounded corners or thin paint must not pass for an
 * object.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/compose/compositor.h"
#include "core/io/image_io.h"
#include "core/library/frame_shape.h"
#include "core/library/marker_paint.h"
#include "core/library/preparation.h"
#include "core/library/sidecar.h"
#include "core/library/whitening.h"
#include "support/test_support.h"

// Objects standing in front of a painted frame: a leaf, a lamp.
namespace ostrelle {
namespace {

const cv::Scalar kMarker(201, 174, 254);  // blue, green, red
const cv::Scalar kLeaf(50, 140, 60);
const cv::Scalar kLamp(40, 70, 110);
const cv::Scalar kArtwork(190, 60, 20);

// A blue-grey wall with a gradient and grain.
cv::Mat textured_wall() {
    // With the grain added, the wall reaches at most 180 blue, 165 green and 152 red. It therefore
    // never counts as light (200 in every channel) or as leftover pink in the checks below.
    cv::Mat wall(240, 320, CV_8UC3);
    for (int y = 0; y < wall.rows; ++y) {
        for (int x = 0; x < wall.cols; ++x) {
            wall.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<unsigned char>(130 + x / 8),
                                                 static_cast<unsigned char>(115 + y / 6),
                                                 static_cast<unsigned char>(95 + (x + y) / 12));
        }
    }
    cv::Mat noise(wall.size(), CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(12));
    wall += noise;
    return wall;
}

// fillPoly takes whole-pixel points, while the corners stay in doubles for measuring the fitted
// shape.
std::vector<cv::Point> rounded(const std::vector<cv::Point2d>& points) {
    std::vector<cv::Point> result;
    for (const cv::Point2d& p : points) result.emplace_back(cvRound(p.x), cvRound(p.y));
    return result;
}

// An object in front: a filled polygon with its own grain and a soft edge.
void draw_object(cv::Mat& room, const std::vector<cv::Point>& polygon, cv::Scalar colour) {
    // The grain adds at most 19 to a channel, so a leaf peaks at 159 and a lamp at 129, well short
    // of the whitish limit of 200.
    cv::Mat object(room.size(), CV_8UC3, colour);
    cv::Mat grain(room.size(), CV_8UC3);
    cv::randu(grain, cv::Scalar::all(0), cv::Scalar::all(20));
    object += grain;
    cv::Mat coverage = cv::Mat::zeros(room.size(), CV_8U);
    // Anti-aliasing leaves values between 0 and 255 along the outline, and these become the
    // blending weights of the soft edge.
    cv::fillPoly(coverage, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(255),
                 cv::LINE_AA);
    for (int y = 0; y < room.rows; ++y) {
        for (int x = 0; x < room.cols; ++x) {
            const int alpha = coverage.at<unsigned char>(y, x);
            cv::Vec3b& pixel = room.at<cv::Vec3b>(y, x);
            const cv::Vec3b front = object.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) {
                // Adding 127 rounds the division to the nearest value. At alpha 128, a front of 60
                // over 254 gives (7680 + 32258 + 127) / 255 = 157; alpha 0 and 255 return the room
                // and the object exactly.
                pixel[c] = static_cast<unsigned char>(
                    (front[c] * alpha + pixel[c] * (255 - alpha) + 127) / 255);
            }
        }
    }
}

// One room and the shape its frame should be fitted with. The corners run top left, top right,
// bottom right, bottom left, because the test compares them with the fitted points index by index.
struct OccludedCase {
    const char* name;
    std::vector<cv::Point2d> corners;  // of the painted quadrilateral; none for the oval
    std::vector<cv::Point> object;
    cv::Scalar object_colour;
    ShapeKind kind;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OccludedCase.
void PrintTo(const OccludedCase& c, std::ostream* out) { *out << c.name; }

// The size holds full axes, 180 by 130; the outline check repeats them as half axes, 90 and 65, so
// both must change together.
const cv::RotatedRect kOval({160, 120}, {180, 130}, 0);

// The paint goes down first and the object over it, so the object hides part of the frame.
cv::Mat painted_room(const OccludedCase& c) {
    cv::Mat room = textured_wall();
    if (c.corners.empty()) {
        cv::ellipse(room, kOval, kMarker, cv::FILLED, cv::LINE_AA);
    } else {
        cv::fillPoly(room, std::vector<std::vector<cv::Point>>{rounded(c.corners)}, kMarker,
                     cv::LINE_AA);
    }
    draw_object(room, c.object, c.object_colour);
    return room;
}

// Drawn with a hard edge, so the mask also takes in pixels that were only partly covered; the test
// erodes it before asking for unchanged pixels.
cv::Mat object_mask(const OccludedCase& c, cv::Size size) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8U);
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{c.object}, cv::Scalar(255), cv::LINE_8);
    return mask;
}

// Counts a pixel once however many of its channels differ. Both pictures need the same size and
// type, and the mask must hold 0 or 255, since it is combined bitwise with comparison results.
int changed_pixels(const cv::Mat& a, const cv::Mat& b, const cv::Mat& where) {
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    std::vector<cv::Mat> channels;
    cv::split(difference, channels);
    const cv::Mat changed = ((channels[0] > 0) | (channels[1] > 0) | (channels[2] > 0)) & where;
    return cv::countNonZero(changed);
}

class OccludedFrame : public testing::TestWithParam<OccludedCase> {};

// The frame's shape is fitted from the sides that are seen, the object keeps
// its pixels through preparation and paste, and no white is left beside it.
TEST_P(OccludedFrame, ObjectStaysInFront) {
    const OccludedCase& c = GetParam();
    test::TempDir dir;
    const cv::Mat original = painted_room(c);
    // PNG is lossless, which the exact pixel comparisons further down depend on.
    const std::string path = dir.file("room.png");
    test::save_image(path, original);
    RecordingLog log;
    ASSERT_TRUE(prepare_new_mockups({path}, PreparationOptions{}, log).empty());

    const SidecarData sidecar = read_sidecar(path);
    ASSERT_EQ(sidecar.state, SidecarState::usable);
    ASSERT_EQ(sidecar.frames.size(), 1u);
    const FrameShape& shape = shape_at(sidecar.shapes, 0);
    ASSERT_EQ(shape.kind, c.kind);
    if (c.kind == ShapeKind::quadrilateral) {
        // In the first case the leaf hides the corner at (60, 210), so that point can only come
        // from extending the visible sides.
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_LE(cv::norm(shape.points[i] - c.corners[i]), 1.5)
                << "corner " << i << " at " << shape.points[i];
        }
    }
    if (c.kind == ShapeKind::outline && c.corners.empty()) {
        // On the painted ellipse, not pulled in round the leaf.
        std::vector<cv::Point2d> drawn_points;
        // One point per degree makes the polygon close enough to the ellipse for a tolerance of
        // 1.5 pixels.
        cv::ellipse2Poly(cv::Point2d(kOval.center), cv::Size2d(90, 65), 0, 0, 360, 1, drawn_points);
        const std::vector<cv::Point2f> drawn(drawn_points.begin(), drawn_points.end());
        for (const cv::Point2d& p : shape.points) {
            // The distance is signed, positive inside and negative outside; the absolute value
            // catches an outline that strays either way.
            EXPECT_LE(std::abs(cv::pointPolygonTest(drawn, cv::Point2f(p), true)), 1.5) << p;
        }
    }

    // Preparation leaves the object as it was, but for its soft edge.
    const cv::Mat prepared = cv::imread(path);
    cv::Mat object;
    // Takes one pixel off the object's outline, where paint and object are blended and preparation
    // may change the colour.
    cv::erode(object_mask(c, original.size()), object, cv::Mat::ones(3, 3, CV_8U));
    EXPECT_EQ(changed_pixels(original, prepared, object), 0);
    cv::Mat pink;
    // Accepts blue 176 to 226, green 149 to 199 and red from 229. Whitened pixels fall outside
    // through their green of 255, so only leftover paint is counted.
    cv::inRange(prepared, kMarker - cv::Scalar::all(25), kMarker + cv::Scalar::all(25), pink);
    EXPECT_EQ(cv::countNonZero(pink), 0);

    // So does the paste; the paint shows the artwork up to the object.
    cv::Mat composed = prepared.clone();
    // A single flat colour survives scaling to any frame size, so the pasted area can be matched
    // exactly.
    const std::shared_ptr<const cv::Mat> artwork =
        std::make_shared<const cv::Mat>(200, 300, CV_8UC3, kArtwork);
    std::vector<std::string> paths{"art/a.png"};
    PasteBuffers buffers;
    const PasteOutcome outcome = paste_artworks(
        sidecar.frames, paths, composed, [&](const std::string&) { return artwork; }, buffers,
        sidecar.shapes);
    ASSERT_TRUE(outcome.skipped.empty()) << testing::PrintToString(outcome.skipped);
    EXPECT_EQ(changed_pixels(prepared, composed, object), 0);

    cv::Mat paint, paint_inside;
    // An exact match drops edge pixels whose blend changed the marker colour, leaving the paint
    // that is plainly visible.
    cv::inRange(original, kMarker, kMarker, paint);
    cv::erode(paint, paint_inside, cv::Mat::ones(3, 3, CV_8U));
    cv::Mat artwork_shown;
    cv::inRange(composed, kArtwork, kArtwork, artwork_shown);
    EXPECT_EQ(cv::countNonZero(paint_inside & ~artwork_shown), 0);
    // No light seam: nothing near the paint is left whitish.
    cv::Mat near_paint;
    // Reaches four pixels beyond the visible paint, across the soft edge and onto the object or
    // the wall.
    cv::dilate(paint, near_paint, cv::Mat::ones(9, 9, CV_8U));
    std::vector<cv::Mat> channels;
    cv::split(composed, channels);
    // Each colour drawn here has a channel below 200, such as the artwork's blue of 190 or the
    // marker's green of 174, so a hit means leftover whitening.
    const cv::Mat light = (channels[0] >= 200) & (channels[1] >= 200) & (channels[2] >= 200);
    EXPECT_EQ(cv::countNonZero(light & near_paint), 0);
}

// Upright corners expect a rectangle, slanted sides a quadrilateral, and no corners the oval's
// outline. The lamp over the upright side starts at row 177, just above the frame's bottom at 180,
// so it bites only a shallow notch.
INSTANTIATE_TEST_SUITE_P(
    Objects, OccludedFrame,
    testing::Values(OccludedCase{"leaf_over_a_quads_corner",
                                 {{60, 50}, {250, 70}, {250, 190}, {60, 210}},
                                 {{30, 170}, {75, 160}, {105, 190}, {90, 230}, {40, 235}},
                                 kLeaf,
                                 ShapeKind::quadrilateral},
                    OccludedCase{"leaf_over_an_ovals_edge",
                                 {},
                                 {{210, 150}, {250, 140}, {275, 175}, {255, 215}, {215, 205}},
                                 kLeaf,
                                 ShapeKind::outline},
                    OccludedCase{"lamp_over_an_upright_side",
                                 {{60, 50}, {250, 50}, {250, 180}, {60, 180}},
                                 {{130, 177}, {170, 177}, {180, 239}, {120, 239}},
                                 kLamp,
                                 ShapeKind::rectangle},
                    OccludedCase{"lamp_over_a_quads_bottom",
                                 {{60, 40}, {250, 70}, {250, 180}, {60, 210}},
                                 {{130, 180}, {175, 175}, {190, 239}, {115, 239}},
                                 kLamp,
                                 ShapeKind::quadrilateral},
                    OccludedCase{"leaf_over_an_upright_corner",
                                 {{60, 50}, {250, 50}, {250, 180}, {60, 180}},
                                 {{220, 150}, {280, 140}, {300, 200}, {240, 220}},
                                 kLeaf,
                                 ShapeKind::rectangle}));

// A brush that rounded the corners of an upright frame put nothing in front
// of it: the rectangle is whitened and covered whole, as it always was.
TEST(RoundedCorners, NoObjectInFront) {
    test::TempDir dir;
    cv::Mat original = textured_wall();
    cv::resize(original, original, cv::Size(640, 480));
    const cv::Rect frame(70, 40, 500, 400);
    constexpr int kRadius = 16;
    // This and the next fill form a cross that leaves a 16 by 16 square of wall at each corner,
    // which the circles then round off.
    original(cv::Rect(frame.x + kRadius, frame.y, frame.width - 2 * kRadius, frame.height))
        .setTo(kMarker);
    original(cv::Rect(frame.x, frame.y + kRadius, frame.width, frame.height - 2 * kRadius))
        .setTo(kMarker);
    // br() lies one past the last pixel, here (570, 440), so one is subtracted to name the painted
    // corner (569, 439).
    for (const cv::Point corner :
         {frame.tl(), cv::Point(frame.br().x - 1, frame.y), frame.br() - cv::Point(1, 1),
          cv::Point(frame.x, frame.br().y - 1)}) {
        // Moves inwards from either side: x 70 gives 86 and x 569 gives 553.
        const cv::Point centre(corner.x + (corner.x == frame.x ? kRadius : -kRadius),
                               corner.y + (corner.y == frame.y ? kRadius : -kRadius));
        cv::circle(original, centre, kRadius, kMarker, cv::FILLED, cv::LINE_8);
    }
    const std::string path = dir.file("room.png");
    test::save_image(path, original);
    RecordingLog log;
    ASSERT_TRUE(prepare_new_mockups({path}, PreparationOptions{}, log).empty());
    const SidecarData sidecar = read_sidecar(path);
    ASSERT_EQ(sidecar.frames, (std::vector<Frame>{{70, 40, 500, 400}}));
    ASSERT_EQ(shape_at(sidecar.shapes, 0).kind, ShapeKind::rectangle);

    cv::Mat expected = original.clone();
    // Whitening reaches one column and one row past the frame, 501 by 401 pixels, and includes the
    // bits of wall left in the rounded corners.
    expected(cv::Rect(frame.tl(), frame.size() + cv::Size(1, 1))).setTo(cv::Scalar::all(255));
    const cv::Mat prepared = cv::imread(path);
    EXPECT_EQ(cv::norm(prepared, expected, cv::NORM_INF), 0.0);

    cv::Mat composed = prepared.clone();
    const std::shared_ptr<const cv::Mat> artwork =
        std::make_shared<const cv::Mat>(400, 500, CV_8UC3, kArtwork);
    std::vector<std::string> paths{"art/a.png"};
    PasteBuffers buffers;
    paste_artworks(
        sidecar.frames, paths, composed, [&](const std::string&) { return artwork; }, buffers,
        sidecar.shapes);
    cv::Mat artwork_shown;
    cv::inRange(composed(frame), kArtwork, kArtwork, artwork_shown);
    // All 200000 pixels must show the artwork, the unpainted corner bits included.
    EXPECT_EQ(cv::countNonZero(artwork_shown), frame.area());
}

// Paint laid thinly over the moulding's inner edge darkens it, and the paint
// finder may leave that strip out; it is no object in front all the same.
TEST(ThinPaintOverMoulding, NoObjectInFront) {
    cv::Mat room(120, 160, CV_8UC3, cv::Scalar(90, 120, 150));
    const cv::Rect frame(20, 20, 120, 80);
    room(frame).setTo(kMarker);
    const cv::Rect strip(0, 0, 7, frame.height);
    // Four parts marker to one part dark moulding gives about (165, 143, 208). The nested views
    // share the room's pixels, so this writes into the room itself.
    room(frame)(strip).setTo(kMarker * 0.8 + cv::Scalar(20, 20, 25) * 0.2);
    // Plays the paint finder's mask, in the frame's own coordinates, with the darkened strip
    // missed.
    cv::Mat painted(frame.size(), CV_8U, cv::Scalar(255));
    painted(strip).setTo(cv::Scalar(0));

    cv::Mat unaware = room.clone();
    // Without the paint-like mask, the missed strip is taken for an object in front.
    EXPECT_TRUE(whiten_around_occluders(unaware, frame, painted, frame.tl()));
    cv::Mat prepared = room.clone();
    // Computed on the frame's crop so that it lines up with the painted mask pixel for pixel.
    const cv::Mat paint_like = over_paint(room(frame), PreparationOptions{});
    EXPECT_FALSE(whiten_around_occluders(prepared, frame, painted, frame.tl(), paint_like));
    EXPECT_EQ(cv::norm(prepared, room, cv::NORM_INF), 0.0);  // left to the whole-rectangle fill
}

}  // namespace
}  // namespace ostrelle
