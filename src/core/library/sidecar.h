#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/json_format.h"
#include "core/library/geometry.h"
#include "core/library/palette.h"

// The sidecar file beside each base mockup: {"contours": [[x, y, w, h], ...],
// "colors": [[r, g, b], ...]}, the largest frame first. Only when some frame
// is not a rectangle, "corners" (four [x, y] corners for a quadrilateral, null
// otherwise) follows and, when some frame is neither, "outlines" (the painted
// area's polygon, null otherwise), both aligned with "contours". Painted areas
// too small to be frames are listed in "small_areas" when there are any. This
// is the one reader and writer of these keys.
namespace ostrelle {

// The names the library scan accepts as pictures, compared case-sensitively.
inline constexpr std::array<std::string_view, 7> kAcceptedExtensions = {
    ".jpg", ".png", ".jpeg", ".webp", ".heic", ".heif", ".avif"};

// The extension, accepted or ".gif" or ".bmp", with which the whole string
// ends, compared case-sensitively.
std::optional<std::string> get_extension(std::string_view filename);

// The image path with its final extension (as get_extension finds it)
// replaced by ".json": "living.jpg" gives "living.json". A path without such
// an extension gets ".json" appended.
std::string stem_sidecar_path(const std::string& image_path);

// The image path with ".json" appended: "living.png" gives "living.png.json".
std::string own_sidecar_path(const std::string& image_path);

// The other pictures (files with an accepted extension) in the image's folder
// whose name differs from the image's only in that extension: "living.jpg"
// beside "living.png", as phones save "IMG.heic" beside "IMG.jpg".
std::vector<std::string> pictures_sharing_stem(const std::string& image_path);

// Where an image's sidecar is, by what its folder holds. A picture alone with
// its stem has stem_sidecar_path, as sidecars always had, or its
// own_sidecar_path when only that one is there (it was prepared beside a
// picture that has gone since). Pictures that share a stem each have their
// own_sidecar_path, so that neither takes the other's frames; a sidecar of
// the stem's name beside them, written before they were kept apart, belongs to
// one of them and nobody can tell which, so it is used by neither.
struct SidecarPlace {
    std::string path;
    std::vector<std::string> sharing;  // pictures_sharing_stem
    bool unknown_owner = false;        // `path` is a stem sidecar of such pictures
};
SidecarPlace locate_sidecar(const std::string& image_path);

// locate_sidecar's path. The one rule for every reader, writer and remover of
// sidecars.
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
    unknown_owner,  // a stem sidecar shared by pictures (SidecarPlace), not opened

};

struct SidecarData {
    SidecarState state = SidecarState::missing;
    std::string path;    // the sidecar path
    std::string reason;  // for not_a_file to malformed and unknown_owner: what is wrong
    std::vector<std::string> sharing;  // the other pictures with the image's stem
    Json object;                       // from incomplete on: the whole object, key order kept
    std::vector<Frame> frames;         // usable: as stored, largest first; may be empty
    std::vector<FrameShape> shapes;    // usable: one per frame ("corners", "outlines")
    Palette colors;                    // usable: as stored
    // usable: "small_areas" when it is a list of rectangles, else empty
    std::vector<Frame> small_areas;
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

// The value of "corners" (kind quadrilateral) or "outlines" (kind outline)
// for the shapes: the points of each shape of that kind, null for the others.
Json shape_points_to_json(const std::vector<FrameShape>& shapes, ShapeKind kind);

// The shapes of a sidecar object's frames, one per frame. A frame gets a
// rectangle when the object has neither key, when a key is not a list as
// long as "contours", or when its item is null or does not make sense for
// its rectangle (points outside it, a quadrilateral that is not convex), so
// that a damaged shape falls back to the way every frame used to be pasted.
std::vector<FrameShape> shapes_from_json(const Json& sidecar, const std::vector<Frame>& frames);

// What preparation found in a base mockup, to be kept in its sidecar.
struct PreparedFrames {
    std::vector<Frame> frames;       // largest first
    std::vector<FrameShape> shapes;  // one per frame
    Palette colors;
    std::vector<Frame> small_areas;  // painted, but too small to be frames
};

// Puts the found frames into a sidecar object, in place of what it held
// under these keys: "contours", "colors", "small_areas" only when there are
// any, and "corners" and "outlines" only when some frame needs them, so that
// a sidecar of rectangles alone stays as sidecars always were. The object's
// other keys keep their places; a new object gets the keys in this order.
void set_prepared_frames(Json& sidecar, const PreparedFrames& found);

// Writes a sidecar object to its path in the compact layout, through a
// temporary file.
void write_sidecar(const std::string& path, const Json& sidecar);

}  // namespace ostrelle
