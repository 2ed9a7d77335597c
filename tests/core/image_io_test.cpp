#include "core/image_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

namespace fs = std::filesystem;

// A wide image, so that a swapped width and height shows.
cv::Mat wide_image() {
    cv::Mat image = test::flat_image(90, 60, 40, 120, 200);
    image(cv::Rect(0, 0, 10, 5)).setTo(cv::Scalar(0, 0, 0));
    return image;
}

std::string as_text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::vector<unsigned char> encode(const char* extension, const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(cv::imencode(extension, image, bytes));
    return bytes;
}

// A JPEG whose EXIF orientation says "rotate 90 degrees clockwise to view".
std::string jpeg_with_orientation_tag(const cv::Mat& image) {
    const std::vector<unsigned char> plain = encode(".jpg", image);
    const std::string tiff = std::string("MM\0*\0\0\0\x08", 8) +  // big-endian header, IFD at 8
                             std::string("\0\x01", 2) +           // one entry
                             std::string("\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 12) +
                             std::string("\0\0\0\0", 4);  // no further IFD
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    const std::size_t length = payload.size() + 2;
    const std::string segment =
        std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
    const std::string text = as_text(plain);
    return text.substr(0, 2) + segment + text.substr(2);
}

// A JPEG whose frame header lies past the first 256 KiB, behind comment segments.
std::string jpeg_with_late_header(const cv::Mat& image) {
    const std::string text = as_text(encode(".jpg", image));
    std::string comments;
    for (int i = 0; i < 5; ++i) {
        const std::size_t length = 60000;
        comments += std::string("\xFF\xFE", 2) + char(length >> 8) + char(length & 0xFF) +
                    std::string(length - 2, 'x');
    }
    return text.substr(0, 2) + comments + text.substr(2);
}

TEST(ImageIoTest, HeaderSizeOfEveryAcceptedFormat) {
    test::TempDir dir;
    for (const char* name : {"wide.jpg", "wide.jpeg", "wide.png", "wide.webp"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        test::save_image(path, wide_image());
        const ImageSize size = get_image_size(path);
        EXPECT_EQ(format_size(size.width, size.height), "(90, 60)");
    }
}

TEST(ImageIoTest, HeaderSizeIgnoresTheOrientationTagWhileDecodingAppliesIt) {
    test::TempDir dir;
    const std::string path = dir.file("turned.jpg");
    write_file_atomic(path, jpeg_with_orientation_tag(wide_image()));

    const ImageSize size = get_image_size(path);
    EXPECT_EQ(size.width, 90);
    EXPECT_EQ(size.height, 60);
    const cv::Mat decoded = read_image(path);
    EXPECT_EQ(decoded.cols, 60);
    EXPECT_EQ(decoded.rows, 90);
}

TEST(ImageIoTest, HeaderSizeFoundPastALongPrefix) {
    test::TempDir dir;
    const std::string path = dir.file("late.jpg");
    write_file_atomic(path, jpeg_with_late_header(wide_image()));
    ASSERT_GT(fs::file_size(path), 256u * 1024u);
    const ImageSize size = get_image_size(path);
    EXPECT_EQ(size.width, 90);
    EXPECT_EQ(size.height, 60);
}

TEST(ImageIoTest, FileNamesThatAreNotUtf8) {
    test::TempDir dir;
    const std::string path = join_path(dir.path(), "caf\xE9 \xFF.png");
    write_file_atomic(path, as_text(encode(".png", wide_image())));

    EXPECT_EQ(get_image_size(path).width, 90);
    EXPECT_EQ(read_image(path).cols, 90);
    EXPECT_EQ(read_image_rgba(path).cols, 90);
    write_image(path, test::flat_image(4, 3, 1, 2, 3));
    EXPECT_EQ(read_image(path).cols, 4);
}

TEST(ImageIoTest, UnreadableFilesFailTheirOwnWay) {
    test::TempDir dir;
    const std::string garbage = dir.file("garbage.jpg");
    test::write_text(garbage, "this is not an image");
    const std::string empty = dir.file("empty.png");
    test::write_text(empty, "");
    const std::string missing = dir.file("missing.png");

    for (const std::string& path : {garbage, empty, missing}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(get_image_size(path), std::runtime_error);
        EXPECT_TRUE(read_image(path).empty());
        EXPECT_THROW(read_image_rgba(path), std::runtime_error);
    }
}

TEST(ImageIoTest, ColourDecodingGivesThreeChannelsOfAnySource) {
    test::TempDir dir;
    const std::string grey = dir.file("grey.png");
    test::save_image(grey, cv::Mat(3, 4, CV_8UC1, cv::Scalar(77)));
    const std::string with_alpha = dir.file("alpha.png");
    test::save_image(with_alpha, cv::Mat(3, 4, CV_8UC4, cv::Scalar(10, 20, 30, 0)));

    const cv::Mat from_grey = read_image(grey);
    ASSERT_EQ(from_grey.type(), CV_8UC3);
    EXPECT_EQ(test::rgb_at(from_grey, 1, 1), (std::array<int, 3>{77, 77, 77}));
    const cv::Mat from_alpha = read_image(with_alpha);
    ASSERT_EQ(from_alpha.type(), CV_8UC3);
    EXPECT_EQ(test::rgb_at(from_alpha, 1, 1), (std::array<int, 3>{30, 20, 10}));
}

struct RgbaCase {
    const char* name;
    cv::Mat image;
    cv::Vec4b expected;  // red, green, blue, alpha
};

TEST(ImageIoTest, RgbaDecodingOfEverySourceLayout) {
    test::TempDir dir;
    const RgbaCase cases[] = {
        {"bgr.png", cv::Mat(2, 3, CV_8UC3, cv::Scalar(10, 20, 30)), {30, 20, 10, 255}},
        {"bgra.png", cv::Mat(2, 3, CV_8UC4, cv::Scalar(10, 20, 30, 40)), {30, 20, 10, 40}},
        {"grey.png", cv::Mat(2, 3, CV_8UC1, cv::Scalar(99)), {99, 99, 99, 255}},
        {"grey16.png", cv::Mat(2, 3, CV_16UC1, cv::Scalar(257 * 99)), {99, 99, 99, 255}},
        {"bgra16.png",
         cv::Mat(2, 3, CV_16UC4, cv::Scalar(257 * 10, 257 * 20, 257 * 30, 257 * 40)),
         {30, 20, 10, 40}},
        {"bgr.webp", cv::Mat(2, 3, CV_8UC3, cv::Scalar(0, 0, 255)), {255, 0, 0, 255}},
    };
    for (const RgbaCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        test::save_image(path, c.image);
        const cv::Mat rgba = read_image_rgba(path);
        ASSERT_EQ(rgba.type(), CV_8UC4);
        ASSERT_EQ(rgba.size(), cv::Size(3, 2));
        const cv::Vec4b pixel = rgba.at<cv::Vec4b>(1, 2);
        for (int channel = 0; channel < 4; ++channel) {
            // WebP is lossy even at its best setting.
            EXPECT_NEAR(pixel[channel], c.expected[channel], 3) << "channel " << channel;
        }
    }
}

TEST(ImageIoTest, WriteEncodesByExtensionAndReplacesTheFileWhole) {
    test::TempDir dir;
    cv::Mat image = test::flat_image(8, 6, 200, 100, 50);
    image.at<cv::Vec3b>(2, 3) = cv::Vec3b(1, 2, 3);

    const std::string png = dir.file("shot.png");
    test::write_text(png, std::string(100000, 'x'));  // a longer old file
    write_image(png, image);
    const cv::Mat back = cv::imread(png, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);

    const std::string jpeg = dir.file("shot.jpeg");
    write_image(jpeg, image);
    EXPECT_EQ(test::read_text(jpeg).substr(0, 2), "\xFF\xD8");

    // An extension no encoder knows: nothing is written, the old file stays.
    const std::string odd = dir.file("shot.xyz");
    test::write_text(odd, "keep me");
    EXPECT_THROW(write_image(odd, image), std::runtime_error);
    EXPECT_EQ(test::read_text(odd), "keep me");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"shot.jpeg", "shot.png", "shot.xyz"}));
}

}  // namespace
}  // namespace ostrelle
