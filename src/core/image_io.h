#pragma once

#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

// Image files are read into memory with our own file access and decoded from
// the buffer, so every path works on every system.
namespace ostrelle {

struct ImageSize {
    int width = 0;
    int height = 0;
};

// Width and height as stored in the file header: the pixels are not decoded
// and no orientation tag is applied. Throws std::runtime_error when the file
// cannot be read or its header is not understood.
ImageSize get_image_size(const std::string& image_path);

// The same from the bytes of a whole file; nothing when the header is not understood.
std::optional<ImageSize> image_size_of(const std::vector<unsigned char>& bytes);

// "(width, height)", as the diagnostic lines write a size.
std::string format_size(int width, int height);

// The equivalent of cv::imread in its default colour mode: 8-bit, three
// channels in blue-green-red order, orientation tag applied. An empty Mat
// when the file cannot be read or decoded.
cv::Mat read_image(const std::string& image_path);

// The same decoding over bytes already in memory.
cv::Mat decode_image(const std::vector<unsigned char>& bytes);

// True when the bytes start like a JPEG file.
bool is_jpeg(const std::vector<unsigned char>& bytes);

// A JPEG decoded at 1/scale of its size inside the codec (scale 1, 2, 4 or 8),
// 8-bit blue-green-red, orientation tag not applied. Throws
// std::runtime_error when the bytes cannot be decoded.
cv::Mat decode_jpeg_reduced(const std::vector<unsigned char>& bytes, int scale);

// The bytes decoded to 8-bit RGBA (red, green, blue, alpha). Throws
// std::runtime_error when they cannot be decoded.
cv::Mat decode_rgba(const std::vector<unsigned char>& bytes);

// The image decoded to 8-bit RGBA (red, green, blue, alpha), for the palette.
// Throws std::runtime_error when the file cannot be read or decoded.
cv::Mat read_image_rgba(const std::string& image_path);

// Encodes with the encoder the file name's extension selects and default
// settings, then writes through a temporary file and a rename. Throws
// std::runtime_error on failure, leaving any existing file untouched.
void write_image(const std::string& image_path, const cv::Mat& image);

}  // namespace ostrelle
