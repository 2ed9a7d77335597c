#include "core/compose/room_light.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/compose/compositor.h"

namespace ostrelle {
namespace {

double linear(double level) {
    const double v = level / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
unsigned char encoded(double linear_value) {
    const double v = std::clamp(linear_value, 0.0, 1.0);
    const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<unsigned char>(std::lround(e * 255.0));
}

// A warm wall lit from the left: 30 % brighter at its left edge than at its right.
cv::Mat lit_wall(cv::Size size, double (*field)(double x, int width)) {
    cv::Mat wall(size, CV_8UC3);
    const double warm[3] = {0.36, 0.48, 0.62};  // B, G, R in linear light
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            cv::Vec3b& pixel = wall.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) pixel[c] = encoded(warm[c] * field(x, size.width));
        }
    }
    return wall;
}
double left_lit(double x, int width) { return 1.3 - 0.3 * x / (width - 1); }

// A room of sharp grey blocks, then blurred and made grainy as a photograph is.
cv::Mat photographed_room(cv::Size size, double blur, double noise) {
    cv::Mat room(size, CV_8UC3, cv::Scalar::all(140));
    cv::RNG random(7);
    for (int y = 0; y < size.height; y += 36) {
        for (int x = (y / 36 % 2) * 18; x < size.width; x += 36) {
            const int level = random.uniform(40, 220);
            cv::rectangle(room, cv::Rect(x, y, 24, 24), cv::Scalar::all(level), cv::FILLED);
        }
    }
    cv::GaussianBlur(room, room, cv::Size(0, 0), blur);
    cv::Mat grain(size, CV_32F);
    random.fill(grain, cv::RNG::NORMAL, 0.0, noise);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            cv::Vec3b& pixel = room.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c)
                pixel[c] = cv::saturate_cast<unsigned char>(pixel[c] + grain.at<float>(y, x));
        }
    }
    return room;
}

cv::Mat checkerboard(cv::Size size, int square) {
    cv::Mat board(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            board.at<cv::Vec3b>(y, x) = cv::Vec3b::all((x / square + y / square) % 2 ? 70 : 185);
        }
    }
    return board;
}

FrameShape oval_in(const Frame& frame) {
    FrameShape shape{ShapeKind::outline, {}};
    const cv::Point2d centre(frame.x + (frame.w - 1) / 2.0, frame.y + (frame.h - 1) / 2.0);
    for (int degree = 0; degree < 360; degree += 3) {
        const double angle = degree * CV_PI / 180.0;
        shape.points.emplace_back(centre.x + (frame.w - 1) / 2.0 * std::cos(angle),
                                  centre.y + (frame.h - 1) / 2.0 * std::sin(angle));
    }
    return shape;
}

FrameShape quadrilateral_in(const Frame& frame) {
    const double l = frame.x, t = frame.y, r = frame.x + frame.w - 1, b = frame.y + frame.h - 1;
    return {ShapeKind::quadrilateral, {{l, t + 6}, {r, t}, {r, b}, {l, b - 6}}};
}

PasteOutcome paste(const cv::Mat& artwork, const Frame& frame, const FrameShape& shape,
                   cv::Mat& base, const std::optional<PasteLook>& look) {
    std::vector<std::string> paths{"art.png"};
    PasteBuffers buffers;
    const auto source = [&artwork](const std::string&) {
        return std::make_shared<const cv::Mat>(artwork);
    };
    if (!look) return paste_artworks({frame}, paths, base, source, buffers, {shape});
    return paste_artworks({frame}, paths, base, source, buffers, {shape}, *look);
}

// The mean linear luminance and channels of a part of a picture.
cv::Vec3d linear_mean(const cv::Mat& picture, const cv::Rect& part) {
    cv::Vec3d sum;
    for (int y = part.y; y < part.y + part.height; ++y) {
        for (int x = part.x; x < part.x + part.width; ++x) {
            const cv::Vec3b& p = picture.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) sum[c] += linear(p[c]);
        }
    }
    return sum / static_cast<double>(part.area());
}
double luminance(const cv::Vec3d& bgr) {
    return 0.0722 * bgr[0] + 0.7152 * bgr[1] + 0.2126 * bgr[2];
}

struct ShapeCase {
    const char* name;
    FrameShape (*shape)(const Frame&);
};
const ShapeCase kShapes[] = {
    {"rectangle", [](const Frame&) { return FrameShape{}; }},
    {"quadrilateral", quadrilateral_in},
    {"oval", oval_in},
};

