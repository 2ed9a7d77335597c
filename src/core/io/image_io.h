#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/io/picture_codec.h"

// Image files are read into memory with our own file access and decoded from
// the buffer, so every path works on every system. The first bytes choose the
// decoder: JPEG, PNG, WebP, HEIC/HEIF and AVIF are read, nothing else. Every
// picture comes out upright (EXIF orientation applied), in sRGB (its ICC
// profile honoured) and, where it had transparency, laid on white.
namespace ostrelle {

struct ImageSize {
    int width = 0;
    int height = 0;
};

// Pictures with more pixels are passed over without being decoded: a
// 100-megapixel photograph passes, a file that claims 20000 x 20000 does not.
inline constexpr long long kMaxImagePixels = 150'000'000;
// No picture we accept is larger; a bigger file is never read into memory.
inline constexpr std::uintmax_t kMaxImageFileBytes = std::uintmax_t{1} << 30;

// Reads an image file whole. Throws std::runtime_error when it cannot be read
// or is larger than kMaxImageFileBytes.
std::vector<unsigned char> read_image_file(const std::string& image_path);

// Throws std::runtime_error naming the picture and its size when it has more
// than kMaxImagePixels pixels.
void check_pixel_budget(const std::string& image_path, const ImageSize& size);

// True for JPEG bytes that end before their end-of-image marker: a cut-off
// file, which decodes with grey or smeared rows at the bottom.
bool jpeg_truncated(const std::vector<unsigned char>& bytes);
// The same for a file, reading only its start and its end.
bool jpeg_file_truncated(const std::string& image_path);

// Width and height of the upright picture, from the file header alone: the
// pixels are not decoded. Throws std::runtime_error when the file cannot be
// read, is not of a format we read, its header is not understood, or it is a
// JPEG whose body is far too short for the size its header claims.
ImageSize get_image_size(const std::string& image_path);

// The same from the bytes of a whole file; nothing when the header is not understood.
std::optional<ImageSize> image_size_of(const std::vector<unsigned char>& bytes);

// "(width, height)", as the diagnostic lines write a size.
std::string format_size(int width, int height);

// The picture as a viewer shows it: 8-bit, three channels in blue-green-red
// order, upright, sRGB, transparency on white. An empty Mat when the file
// cannot be read or decoded, or is beyond the budgets above (judged from the
// header before anything is decoded).
cv::Mat read_image(const std::string& image_path);

// The same decoding over bytes already in memory.
cv::Mat decode_image(const std::vector<unsigned char>& bytes);
// The same into memory the allocator gives, when it fits.
cv::Mat decode_image(const std::vector<unsigned char>& bytes, const PixelAllocator& allocate);

// The picture as decode_image gives it, reduced (area-averaged) to `size`,
// which is not larger than the picture: a JPEG is first reduced inside the
// codec as far as it can be without going below `size`. An empty Mat when it
// cannot be decoded.
cv::Mat decode_image_at(const std::vector<unsigned char>& bytes, cv::Size size,
                        const PixelAllocator& allocate);

// Upright, but in the colour numbers the file stores, its profile not
// applied: the numbers a user painted with a colour picker. Nothing when those
// are what decode_image gives anyway (a picture without a profile). Throws
// std::runtime_error saying why when the bytes cannot be decoded.
std::optional<cv::Mat> decode_stored_colours(const std::vector<unsigned char>& bytes);

// True when the bytes start like a JPEG file.
bool is_jpeg(const std::vector<unsigned char>& bytes);

// A JPEG decoded at 1/scale of its size inside the codec (scale 1, 2, 4 or 8),
// 8-bit blue-green-red, upright and sRGB like decode_image. Throws
// std::runtime_error when the bytes cannot be decoded.
cv::Mat decode_jpeg_reduced(const std::vector<unsigned char>& bytes, int scale);

// The bytes decoded to 8-bit RGBA (red, green, blue, alpha), upright and sRGB,
// transparency kept. Throws std::runtime_error saying why when they cannot be
// decoded.
cv::Mat decode_rgba(const std::vector<unsigned char>& bytes);

// The image decoded to 8-bit RGBA (red, green, blue, alpha), for the palette.
// Throws std::runtime_error when the file cannot be read or decoded.
cv::Mat read_image_rgba(const std::string& image_path);

// A small picture of the file for a thumbnail: at most max_side pixels on
// its longer side, 8-bit blue-green-red. A JPEG is decoded at a reduced size
// inside the codec, so even a large photograph costs little. An empty Mat
// when the file cannot be read or decoded. `scale`, when given, receives the
// thumbnail's width over the picture's.
cv::Mat read_thumbnail(const std::string& image_path, int max_side, double* scale = nullptr);

// Encodes with the encoder the file name's extension selects and default
// settings, then writes through a temporary file and a rename. Throws
// std::runtime_error on failure, leaving any existing file untouched.
void write_image(const std::string& image_path, const cv::Mat& image);

// Writes `image`, a decoding of `original` (the file's bytes) with some areas
// painted, over the file. A JPEG keeps its coded blocks wherever no pixel
// changed, and its segments and the way it is stored (jpeg_rewrite.h); a CMYK
// or 12-bit one, like every other picture, is encoded whole: a plain picture
// without metadata as write_image does, any other in its format with its ICC
// profile, EXIF and XMP, stored upright. Throws std::runtime_error on
// failure, leaving the file untouched.
void rewrite_image(const std::string& image_path, const cv::Mat& image,
                   const std::vector<unsigned char>& original);

}  // namespace ostrelle
