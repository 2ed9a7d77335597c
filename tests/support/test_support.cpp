/*
 * Gives tests scratch folders, synthetic images and whole-file text access. A path from
 * TempDir::file can go straight to save_image or write_text, which also create the parent folder
 * themselves. Pixels are stored blue first as OpenCV expects, so flat_image and rgb_at swap
 * channels to let tests think in red, green, blue.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <sstream>

namespace ostrelle::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // The counter separates folders made within one process, the random number those of processes
    // running side by side.
    static std::atomic<unsigned> counter{0};
    std::random_device device;
    const fs::path dir = fs::temp_directory_path() / ("ostrelle-test-" + std::to_string(device()) +
                                                      "-" + std::to_string(counter.fetch_add(1)));
    fs::create_directories(dir);
    path_ = dir.string();
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing a filesystem_error, which would end
    // the program if it left a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& relative) const {
    const fs::path full = fs::path(path_) / relative;
    fs::create_directories(full.parent_path());
    return full.string();
}

void save_image(const std::string& path, const cv::Mat& image) {
    fs::create_directories(fs::path(path).parent_path());
    // A failed ASSERT returns from this function only; the calling test carries on unless it
    // checks for the failure.
    ASSERT_TRUE(cv::imwrite(path, image)) << path;
}

cv::Mat flat_image(int width, int height, int r, int g, int b) {
    return cv::Mat(height, width, CV_8UC3, cv::Scalar(b, g, r));
}

void paint_marker(cv::Mat& bgr, const cv::Rect& area) {
    // bgr(area) is a view sharing the image's pixels, so the caller's image changes; area must lie
    // inside it.
    bgr(area).setTo(cv::Scalar(201, 174, 254));
}

std::array<int, 3> rgb_at(const cv::Mat& bgr, int x, int y) {
    const cv::Vec3b pixel = bgr.at<cv::Vec3b>(y, x);
    return {pixel[2], pixel[1], pixel[0]};
}

void write_text(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    // A file that can't be opened gives an empty string, just like an empty file.
    buffer << in.rdbuf();
    return buffer.str();
}

// A small JPEG whose header claims the given size: its start-of-frame
// segment is rewritten, the pixels are left as they were.
std::string jpeg_claiming(int width, int height) {
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", test::flat_image(16, 16, 90, 90, 90), bytes);
    // Starts past the two-byte start-of-image marker; the i + 8 bound keeps the writes below
    // inside the buffer.
    for (std::size_t i = 2; i + 8 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            // Sizes are big-endian 16-bit, height first: 300 becomes 0x01, 0x2C. Values above
            // 65535 lose their upper bits.
            bytes[i + 5] = static_cast<unsigned char>(height >> 8);
            bytes[i + 6] = static_cast<unsigned char>(height & 0xFF);
            bytes[i + 7] = static_cast<unsigned char>(width >> 8);
            bytes[i + 8] = static_cast<unsigned char>(width & 0xFF);
            break;
        }
    }
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace ostrelle::test
