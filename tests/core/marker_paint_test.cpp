#include "core/library/marker_paint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/compose/compositor.h"
#include "core/io/file_io.h"
#include "core/io/image_io.h"
#include "core/library/preparation.h"
#include "core/library/sidecar.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
const cv::Scalar kMarker(201, 174, 254);  // blue, green, red

// A wall as a camera sees it: a gradient with grain.
cv::Mat textured_wall() {
    cv::Mat wall(kHeight, kWidth, CV_8UC3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            wall.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<unsigned char>(80 + x / 8),
                                                 static_cast<unsigned char>(100 + y / 6),
                                                 static_cast<unsigned char>(120 + (x + y) / 12));
        }
    }
    cv::Mat noise(wall.size(), CV_16SC3);
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::NORMAL, 0, 6);
    cv::Mat noisy;
    wall.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(wall, CV_8UC3);
    return wall;
}

// Through the JPEG encoder (4:2:0) and back; quality 0 keeps the picture as it is.
cv::Mat saved_as_jpeg(const cv::Mat& image, int quality) {
    if (quality == 0) return image;
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

std::vector<cv::Point> polygon_of(const std::vector<cv::Point2d>& corners) {
    return std::vector<cv::Point>(corners.begin(), corners.end());
}

void paint_polygon(cv::Mat& image, const std::vector<cv::Point2d>& corners,
                   const cv::Scalar& colour = kMarker) {
    cv::fillPoly(image, std::vector<std::vector<cv::Point>>{polygon_of(corners)}, colour,
                 cv::LINE_8);
}

// A soft brush: the paint blends into the wall over a couple of pixels.
void brush_polygon(cv::Mat& image, const std::vector<cv::Point2d>& corners) {
    cv::Mat coverage = cv::Mat::zeros(image.size(), CV_32F);
    cv::fillPoly(coverage, std::vector<std::vector<cv::Point>>{polygon_of(corners)},
                 cv::Scalar(1.0), cv::LINE_AA);
    cv::GaussianBlur(coverage, coverage, cv::Size(5, 5), 0.8);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const float alpha = coverage.at<float>(y, x);
            cv::Vec3b& pixel = image.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) {
                pixel[c] = cv::saturate_cast<unsigned char>(alpha * kMarker[c] +
                                                            (1.0f - alpha) * pixel[c]);
            }
        }
    }
}

// The sides of a polygon bowed outwards by `bow` pixels in their middles, as a lens does.
std::vector<cv::Point2d> bowed(const std::vector<cv::Point2d>& corners, double bow) {
    cv::Point2d centre(0, 0);
    for (const cv::Point2d& p : corners) centre += p * 0.25;
    std::vector<cv::Point2d> outline;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const cv::Point2d a = corners[i], b = corners[(i + 1) % corners.size()];
        const cv::Point2d along = b - a;
        cv::Point2d normal(along.y, -along.x);
        normal *= 1.0 / cv::norm(normal);
        if (normal.dot((a + b) * 0.5 - centre) < 0) normal = -normal;
        for (int k = 0; k < 40; ++k) {
            const double t = k / 40.0;
            outline.push_back(a + along * t + normal * (bow * std::sin(CV_PI * t)));
        }
    }
    return outline;
}

const std::vector<cv::Point2d> kUpright = {{60, 50}, {220, 50}, {220, 170}, {60, 170}};
const std::vector<cv::Point2d> kReceding = {{50, 40}, {230, 70}, {230, 180}, {50, 210}};
// A frame on a steep wall: its upper side climbs to the right more than its width.
const std::vector<cv::Point2d> kSteep = {{100, 75}, {150, 15}, {150, 235}, {100, 175}};
const std::vector<cv::Point2d> kTrapezoid = {{70, 40}, {250, 40}, {280, 200}, {40, 200}};

struct PaintCase {
    const char* name;
    std::function<void(cv::Mat&)> paint;
    int jpeg_quality;  // 0: kept as PNG
    ShapeKind kind;
    std::vector<cv::Point2d> corners;  // of a quadrilateral or a rectangle
    double corner_tolerance;
};

// A case shows by its name in test lists and failures.
void PrintTo(const PaintCase& c, std::ostream* out) { *out << c.name; }

