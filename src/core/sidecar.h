#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_format.h"
#include "core/palette.h"

// The sidecar file beside each base mockup: {"contours": [[x, y, w, h], ...],
// "colors": [[r, g, b], ...]}, the largest frame first.
namespace ostrelle {

struct Frame {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool operator==(const Frame&) const = default;
};

// The first of ".jpg", ".png", ".jpeg", ".webp", ".gif", ".bmp" with which the
// whole string ends, compared case-sensitively.
std::optional<std::string> get_extension(std::string_view filename);

// The image path with its final extension (as get_extension finds it)
// replaced by ".json". A path without such an extension gets ".json" appended.
std::string sidecar_path(const std::string& image_path);

// Reads and parses the sidecar of a base mockup. When there is no sidecar it
// prints "No json file found for {image path}" and returns nothing. A sidecar
// that exists but cannot be read or parsed throws std::runtime_error.
std::optional<Json> get_json_data(const std::string& mockup_path, const std::string& mockup_ext);

// The typed views of a sidecar's lists; nothing when the value has another shape
// (a frame that is not four whole numbers, a colour with fewer than three
// numbers or values outside 0..255).
std::optional<std::vector<Frame>> frames_from_json(const Json& contours);
std::optional<Palette> palette_from_json(const Json& colors);

Json frames_to_json(const std::vector<Frame>& frames);
Json palette_to_json(const Palette& palette);

}  // namespace ostrelle