// A flat grey print takes the wall's fall of light and its warm cast, and
// nothing outside the paste changes.
TEST(RoomLight, GreyFollowsTheWallsLightAndCast) {
    const cv::Mat room = lit_wall({700, 500}, left_lit);
    const Frame frame{150, 100, 400, 300};
    const cv::Mat grey(96, 120, CV_8UC3, cv::Scalar::all(128));
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.name);
        cv::Mat mockup = room.clone();
        const PasteOutcome outcome = paste(grey, frame, c.shape(frame), mockup, PasteLook{true, 1});
        ASSERT_TRUE(outcome.skipped.empty());

        // Columns well inside the frame, clear of the shadow at its edge.
        const cv::Rect left(frame.x + 30, frame.y + 60, 12, 40);
        const cv::Rect right(frame.x + frame.w - 42, frame.y + 60, 12, 40);
        const double expected =
            left_lit(left.x + 5.5, room.cols) / left_lit(right.x + 5.5, room.cols);
        const double found =
            luminance(linear_mean(mockup, left)) / luminance(linear_mean(mockup, right));
        EXPECT_NEAR(found / expected, 1.0, 0.05) << "left/right " << found << ", wall " << expected;
        const cv::Vec3d middle = linear_mean(mockup, cv::Rect(frame.x + 80, frame.y + 60, 40, 40));
        EXPECT_GT(middle[2] / middle[0], 1.05) << "red/blue";

        cv::Mat restored = mockup.clone();
        room(outcome.pasted_areas.at(0)).copyTo(restored(outcome.pasted_areas.at(0)));
        EXPECT_EQ(cv::norm(restored, room, cv::NORM_INF), 0.0);
    }
}

// A white print shows as bright as the room's own white near the frame, to
// within 10 L*, however dark the wall right around the frame or the whole
// photograph is; on a white wall, that white is the wall.
TEST(RoomLight, WhitePrintMatchesTheRoomsWhite) {
    const auto lightness = [](double y) { return 116.0 * std::cbrt(y) - 16.0; };
    const struct {
        const char* name;
        cv::Scalar wall;
        cv::Scalar patch;  // a neutral patch beside the frame, clear of the ring read
    } rooms[] = {
        {"dark wall, white door beside", cv::Scalar(40, 52, 66), cv::Scalar::all(225)},
        {"dim photograph", cv::Scalar(26, 30, 36), cv::Scalar::all(118)},
        {"white-ish wall", cv::Scalar(200, 205, 210), cv::Scalar(200, 205, 210)},
    };
    const Frame frame{200, 150, 240, 180};
    const cv::Rect patch(480, 80, 120, 340);
    const cv::Mat white(90, 120, CV_8UC3, cv::Scalar::all(255));
    for (const auto& r : rooms) {
        SCOPED_TRACE(r.name);
        cv::Mat room(500, 700, CV_8UC3, r.wall);
        room(patch).setTo(r.patch);
        for (const ShapeCase& c : kShapes) {
            SCOPED_TRACE(c.name);
            cv::Mat mockup = room.clone();
            ASSERT_TRUE(
                paste(white, frame, c.shape(frame), mockup, PasteLook{true, 1}).skipped.empty());
            const double print = lightness(
                luminance(linear_mean(mockup, cv::Rect(frame.x + 90, frame.y + 70, 60, 40))));
            const double wall_white = lightness(luminance(linear_mean(room, patch)));
            EXPECT_NEAR(print, wall_white, 10.0);
        }
    }
}

// The pasted artwork is as soft and as grainy as the room around it, whether
// it came crisp or enlarged from a tiny picture.
TEST(RoomLight, ArtworkTakesTheRoomsSoftnessAndGrain) {
    const Frame frame{150, 120, 300, 240};
    const cv::Rect interior(frame.x + 30, frame.y + 30, frame.w - 60, frame.h - 60);
    const struct {
        const char* name;
        cv::Mat artwork;
        bool blurrier;  // too soft already: only the grain joins it
    } artworks[] = {
        {"crisp", checkerboard({300, 240}, 30), false},
        {"enlarged 14 times", checkerboard({22, 18}, 3), true},
    };
    for (const double blur : {1.5, 2.5}) {
        const cv::Mat room = photographed_room({600, 480}, blur, 4.0);
        std::vector<cv::Rect> whole{cv::Rect(0, 0, room.cols, room.rows)};
        const Softness expected = measure_softness(room, whole);
        ASSERT_TRUE(expected.has_blur());
        for (const auto& a : artworks) {
            SCOPED_TRACE(std::string(a.name) + ", room blur " + std::to_string(blur));
            cv::Mat mockup = room.clone();
            ASSERT_TRUE(paste(a.artwork, frame, {}, mockup, PasteLook{true, 3}).skipped.empty());
            const Softness found = measure_softness(mockup, {interior});
            ASSERT_TRUE(found.has_blur());
            if (a.blurrier) {
                EXPECT_GT(found.blur_sigma, expected.blur_sigma * 1.2);
            } else {
                EXPECT_NEAR(found.blur_sigma / expected.blur_sigma, 1.0, 0.2)
                    << found.blur_sigma << " vs " << expected.blur_sigma;
            }
            EXPECT_NEAR(found.noise_sigma / expected.noise_sigma, 1.0, 0.2)
                << found.noise_sigma << " vs " << expected.noise_sigma;
        }
    }
}

