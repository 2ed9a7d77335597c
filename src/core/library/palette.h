#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "core/io/image_io.h"

namespace ostrelle {

// Red, green, blue, each 0..255.
using Rgb = std::array<int, 3>;
// Most dominant colour first.
using Palette = std::vector<Rgb>;

// Modified median cut quantization over the pixels of an 8-bit RGBA image,
// sampling every `quality`-th pixel. Pixels that are mostly transparent or
// nearly white are left out unless that would leave nothing. An 8-bit
// blue-green-red image counts as wholly opaque: the same palette as its RGBA
// conversion, without a copy of it. Pixels set in `left_out` (CV_8U, the
// image's size) take no part unless that would leave nothing, when the
// palette is the image's whole one.
Palette extract_palette(const cv::Mat& rgba, int color_count, int quality,
                        const cv::Mat& left_out = cv::Mat());

// An artwork's palette is taken from a reduced JPEG decode that keeps at
// least this many pixels: colour masses survive the scaling, and decoding at
// 1/4 or 1/8 inside the codec costs a fraction of a full decode.
inline constexpr long long kMinPalettePixels = 250'000;

// The palette of an image file's bytes, every pixel of what is decoded
// sampled: a JPEG at the smallest of 1/8, 1/4 and 1/2 of its size that keeps
// kMinPalettePixels, any other format in full. Throws std::runtime_error when
// the bytes cannot be decoded.
// `size` is the picture's header size when the caller has read it already.
Palette artwork_palette(const std::vector<unsigned char>& bytes, int color_count,
                        std::optional<ImageSize> size = std::nullopt);

}  // namespace ostrelle
