#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace ostrelle {

// Red, green, blue, each 0..255.
using Rgb = std::array<int, 3>;
// Most dominant colour first.
using Palette = std::vector<Rgb>;

// Modified median cut quantization over the pixels of an 8-bit RGBA image,
// sampling every `quality`-th pixel. Pixels that are mostly transparent or
// nearly white are left out unless that would leave nothing.
Palette extract_palette(const cv::Mat& rgba, int color_count, int quality);

// Decodes the file to RGBA and extracts its palette. Throws
// std::runtime_error when the file cannot be read or decoded.
Palette get_palette(const std::string& image_path, int color_count, int quality);

}  // namespace ostrelle
