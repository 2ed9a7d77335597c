#pragma once

#include <opencv2/core/types.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_format.h"
#include "core/palette.h"

// The sidecar file beside each base mockup: {"contours": [[x, y, w, h], ...],
// "colors": [[r, g, b], ...]}, the largest frame first, with the shapes of
// frames that are not rectangles after them (frame_shape.h).
namespace ostrelle {

struct Frame {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool operator==(const Frame&) const = default;
};

// The shape of the painted area inside a frame's rectangle. Most frames fill
// their rectangle; a frame on a wall seen at an angle is a quadrilateral, an
// oval or round one is an outline.
enum class ShapeKind {
    rectangle,      // the painted area is its bounding rectangle
    quadrilateral,  // points: the corners clockwise, from the left end of the upper side
    outline,        // points: the painted area's outline polygon
};

struct FrameShape {
    ShapeKind kind = ShapeKind::rectangle;
    // In pixels of the base image, pixel centres at whole numbers as in
    // "contours"; fitted corners and edges fall between them.
    std::vector<cv::Point2d> points;
    bool operator==(const FrameShape&) const = default;
};

// The first of ".jpg", ".png", ".jpeg", ".webp", ".gif", ".bmp" with which the
// whole string ends, compared case-sensitively.
std::optional<std::string> get_extension(std::string_view filename);

// The image path with its final extension (as get_extension finds it)
// replaced by ".json". A path without such an extension gets ".json" appended.
// The one rule for every reader, writer and remover of sidecars.
std::string sidecar_path(const std::string& image_path);

// What stands at an image's sidecar path. The callers differ in what they do
// about each state and in the line they print, so the reader prints nothing.
enum class SidecarState {
    missing,     // nothing there
    not_a_file,  // something else than a file, a folder for instance
    unreadable,  // a file that cannot be read
    not_json,    // its text is not JSON
    not_object,  // JSON, but not an object
    incomplete,  // an object without "contours" or without "colors"
    malformed,   // both keys, but a list of another shape
    usable,
};

struct SidecarData {
    SidecarState state = SidecarState::missing;
    std::string path;                // the sidecar path
    std::string reason;              // for not_a_file to malformed: what is wrong
    Json object;                     // from incomplete on: the whole object, key order kept
    std::vector<Frame> frames;       // usable: as stored, largest first; may be empty
    std::vector<FrameShape> shapes;  // usable: one per frame ("corners", "outlines")
    Palette colors;                  // usable: as stored
};

// Reads and checks the sidecar of an image path. Never throws for what it finds
// on disk.
SidecarData read_sidecar(const std::string& image_path);

// The same checks on a sidecar's text; the path is left empty. Never throws.
SidecarData parse_sidecar(std::string_view text);

// The typed views of a sidecar's lists; nothing when the value has another shape
// (a frame that is not four whole numbers, a colour with fewer than three
// numbers or values outside 0..255).
std::optional<std::vector<Frame>> frames_from_json(const Json& contours);
std::optional<Palette> palette_from_json(const Json& colors);

// A JSON integer that fits an int.
std::optional<int> int_from_json(const Json& value);

Json frames_to_json(const std::vector<Frame>& frames);
Json palette_to_json(const Palette& palette);

}  // namespace ostrelle