class MarkerPaint : public testing::TestWithParam<PaintCase> {
protected:
    test::TempDir dir_;
    PreparationOptions options_;
};

// Finds the frame, fits its shape and leaves no paint.
TEST_P(MarkerPaint, Found) {
    const PaintCase& c = GetParam();
    cv::Mat room = textured_wall();
    c.paint(room);
    const std::string path = dir_.file("room.png");
    test::save_image(path, saved_as_jpeg(room, c.jpeg_quality));

    RecordingLog log;
    prepare_new_mockups({path}, options_, log);
    const std::string output = log.text();

    const SidecarData sidecar = read_sidecar(path);
    ASSERT_EQ(sidecar.state, SidecarState::usable);
    ASSERT_EQ(sidecar.frames.size(), 1u) << output;
    const Frame& frame = sidecar.frames[0];
    const FrameShape& shape = sidecar.shapes.at(0);
    EXPECT_EQ(shape.kind, c.kind);
    EXPECT_FALSE(sidecar.object.contains("small_areas"));
    EXPECT_EQ(output.find("away from the marker colour"), std::string::npos) << output;

    if (c.kind == ShapeKind::rectangle) {
        const double left = frame.x, top = frame.y;
        const double right = frame.x + frame.w - 1.0, bottom = frame.y + frame.h - 1.0;
        const std::vector<cv::Point2d> found = {
            {left, top}, {right, top}, {right, bottom}, {left, bottom}};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_LE(cv::norm(found[i] - c.corners[i]), c.corner_tolerance) << i;
        }
    } else if (c.kind == ShapeKind::quadrilateral) {
        ASSERT_EQ(shape.points.size(), 4u);
        // The upper side first, whatever its slope.
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_LE(cv::norm(shape.points[i] - c.corners[i]), c.corner_tolerance)
                << i << ": " << shape.points[i];
        }
    } else {
        EXPECT_GE(shape.points.size(), 24u);
    }

    // No pixel a person would take for paint is left around the frame.
    const cv::Mat rewritten = cv::imread(path);
    const cv::Rect near_frame = cv::Rect(frame.x - 6, frame.y - 6, frame.w + 12, frame.h + 12) &
                                cv::Rect(0, 0, kWidth, kHeight);
    const cv::Mat paint_left =
        distance_to_marker(rewritten(near_frame), options_) <= options_.marker_tolerance;
    EXPECT_EQ(cv::countNonZero(paint_left), 0);

    // In a mockup the artwork covers the frame: neither paint nor the white
    // painted over it shows around it (the wall is never that light).
    const std::string artwork = dir_.file("art/blue.png");
    test::save_image(artwork, cv::Mat(90, 120, CV_8UC3, cv::Scalar(180, 60, 20)));
    cv::Mat mockup = rewritten.clone();
    std::vector<std::string> paste_list{artwork};
    PasteBuffers buffers;
    paste_artworks(
        sidecar.frames, paste_list, mockup,
        [](const std::string& file) { return std::make_shared<const cv::Mat>(read_image(file)); },
        buffers, sidecar.shapes);
    // (A rectangle keeps its white row and column past the frame, as it always has.)
    if (c.kind != ShapeKind::rectangle) {
        cv::Mat white_left;
        cv::inRange(mockup(near_frame), cv::Scalar::all(200), cv::Scalar::all(255), white_left);
        EXPECT_EQ(cv::countNonZero(white_left), 0);
    }
    EXPECT_EQ(cv::countNonZero(distance_to_marker(mockup(near_frame), options_) <=
                               options_.marker_tolerance),
              0);
}

PaintCase rectangle_case(const char* name, int quality) {
    return {name,     [](cv::Mat& room) { paint_polygon(room, kUpright); },
            quality,  ShapeKind::rectangle,
            kUpright, 1.0};
}

PaintCase receding_case(const char* name, int quality) {
    return {name,      [](cv::Mat& room) { paint_polygon(room, kReceding); },
            quality,   ShapeKind::quadrilateral,
            kReceding, 1.0};
}

PaintCase oval_case(const char* name, int quality) {
    return {
        name,
        [](cv::Mat& room) {
            cv::ellipse(room, {160, 120}, {90, 70}, 20, 0, 360, kMarker, cv::FILLED, cv::LINE_8);
        },
        quality,
        ShapeKind::outline,
        {},
        0.0};
}

