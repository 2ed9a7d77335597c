#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/io/output.h"
#include "core/library/geometry.h"
#include "core/library/palette.h"

// Colour matching: palettes are compared in Oklab, each colour of the first
// palette counting with the distance to its nearest colour in the second.
namespace ostrelle {

struct Oklab {
    double L = 0.0;
    double a = 0.0;
    double b = 0.0;
};

// The linear-sRGB-to-Oklab transform applied to raw 0..255 values (no scaling
// and no transfer curve), so white has an L of about 6.34.
Oklab linear_srgb_to_oklab(const Rgb& rgb);

// Euclidean distance of the two colours in Oklab.
double compute_color_distance(const Rgb& rgb1, const Rgb& rgb2);
double oklab_distance(const Oklab& first, const Oklab& second);

std::vector<Oklab> to_oklab(const Palette& palette);

// Artworks are matched by their two most dominant colours.
inline constexpr int kArtworkColorCount = 2;

// For every colour of image_colors, its distance to the nearest colour of
// mockup_colors, summed in order. Not symmetric. An empty mockup palette adds
// nothing (the rankings say "No colors found" once per colour of image_colors).
double compute_colors_min_distances_sum(const Palette& image_colors, const Palette& mockup_colors);
// The same over palettes already converted, bit for bit the same sum.
double min_distances_sum(const std::vector<Oklab>& image_colors,
                         const std::vector<Oklab>& mockup_colors);

// What the rankings use of a base mockup's sidecar.
struct MockupColors {
    std::vector<Frame> frames;  // as stored, largest first; may be empty
    Palette colors;
    bool transparent = false;        // the mockup is a ".png" file
    std::vector<FrameShape> shapes;  // one per frame
};

// Nothing, with a warning in `log`, when the sidecar cannot be read or lacks
// a key or a value of the expected shape.
std::optional<MockupColors> read_mockup_colors(const std::string& mockup_path, Log& log);

}  // namespace ostrelle
