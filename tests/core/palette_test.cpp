#include "core/library/palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/io/image_io.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

struct Band {
    Rgb rgb;
    int alpha;
    int columns;
};

// An RGBA image of vertical bands, left to right, 10 rows high.
cv::Mat banded(const std::vector<Band>& bands) {
    int width = 0;
    for (const Band& band : bands) width += band.columns;
    cv::Mat rgba(10, width, CV_8UC4);
    int x = 0;
    for (const Band& band : bands) {
        rgba(cv::Rect(x, 0, band.columns, 10))
            .setTo(cv::Scalar(band.rgb[0], band.rgb[1], band.rgb[2], band.alpha));
        x += band.columns;
    }
    return rgba;
}

struct FlatCase {
    const char* name;
    std::vector<Band> bands;
    int color_count;
    Palette expected;
};

// Flat images give their exact colours, most dominant first.
TEST(Palette, FlatImagesGiveExactColours) {
    const Rgb red{200, 30, 40};
    const Rgb blue{20, 90, 160};
    const Rgb pink{254, 174, 201};
    const Rgb dark{12, 12, 14};
    const FlatCase cases[] = {
        {"one colour", {{red, 255, 5}}, 2, {red}},
        {"two colours, the second larger", {{red, 255, 3}, {blue, 255, 7}}, 2, {blue, red}},
        {"two colours asked for five", {{red, 255, 7}, {blue, 255, 3}}, 5, {red, blue}},
        {"three colours", {{dark, 255, 2}, {pink, 255, 5}, {blue, 255, 3}}, 3, {pink, blue, dark}},
        {"four colours",
         {{dark, 255, 4}, {pink, 255, 1}, {blue, 255, 8}, {red, 255, 2}},
         4,
         {blue, dark, red, pink}},
        // Transparent and nearly white pixels say nothing about the picture.
        {"transparent pixels left out", {{red, 124, 9}, {blue, 125, 1}}, 2, {blue}},
        {"near white left out", {{{251, 251, 251}, 255, 9}, {blue, 255, 1}}, 2, {blue}},
        {"almost white kept",
         {{{250, 255, 255}, 255, 9}, {blue, 255, 1}},
         2,
         {{250, 255, 255}, blue}},
        // ... unless nothing else is left.
        {"all white", {{{255, 255, 255}, 255, 4}}, 2, {{255, 255, 255}}},
        {"all transparent", {{red, 0, 3}, {blue, 0, 1}}, 2, {red, blue}},
    };
    for (const FlatCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_palette(banded(c.bands), c.color_count, 1), c.expected);
    }
}

// Each colour is the true average of its pixels.
TEST(Palette, ColourIsTrueAverageOfItsPixels) {
    // Three shades that share one histogram cell, in unequal numbers, enough of
    // them for the per-cell sums to outgrow their packed counters.
    const cv::Mat rgba =
        banded({{{96, 8, 200}, 255, 100}, {{99, 13, 203}, 255, 200}, {{97, 9, 201}, 255, 100}});
    EXPECT_EQ(extract_palette(rgba, 3, 1), (Palette{{98, 11, 202}}));

    // One colour asked of a two-colour image: their weighted mean.
    const cv::Mat two = banded({{{0, 100, 200}, 255, 3}, {{100, 0, 40}, 255, 1}});
    EXPECT_EQ(extract_palette(two, 1, 1), (Palette{{25, 75, 160}}));
}

TEST(Palette, QualityIsTheSamplingStep) {
    // Columns alternate red and blue; with an even width every second pixel is red.
    cv::Mat rgba(4, 6, CV_8UC4, cv::Scalar(20, 90, 160, 255));
    for (int x = 0; x < rgba.cols; x += 2) rgba.col(x).setTo(cv::Scalar(200, 30, 40, 255));

    Palette every_pixel = extract_palette(rgba, 2, 1);
    std::sort(every_pixel.begin(), every_pixel.end());
    EXPECT_EQ(every_pixel, (Palette{{20, 90, 160}, {200, 30, 40}}));
    EXPECT_EQ(extract_palette(rgba, 2, 2), (Palette{{200, 30, 40}}));
}

// Many colours are cut into as many distinct colours as asked.
TEST(Palette, CutIntoAsManyColoursAsAsked) {
    // A smooth gradient beside a flat block: plenty of cells to cut.
    cv::Mat rgba(64, 128, CV_8UC4, cv::Scalar(30, 60, 90, 255));
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            rgba.at<cv::Vec4b>(y, x) =
                cv::Vec4b(static_cast<uchar>(x * 4), static_cast<uchar>(y * 4),
                          static_cast<uchar>(255 - x * 2), 255);
        }
    }
    for (const int count : {2, 5, 8, 16, 40}) {
        SCOPED_TRACE(count);
        Palette palette = extract_palette(rgba, count, 1);
        ASSERT_EQ(palette.size(), static_cast<std::size_t>(count));
        std::sort(palette.begin(), palette.end());
        EXPECT_EQ(std::adjacent_find(palette.begin(), palette.end()), palette.end());
    }
}

// A colour picture needs no RGBA copy: it is taken as wholly opaque.
TEST(Palette, ColourPictureAsItsRgbaConversion) {
    cv::Mat bgr(60, 90, CV_8UC3);
    cv::randu(bgr, 0, 256);
    bgr(cv::Rect(0, 0, 30, 60)).setTo(cv::Scalar(255, 255, 255));  // left out as white
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    for (const int quality : {1, 3}) {
        EXPECT_EQ(extract_palette(bgr, 5, quality), extract_palette(rgba, 5, quality));
    }
    EXPECT_THROW(extract_palette(cv::Mat(4, 4, CV_8UC1), 2, 1), std::runtime_error);
}

TEST(Palette, AnArtworkFileWithTransparency) {
    test::TempDir dir;
    // Left half fully transparent red, right half opaque blue, as BGRA.
    cv::Mat bgra(6, 8, CV_8UC4, cv::Scalar(160, 90, 20, 255));
    bgra(cv::Rect(0, 0, 4, 6)).setTo(cv::Scalar(40, 30, 200, 0));
    const std::string path = dir.file("cutout.png");
    test::save_image(path, bgra);
    EXPECT_EQ(artwork_palette(read_image_file(path), 2), (Palette{{20, 90, 160}}));
}

TEST(Palette, UndecodableBytesThrow) {
    const std::string text = "not a picture";
    EXPECT_THROW(artwork_palette({text.begin(), text.end()}, 2), std::runtime_error);
    // A JPEG's first bytes and nothing after them.
    EXPECT_THROW(artwork_palette({0xFF, 0xD8, 0xFF, 0xE0}, 2), std::runtime_error);
}

}  // namespace
}  // namespace ostrelle
