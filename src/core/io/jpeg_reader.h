#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "core/io/picture_codec.h"

// Plain JPEGs decoded by libjpeg with the settings OpenCV uses, so the pixels
// are those OpenCV gives, but strictly: where OpenCV fills a cut-off or
// corrupt body with grey and goes on, this fails.
namespace ostrelle {

// 8-bit blue-green-red, shrunk inside the codec by `scale` (1, 2, 4 or 8).
// Throws std::runtime_error with the decoder's own words on any error or
// warning about the coded data.
cv::Mat decode_jpeg_strict(const std::vector<unsigned char>& bytes, int scale,
                           const PixelAllocator& allocate);

}  // namespace ostrelle
