#pragma once

#include <cstddef>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

// The pictures of the outside world as libvips reads and writes them: EXIF
// orientation, ICC profiles, transparency and the phone formats. image_io is
// the only user; everything else sees upright sRGB pixels.
namespace ostrelle {

enum class PictureFormat { unknown, jpeg, png, webp, heif };

// What the first bytes say the file is; unknown for anything we do not read,
// whatever its name.
PictureFormat sniff_picture_format(const unsigned char* data, std::size_t size);

struct PictureHeader {
    PictureFormat format = PictureFormat::unknown;
    int width = 0;  // upright, orientation tag applied
    int height = 0;
    // No profile, no turning, no transparency, no unusual colour space: the
    // picture decodes the way it always did, through OpenCV.
    bool plain = false;
    // EXIF, XMP or IPTC that a rewrite must keep.
    bool metadata = false;
    // The EXIF orientation tag, 1 to 8 (1: stored upright).
    int orientation = 1;
};

// The header alone, nothing decoded; nothing when the format is not ours or
// the header is not understood.
std::optional<PictureHeader> read_picture_header(const unsigned char* data, std::size_t size);

enum class PixelLayout {
    bgr,   // 8-bit blue-green-red, transparency laid on white
    rgba,  // 8-bit red-green-blue-alpha
};

// Memory for the decoded pixels, so that a caller's pool can be filled in place.
using PixelAllocator = std::function<cv::Mat(int rows, int cols, int type)>;

// Decodes through libvips: upright, converted to sRGB from its profile, 8-bit.
// A JPEG may be shrunk by 2, 4 or 8 inside the codec. A decoder's warning
// fails the picture. Throws std::runtime_error naming what went wrong.
cv::Mat decode_picture(const std::vector<unsigned char>& bytes, PictureFormat format,
                       PixelLayout layout, int shrink, const PixelAllocator& allocate);

// The picture upright in its own colours (no profile conversion), 8-bit
// blue-green-red, transparency laid on white: what a rewrite starts from.
cv::Mat decode_picture_native(const std::vector<unsigned char>& bytes);

// Encodes `native` (blue-green-red, in the source's own colours, upright) in
// the source's format with the source's ICC profile and EXIF, the orientation
// tag reset to upright. Its pixels are turned to red-green-blue in place
// and handed to the encoder as they lie, so a large picture is not copied
// twice on its way out. Throws std::runtime_error on failure.
std::vector<unsigned char> encode_like_source(cv::Mat& native,
                                              const std::vector<unsigned char>& source);

// Encodes `bgr` (8-bit blue-green-red, sRGB) as a new file of `format` (png
// or webp) at `quality` (1 to 100; PNG ignores it), carrying `profile` as its
// ICC profile. libvips adds an EXIF block of its own (sizes and resolution)
// to a WebP file; output_encoder takes it out. Both formats are written at
// their codec's fastest settings that keep the file's size and quality.
// Throws std::runtime_error on failure.
std::vector<unsigned char> encode_picture(const cv::Mat& bgr, PictureFormat format, int quality,
                                          const std::vector<unsigned char>& profile);

}  // namespace ostrelle