INSTANTIATE_TEST_SUITE_P(
    Photos, MarkerPaint,
    testing::Values(
        rectangle_case("rectangle_jpeg70", 70), rectangle_case("rectangle_jpeg85", 85),
        rectangle_case("rectangle_jpeg95", 95), receding_case("receding_jpeg70", 70),
        receding_case("receding_jpeg85", 85), receding_case("receding_jpeg95", 95),
        oval_case("oval_png", 0), oval_case("oval_jpeg70", 70), oval_case("oval_jpeg92", 92),
        PaintCase{"brushed_edge_jpeg85", [](cv::Mat& room) { brush_polygon(room, kReceding); }, 85,
                  ShapeKind::quadrilateral, kReceding, 1.0},
        PaintCase{"one_step_off_jpeg85",
                  [](cv::Mat& room) { paint_polygon(room, kUpright, cv::Scalar(201, 174, 253)); },
                  85, ShapeKind::rectangle, kUpright, 1.0},
        PaintCase{"steep_wall_jpeg92", [](cv::Mat& room) { paint_polygon(room, kSteep); }, 92,
                  ShapeKind::quadrilateral, kSteep, 1.0},
        PaintCase{"bowed_sides_jpeg92",
                  [](cv::Mat& room) { paint_polygon(room, bowed(kTrapezoid, 1.6)); }, 92,
                  ShapeKind::quadrilateral, kTrapezoid, 1.0}));

class PaintAroundFrames : public testing::Test {
protected:
    std::string prepare(const cv::Mat& room) {
        const std::string path = dir_.file("room.png");
        test::save_image(path, room);
        RecordingLog log;
        prepare_new_mockups({path}, options_, log);
        output_ = log.text();
        return path;
    }

    test::TempDir dir_;
    PreparationOptions options_;
    std::string output_;
};

// Small painted areas are named, and recorded for the check.
TEST_F(PaintAroundFrames, SmallAreasNamedAndRecorded) {
    cv::Mat room = textured_wall();
    paint_polygon(room, kUpright);
    paint_polygon(room, {{260, 190}, {279, 190}, {279, 209}, {260, 209}});
    const std::string path = prepare(saved_as_jpeg(room, 85));

    const SidecarData sidecar = read_sidecar(path);
    ASSERT_EQ(sidecar.frames.size(), 1u);
    const std::optional<std::vector<Frame>> small =
        frames_from_json(sidecar.object.at("small_areas"));
    ASSERT_TRUE(small.has_value());
    ASSERT_EQ(small->size(), 1u);
    EXPECT_LE(std::abs((*small)[0].x - 260), 1);
    EXPECT_LE(std::abs((*small)[0].w - 20), 2);
    EXPECT_NE(output_.find("pixels at (" + std::to_string((*small)[0].x) + ", " +
                           std::to_string((*small)[0].y) + ") in " + path +
                           " is too small to be a frame"),
              std::string::npos)
        << output_;
}

// A tall photograph is searched a strip of rows at a time: what straddles
// the strips' seams is found as in a small one. A frame across one seam, a
// thin stroke across another (long enough to be kept) and specks on and off
// them (too small to be).
TEST(MarkerPaintStrips, SeamsChangeNothing) {
    cv::Mat wall;
    cv::resize(textured_wall(), wall, cv::Size(240, 1300), 0, 0, cv::INTER_NEAREST);
    const cv::Rect frame(20, 400, 80, 300);
    wall(frame).setTo(kMarker);
    // Near the marker colour, but not within its range: that is paint however small.
    const cv::Scalar near_marker(200, 172, 250);
    const cv::Rect stroke(180, 1017, 1, 14);
    wall(stroke).setTo(near_marker);
    wall(cv::Rect(150, 1022, 3, 3)).setTo(near_marker);
    wall(cv::Rect(150, 510, 2, 4)).setTo(near_marker);
    wall(cv::Rect(150, 800, 2, 2)).setTo(near_marker);

    const std::vector<PaintedArea> areas = find_painted_areas(wall, PreparationOptions{});
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(areas[0].box, frame);
    EXPECT_EQ(areas[1].box, stroke);
    EXPECT_TRUE(areas[0].painted_box.contains(frame.tl()));
    EXPECT_EQ(cv::countNonZero(areas[0].painted), frame.area());
}

