#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <string>

namespace ostrelle::test {

// A fresh folder below the system's temporary folder, removed with its
// content when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() joined with a relative name ("a/b.jpg"); parent folders are created.
    std::string file(const std::string& relative) const;

private:
    std::string path_;
};

// Writes a BGR (or BGRA) image with the encoder its extension selects; fails the test on error.
void save_image(const std::string& path, const cv::Mat& image);

// A BGR image of the given size filled with one colour given as red, green, blue.
cv::Mat flat_image(int width, int height, int r, int g, int b);

// Paints a frame interior in the marker colour #feaec9 (w x h pixels at x, y) into a BGR image.
void paint_marker(cv::Mat& bgr, const cv::Rect& area);

// The colour of a BGR pixel as red, green, blue.
std::array<int, 3> rgb_at(const cv::Mat& bgr, int x, int y);

// The bytes of a small JPEG whose header claims the given size.
std::string jpeg_claiming(int width, int height);

void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);

}  // namespace ostrelle::test
