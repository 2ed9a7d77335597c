/*
 * Measures how well a picture's palette suits a mockup's, and loads the mockup's side of that
 * comparison from its sidecar. Palettes are converted to Oklab once, and the distances are then
 * taken between the converted colours. read_mockup_colors turns each unusable sidecar state into
 * one warning and an empty result.
 */
#include "core/plan/color_similarity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/io/output.h"
#include "core/library/sidecar.h"

namespace ostrelle {

// Channels go in as stored, 0..255, so white gets L of about 6.34 (the cube root of 255) and black
// 0; greys have a and b close to 0. Distances are on this scale, not on one where white is 1.
Oklab linear_srgb_to_oklab(const Rgb& rgb) {
    const double r = rgb[0];
    const double g = rgb[1];
    const double b = rgb[2];

    const double l = 0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b;
    const double m = 0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b;
    const double s = 0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b;

    const double l_ = std::cbrt(l);
    const double m_ = std::cbrt(m);
    const double s_ = std::cbrt(s);

    return Oklab{
        0.2104542553 * l_ + 0.7936177850 * m_ - 0.0040720468 * s_,
        1.9779984951 * l_ - 2.4285922050 * m_ + 0.4505937099 * s_,
        0.0259040371 * l_ + 0.7827717662 * m_ - 0.8086757660 * s_,
    };
}

double compute_color_distance(const Rgb& rgb1, const Rgb& rgb2) {
    return oklab_distance(linear_srgb_to_oklab(rgb1), linear_srgb_to_oklab(rgb2));
}

double oklab_distance(const Oklab& first, const Oklab& second) {
    const double dl = first.L - second.L;
    const double da = first.a - second.a;
    const double db = first.b - second.b;
    return std::sqrt(dl * dl + da * da + db * db);
}

// Converting ahead keeps the cube roots out of the pairwise loops in min_distances_sum.
std::vector<Oklab> to_oklab(const Palette& palette) {
    std::vector<Oklab> colors;
    colors.reserve(palette.size());
    for (const Rgb& rgb : palette) colors.push_back(linear_srgb_to_oklab(rgb));
    return colors;
}

double compute_colors_min_distances_sum(const Palette& image_colors, const Palette& mockup_colors) {
    return min_distances_sum(to_oklab(image_colors), to_oklab(mockup_colors));
}

// Each image colour adds the distance to its nearest mockup colour: distances {0.2, 0.5} and {0.9,
// 0.1} give 0.2 + 0.1 = 0.3. Swapping the arguments can change the result, since a mockup colour
// that is nearest to none adds nothing. It is a sum, not a mean, so it grows with the number of
// image colours.
double min_distances_sum(const std::vector<Oklab>& image_colors,
                         const std::vector<Oklab>& mockup_colors) {
    double sum = 0.0;
    // Without this, `nearest` would stay infinite and so would the sum.
    if (mockup_colors.empty()) return sum;
    for (const Oklab& color : image_colors) {
        double nearest = std::numeric_limits<double>::infinity();
        for (const Oklab& candidate : mockup_colors) {
            nearest = std::min(nearest, oklab_distance(color, candidate));
        }
        sum += nearest;
    }
    return sum;
}

// A usable sidecar may still have an empty frame list, so a returned value does not promise a
// frame.
std::optional<MockupColors> read_mockup_colors(const std::string& mockup_path, Log& log) {
    SidecarData sidecar = read_sidecar(mockup_path);
    switch (sidecar.state) {
        case SidecarState::missing:
            log.warning("No json file found for " + mockup_path);
            return std::nullopt;
        case SidecarState::not_a_file:
        case SidecarState::unreadable:
            log.warning("Cannot read the json file of " + mockup_path + ": " +
                        one_line(sidecar.reason));
            return std::nullopt;
        case SidecarState::not_json:
            log.warning("Cannot read the json file of " + mockup_path + ": " +
                        one_line("not valid JSON in " + sidecar.path + ": " + sidecar.reason));
            return std::nullopt;
        case SidecarState::not_object:
            log.warning("The json file of " + mockup_path + " does not hold an object");
            return std::nullopt;
        case SidecarState::incomplete:
            log.warning("No contours or colors found for " + mockup_path);
            return std::nullopt;
        case SidecarState::malformed:
            log.warning("Unusable contours or colors in the json file of " + mockup_path);
            return std::nullopt;
        case SidecarState::unknown_owner:
            // Another picture's frames, perhaps: never pasted at.
            log.warning(sidecar.reason);
            return std::nullopt;
        case SidecarState::usable:
            break;
    }
    // The lists are moved out of the local sidecar, which is not used afterwards. The extension
    // test is case-sensitive: "room.PNG" yields false.
    return MockupColors{std::move(sidecar.frames), std::move(sidecar.colors),
                        get_extension(mockup_path) == ".png", std::move(sidecar.shapes)};
}

}  // namespace ostrelle