// A pink of the photograph is not paint.
TEST_F(PaintAroundFrames, APinkOfThePhotoIsNotPaint) {
    cv::Mat room = textured_wall();
    paint_polygon(room, kUpright);
    // A flower: pink, but not the marker's pink.
    const cv::Scalar flower(190, 140, 235);  // 16 from the marker colour
    cv::circle(room, {280, 200}, 18, flower, cv::FILLED, cv::LINE_AA);
    const cv::Mat painted = saved_as_jpeg(room, 85);
    const std::string path = prepare(painted);

    const SidecarData sidecar = read_sidecar(path);
    EXPECT_EQ(sidecar.frames.size(), 1u);
    EXPECT_FALSE(sidecar.object.contains("small_areas")) << output_;
    const cv::Rect flower_box(260, 180, 40, 40);
    EXPECT_EQ(cv::norm(cv::imread(path)(flower_box), painted(flower_box), cv::NORM_INF), 0.0);
}

// Paint far from the marker colour is taken, with a line.
TEST_F(PaintAroundFrames, OffColourTakenWithALine) {
    cv::Mat room = textured_wall();
    // Within the tolerance, yet clearly another pink.
    paint_polygon(room, kUpright, cv::Scalar(190, 150, 240));  // 10 from the marker colour
    const std::string path = prepare(room);

    EXPECT_EQ(read_sidecar(path).frames.size(), 1u);
    EXPECT_NE(output_.find("The frames in " + path + " are painted about "), std::string::npos)
        << output_;
}

// A wall `distance` CIELAB units from the marker colour, towards `away` (a
// CIELAB direction), `to_distance` at its right edge (graded), with grain of
// `grain` levels, as a JPEG of quality 92 gives it back.
struct PinkWall {
    const char* name;
    double distance;
    double to_distance;
    cv::Vec3f away;
    double grain;
};

void PrintTo(const PinkWall& c, std::ostream* out) { *out << c.name; }

const cv::Vec3f kTowardsWhite(1.0f, -1.4f, 0.0f);
const cv::Vec3f kTowardsPeach(0.0f, -0.3f, 1.0f);

cv::Mat pink_wall(const PinkWall& c) {
    cv::Mat marker(1, 1, CV_32FC3, cv::Scalar(201 / 255.0, 174 / 255.0, 254 / 255.0));
    cv::cvtColor(marker, marker, cv::COLOR_BGR2Lab);
    const cv::Vec3f direction = c.away * (1.0f / static_cast<float>(cv::norm(c.away)));
    cv::Mat lab(kHeight, kWidth, CV_32FC3);
    for (int x = 0; x < kWidth; ++x) {
        const double d = c.distance + (c.to_distance - c.distance) * x / (kWidth - 1);
        lab.col(x).setTo(
            cv::Scalar(marker.at<cv::Vec3f>(0, 0) + direction * static_cast<float>(d)));
    }
    cv::Mat bgr;
    cv::cvtColor(lab, bgr, cv::COLOR_Lab2BGR);
    bgr.convertTo(bgr, CV_16SC3, 255.0);
    cv::Mat noise(bgr.size(), CV_16SC3);
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::NORMAL, 0, c.grain);
    bgr += noise;
    bgr.convertTo(bgr, CV_8UC3);
    return bgr;
}

class PinkWalls : public testing::TestWithParam<PinkWall> {
protected:
    test::TempDir dir_;
    PreparationOptions options_;
};