// Off, the paste is the plain one to the byte; on, the same seed gives the
// same bytes again.
TEST(RoomLight, OffIsThePlainPasteAndOnIsReproducible) {
    const cv::Mat room = photographed_room({320, 240}, 1.5, 3.0);
    const Frame frame{80, 60, 160, 120};
    const cv::Mat artwork = checkerboard({90, 70}, 9);
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.name);
        cv::Mat plain = room.clone(), off = room.clone(), on = room.clone(), again = room.clone();
        paste(artwork, frame, c.shape(frame), plain, std::nullopt);
        paste(artwork, frame, c.shape(frame), off, PasteLook{false, 99});
        paste(artwork, frame, c.shape(frame), on, PasteLook{true, 99});
        paste(artwork, frame, c.shape(frame), again, PasteLook{true, 99});
        EXPECT_EQ(cv::norm(plain, off, cv::NORM_INF), 0.0);
        EXPECT_GT(cv::norm(plain, on, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(on, again, cv::NORM_INF), 0.0);
    }
}

// What was read of a room serves the next mockups in it, to the byte; other
// frames are read afresh even when the caller says the room is the same.
TEST(RoomLight, WhatWasReadOfARoomServesItsNextMockups) {
    const cv::Mat room = photographed_room({480, 360}, 1.5, 3.0);
    const Frame frame{80, 60, 200, 150};
    const Frame moved{200, 150, 200, 150};
    const cv::Mat artwork = checkerboard({90, 70}, 9);
    const auto source = [&artwork](const std::string&) {
        return std::make_shared<const cv::Mat>(artwork);
    };
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.name);
        PasteBuffers buffers;
        const auto paste_with = [&](const Frame& where, bool same_room) {
            cv::Mat mockup = room.clone();
            std::vector<std::string> paths{"art.png"};
            paste_artworks({where}, paths, mockup, source, buffers, {c.shape(where)},
                           PasteLook{.room_light = true, .seed = 5, .same_room = same_room});
            return mockup;
        };
        const cv::Mat first = paste_with(frame, false);
        EXPECT_EQ(cv::norm(first, paste_with(frame, true), cv::NORM_INF), 0.0);
        cv::Mat fresh = room.clone();
        paste(artwork, moved, c.shape(moved), fresh, PasteLook{.room_light = true, .seed = 5});
        EXPECT_EQ(cv::norm(fresh, paste_with(moved, true), cv::NORM_INF), 0.0);
    }
}

// The shadow darkens the edge that faces the light and hardly the others,
// following the paste's outline whatever its shape.
TEST(RoomLight, ShadowLiesAlongTheEdgeFacingTheLight) {
    const cv::Mat room = lit_wall({700, 500}, left_lit);
    const Frame frame{150, 100, 400, 300};
    const cv::Mat grey(96, 120, CV_8UC3, cv::Scalar::all(128));
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.name);
        cv::Mat mockup = room.clone();
        ASSERT_TRUE(paste(grey, frame, c.shape(frame), mockup, PasteLook{true, 1}).skipped.empty());
        const int row = frame.y + frame.h / 2;
        // Just inside the left and right edges, against a little further in.
        int left = frame.x - 10;
        while (mockup.at<cv::Vec3b>(row, left) == room.at<cv::Vec3b>(row, left)) ++left;
        int right = frame.x + frame.w + 10;
        while (mockup.at<cv::Vec3b>(row, right) == room.at<cv::Vec3b>(row, right)) --right;
        const auto level = [&](int x) {
            return luminance(linear_mean(mockup, cv::Rect(x, row - 2, 1, 5)));
        };
        // The first pixel in may be an anti-aliased one, part wall.
        const double left_shade = level(left + 2) / level(left + 12);
        const double right_shade = level(right - 2) / level(right - 12);
        // Every edge keeps a little of the shadow, up to 7.5 % at its very edge.
        EXPECT_LT(left_shade, 0.93);
        EXPECT_GT(right_shade, 0.94);
        EXPECT_LT(left_shade, right_shade - 0.03);

        // Cut by the picture's top, the frame goes on past it: no shadow there.
        const Frame at_top{150, 0, 400, 300};
        cv::Mat cut = room.clone();
        ASSERT_TRUE(paste(grey, at_top, c.shape(at_top), cut, PasteLook{true, 1}).skipped.empty());
        const int column = at_top.x + at_top.w / 2;
        const auto top_level = [&](int y) {
            return luminance(linear_mean(cut, cv::Rect(column - 2, y, 5, 1)));
        };
        EXPECT_GT(top_level(0) / top_level(12), 0.98);
    }
}

}  // namespace
}  // namespace ostrelle
