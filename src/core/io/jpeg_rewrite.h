#pragma once

#include <opencv2/core.hpp>
#include <optional>
#include <vector>

// A JPEG photograph rewritten where some of its pixels changed, and nowhere
// else: its DCT coefficients are kept, and only the MCUs that hold a changed
// pixel are coded again, with the photograph's own quantisation tables and
// sampling. Every other MCU decodes to the same pixels as before. The file
// comes out baseline, with the standard Huffman tables and a restart marker
// after every MCU row, so its rows can later be cut and joined; its APP and
// COM segments (EXIF with its orientation, ICC profile, XMP) are kept as they
// were, and it stays stored the way it was (turned by its orientation tag).
namespace ostrelle {

// `changed` (8-bit, non-zero where a pixel changed) and `upright` (8-bit
// blue-green-red, the new pixels where `changed` says so) are the picture
// upright, as the EXIF `orientation` (1 to 8) turns the stored one. The new
// pixels are taken to be in the picture's own colours. Nothing when the JPEG
// is of a kind this leaves to a whole re-encoding: CMYK or YCCK, not 8 bits
// per sample, or of an unusual component count. Throws std::runtime_error
// with the decoder's words when the bytes cannot be read.
std::optional<std::vector<unsigned char>> rewrite_jpeg_changes(
    const std::vector<unsigned char>& original, const cv::Mat& changed, const cv::Mat& upright,
    int orientation);

}  // namespace ostrelle