// A wall near the marker colour is not paint; the frame painted on it is.
TEST_P(PinkWalls, OnlyTheFrameIsTaken) {
    const cv::Rect frame(100, 60, 120, 90);
    cv::Mat room = pink_wall(GetParam());
    room(frame).setTo(kMarker);
    const cv::Mat painted = saved_as_jpeg(room, 92);
    const std::string path = dir_.file("room.png");
    test::save_image(path, painted);

    RecordingLog log;
    prepare_new_mockups({path}, options_, log);

    const SidecarData sidecar = read_sidecar(path);
    ASSERT_EQ(sidecar.frames.size(), 1u) << log.text();
    const Frame& found = sidecar.frames[0];
    EXPECT_LE(std::abs(found.x - frame.x), 1) << log.text();
    EXPECT_LE(std::abs(found.y - frame.y), 1);
    EXPECT_LE(std::abs(found.x + found.w - frame.br().x), 1);
    EXPECT_LE(std::abs(found.y + found.h - frame.br().y), 1);

    // Not one pixel of the wall changes beyond 2 pixels of the frame.
    cv::Mat changed;
    cv::absdiff(cv::imread(path), painted, changed);
    cv::cvtColor(changed, changed, cv::COLOR_BGR2GRAY);
    changed(cv::Rect(frame.x - 2, frame.y - 2, frame.width + 4, frame.height + 4)).setTo(0);
    EXPECT_EQ(cv::countNonZero(changed), 0) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Walls, PinkWalls,
                         testing::Values(PinkWall{"flat_5", 5, 5, kTowardsWhite, 0},
                                         PinkWall{"flat_10", 10, 10, kTowardsWhite, 0},
                                         PinkWall{"flat_15_peach", 15, 15, kTowardsPeach, 0},
                                         PinkWall{"flat_20", 20, 20, kTowardsWhite, 0},
                                         PinkWall{"graded_5_to_20", 5, 20, kTowardsWhite, 0},
                                         PinkWall{"noisy_8", 8, 8, kTowardsWhite, 2},
                                         PinkWall{"noisy_graded_7_to_17", 7, 17, kTowardsWhite,
                                                  2}));

// A picture of a pink wall alone: nothing is taken or changed, and one line says why.
TEST(PinkWallAlone, LeftAsItIs) {
    test::TempDir dir;
    const cv::Mat wall = saved_as_jpeg(pink_wall({"wall", 6, 16, kTowardsWhite, 2}), 92);
    const std::string path = dir.file("wall.png");
    test::save_image(path, wall);

    RecordingLog log;
    prepare_new_mockups({path}, PreparationOptions{}, log);
    const std::string output = log.text();

    const SidecarData sidecar = read_sidecar(path);
    EXPECT_TRUE(sidecar.frames.empty());
    EXPECT_FALSE(sidecar.object.contains("small_areas"));
    EXPECT_EQ(cv::norm(cv::imread(path), wall, cv::NORM_INF), 0.0);
    const std::string line = "in " + path +
                             " looks like a wall or surface near the marker colour, not paint; it "
                             "was left as it is";
    const std::size_t at = output.find(line);
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_EQ(output.find(line, at + 1), std::string::npos) << output;
}

// A room without frames that was painted in another pink: the area, measured
// in the picture's own pixels however large it is, its colour and distance;
// nothing for marker paint or a room without pink.
TEST(OffColourPaint, FoundWhereAnotherPinkWasPainted) {
    const struct {
        cv::Size size;
        cv::Scalar paint;  // blue, green, red
        bool found;
    } cases[] = {
        {{1200, 800}, cv::Scalar(144, 112, 200), true},  // #c87090, on a copy of 400 pixels
        {{400, 300}, cv::Scalar(144, 112, 200), true},
        {{1200, 800}, cv::Scalar(201, 174, 254), false},  // the marker colour: paint
        {{1200, 800}, cv::Scalar(190, 205, 214), false},  // the wall's own colour
    };
    const PreparationOptions options;
    for (const auto& c : cases) {
        cv::Mat room(c.size, CV_8UC3, cv::Scalar(190, 205, 214));
        const cv::Rect area(c.size.width / 4 + 1, c.size.height / 5 + 1, c.size.width / 4 + 3,
                            c.size.height / 3 + 1);
        room(area).setTo(c.paint);
        const std::optional<OffColourPaint> off = find_off_colour_paint(room, options);
        ASSERT_EQ(off.has_value(), c.found) << c.size << c.paint;
        if (!off) continue;
        EXPECT_EQ(off->box, area) << c.size;
        EXPECT_EQ(off->bgr, cv::Vec3b(144, 112, 200));
        EXPECT_NEAR(off->distance, 22.1, 0.5);
    }
}

}  // namespace
}  // namespace ostrelle
