/*
 * Finds, reads, checks and writes the JSON file that holds a picture's frames, colours and frame
 * shapes. Reading first picks the path from which files exist beside the picture, then loads the
 * text and checks it key by key; the outcome comes back as a state with a reason rather than as an
 * exception. Frames and colours must be right or the whole file is refused, while shapes and small
 * areas are extras that are dropped when they don't fit. Writing goes the other way: found values
 * are set in an existing JSON object, whose other keys stay, and the result is then saved as
 * compact text. Shape lists are matched to frames by position alone, so both directions keep one
 * item per frame.
 */
#include "core/library/sidecar.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <span>
#include <system_error>
#include <utility>

#include "core/io/file_io.h"

namespace ostrelle {

namespace {

// Names the scan never takes as pictures, but which still have an extension
// (and so a stem) for sidecar and output names.
constexpr std::array<std::string_view, 2> kOtherExtensions = {".gif", ".bmp"};

// Stored points may lie this many pixels, and this share of the frame's size,
// past its rectangle: fitted corners lie past the painted pixels where a brush
// rounded them.
constexpr double kPointSlackPixels = 2.0;
constexpr double kPointSlackShare = 0.05;
// Coordinates are written with this many decimals at most.
constexpr double kStoredPrecision = 100.0;

// The [x, y] pairs of a list, each within a few pixels of the frame.
std::optional<std::vector<cv::Point2d>> points_in(const Json& list, const Frame& frame) {
    if (!list.is_array()) return std::nullopt;
    // The longer side sets the slack for both axes: a frame of 200 by 100 gives 2 + 0.05 * 200 =
    // 12 pixels in every direction.
    const double slack = kPointSlackPixels + kPointSlackShare * std::max(frame.w, frame.h);
    std::vector<cv::Point2d> points;
    points.reserve(list.size());
    for (const Json& item : list) {
        if (!item.is_array() || item.size() != 2 || !item[0].is_number() || !item[1].is_number()) {
            return std::nullopt;
        }
        const double x = item[0].get<double>();
        const double y = item[1].get<double>();
        // The last pixel column is x + w - 1, so with x = 10, w = 200 and a slack of 12, values
        // from -2 to 221 pass. One point outside refuses the whole list, since the remaining
        // points would describe another shape.
        if (!(x >= frame.x - slack && x <= frame.x + frame.w - 1 + slack && y >= frame.y - slack &&
              y <= frame.y + frame.h - 1 + slack)) {
            return std::nullopt;
        }
        points.emplace_back(x, y);
    }
    return points;
}

// OpenCV's convexity test takes float or int points but not doubles, hence the copy. Corners may
// run either way round.
bool convex(const std::vector<cv::Point2d>& points) {
    return cv::isContourConvex(std::vector<cv::Point2f>(points.begin(), points.end()));
}

// Whole numbers stay whole in the file, as in "contours".
Json coordinate_json(double value) {
    // 12.346 becomes 12.35, while 7.004 rounds to 7 and is then written as an integer. The limit
    // of 1e9 keeps the cast well inside the range of long long.
    const double kept = std::round(value * kStoredPrecision) / kStoredPrecision;
    if (kept == std::floor(kept) && std::abs(kept) < 1e9) {
        return Json(static_cast<long long>(kept));
    }
    return Json(kept);
}

Json points_to_json(const std::vector<cv::Point2d>& points) {
    Json list = Json::array();
    for (const cv::Point2d& p : points) {
        list.push_back(Json::array({coordinate_json(p.x), coordinate_json(p.y)}));
    }
    return list;
}

// The list under `key` when it has one item per frame.
const Json* aligned_list(const Json& sidecar, const char* key, std::size_t frame_count) {
    // A list of another length can't be matched to the frames by position, so it counts as absent.
    // The pointer leads into `sidecar` and holds only while that object lives unchanged.
    if (!sidecar.is_object()) return nullptr;
    const auto found = sidecar.find(key);
    if (found == sidecar.end() || !found->is_array() || found->size() != frame_count) {
        return nullptr;
    }
    return &*found;
}

// Whether the entry found at `path` bears that very name. The usual file
// systems of Windows and macOS find "IMG.JPG" for "IMG.jpg", a name the scan
// never takes for a picture; elsewhere the name found is the name asked.
bool named_exactly([[maybe_unused]] const std::string& path) {
#if defined(_WIN32) || defined(__APPLE__)
    // The folder is listed because its entries carry the names as stored, whereas asking for the
    // path would also accept another case. A folder that can't be listed gives false, and a bare
    // file name is looked up in the current folder.
    const std::filesystem::path wanted = to_path(path);
    std::error_code error;
    const std::filesystem::path folder =
        wanted.has_parent_path() ? wanted.parent_path() : std::filesystem::path(".");
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename() == wanted.filename()) return true;
    }
    return false;
#else
    return true;
#endif
}

}  // namespace

// Gives a value only for a JSON integer that fits an int, so 3.5, "3" and 3000000000 all give
// nullopt.
std::optional<int> int_from_json(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // Unsigned values are taken apart first: one above the signed 64-bit range would turn negative
    // if read as int64_t and could slip past the check below.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            return std::nullopt;
        }
        return static_cast<int>(number);
    }
    const auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(number);
}

// Compares the end of the name with both lists, case included, so a full path works as well as a
// bare name. The result keeps its dot.
std::optional<std::string> get_extension(std::string_view filename) {
    // No extension ends with another, so the order of the tests does not matter.
    using Names = std::span<const std::string_view>;
    for (const Names list : {Names(kAcceptedExtensions), Names(kOtherExtensions)}) {
        for (const std::string_view extension : list) {
            if (filename.ends_with(extension)) return std::string(extension);
        }
    }
    return std::nullopt;
}

// "a/b.gif" gives "a/b.json". A name without a known extension keeps all its characters, so its
// result equals that of own_sidecar_path.
std::string stem_sidecar_path(const std::string& image_path) {
    const std::optional<std::string> extension = get_extension(image_path);
    const std::size_t stem_length =
        image_path.size() - (extension ? extension->size() : std::size_t{0});
    return image_path.substr(0, stem_length) + ".json";
}

// Keeps the extension, so "a/b.gif" gives "a/b.gif.json" and pictures that differ only by
// extension get different files.
std::string own_sidecar_path(const std::string& image_path) { return image_path + ".json"; }

// Tries the stem with each other accepted extension and returns the files that exist, in the order
// of that list. The picture itself is never among them.
std::vector<std::string> pictures_sharing_stem(const std::string& image_path) {
    std::vector<std::string> sharing;
    const std::optional<std::string> extension = get_extension(image_path);
    if (!extension) return sharing;
    const std::string stem = image_path.substr(0, image_path.size() - extension->size());
    // A name that is all extension (".jpg") has no stem to share.
    if (stem.empty() || stem.back() == kPathSeparator || stem.back() == '/') return sharing;
    for (const std::string_view other : kAcceptedExtensions) {
        if (other == *extension) continue;
        std::string candidate = stem + std::string(other);
        // The existence test comes first, so the folder is listed only for a candidate that was
        // found.
        if (is_regular_file(candidate) && named_exactly(candidate)) {
            sharing.push_back(std::move(candidate));
        }
    }
    return sharing;
}

// Chooses the path for reading and for a new sidecar alike. With a shared stem it is the picture's
// own path, otherwise the stem's; when neither file exists, this is where a new one belongs.
SidecarPlace locate_sidecar(const std::string& image_path) {
    SidecarPlace place;
    place.sharing = pictures_sharing_stem(image_path);
    const std::string own = own_sidecar_path(image_path);
    const std::string stem = stem_sidecar_path(image_path);
    if (!place.sharing.empty()) {
        place.path = own;
        // Only the stem's file exists, and nothing in its name tells which of the sharing pictures
        // it was made for. Once an own sidecar exists, the stem's file is no longer considered.
        if (!entry_exists(own) && entry_exists(stem)) {
            place.path = stem;
            place.unknown_owner = true;
        }
        return place;
    }
    // The own name is used only when it alone exists, as when the picture that shared the stem has
    // since gone. If both exist, the stem's file wins.
    place.path = !entry_exists(stem) && entry_exists(own) ? own : stem;
    return place;
}

std::string sidecar_path(const std::string& image_path) { return locate_sidecar(image_path).path; }

SidecarData read_sidecar(const std::string& image_path) {
    SidecarData data;
    SidecarPlace place = locate_sidecar(image_path);
    data.path = std::move(place.path);
    data.sharing = std::move(place.sharing);
    // Moves `data` out, so each call must be returned at once. The path and sharing pictures set
    // above go along with the failure.
    const auto fail = [&](SidecarState state, std::string reason) {
        data.state = state;
        data.reason = std::move(reason);
        return std::move(data);
    };
    // Decided before the file is opened, so its contents are never taken for this picture's.
    if (place.unknown_owner) {
        std::string names = image_path;
        std::string own_names = own_sidecar_path(image_path);
        for (const std::string& other : data.sharing) {
            names += " and " + other;
            own_names += " or " + own_sidecar_path(other);
        }
        return fail(SidecarState::unknown_owner,
                    data.path + " may belong to " + names +
                        ", which share its name, so neither uses it: rename it to " + own_names +
                        " after the picture it was made for, or delete it to prepare them again");
    }

    // Links are followed: a dangling one is no sidecar.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(to_path(data.path), error);
    if (!std::filesystem::exists(status)) return data;
    // Never opened: reading a folder fails and reading a pipe would wait forever.
    if (!std::filesystem::is_regular_file(status)) {
        return fail(SidecarState::not_a_file, "cannot read " + data.path + ": not a file");
    }

    std::string text;
    try {
        text = read_text_file(data.path, Links::refuse);
    } catch (const std::exception& read_error) {
        return fail(SidecarState::unreadable, read_error.what());
    }
    // parse_sidecar sees only the text and starts from an empty result, so path and sharing are
    // put back afterwards, also when parsing failed.
    SidecarData parsed = parse_sidecar(text);
    parsed.path = std::move(data.path);
    parsed.sharing = std::move(data.sharing);
    return parsed;
}

// Checks run from the outside in, and the first failure decides the state. For an incomplete or
// malformed sidecar `object` keeps the parsed JSON, so its other keys are still at hand.
SidecarData parse_sidecar(std::string_view text) {
    SidecarData data;
    const auto fail = [&](SidecarState state, std::string reason) {
        data.state = state;
        data.reason = std::move(reason);
        return std::move(data);
    };
    try {
        data.object = parse_json(text);
    } catch (const std::exception& parse_error) {
        return fail(SidecarState::not_json, parse_error.what());
    }
    if (!data.object.is_object()) {
        // Drops a parsed list or number, so that `object` is either null or a real JSON object.
        data.object = Json();
        return fail(SidecarState::not_object, "not a JSON object");
    }
    // Both keys must be present before the at() calls below, which throw for a missing one.
    for (const char* key : {"contours", "colors"}) {
        if (!data.object.contains(key)) {
            return fail(SidecarState::incomplete, "no \"" + std::string(key) + "\" key");
        }
    }
    std::optional<std::vector<Frame>> frames = frames_from_json(data.object.at("contours"));
    if (!frames) {
        return fail(SidecarState::malformed,
                    "\"contours\" is not a list of [x, y, w, h] rectangles");
    }
    std::optional<Palette> colors = palette_from_json(data.object.at("colors"));
    if (!colors) {
        return fail(SidecarState::malformed, "\"colors\" is not a list of [r, g, b] colours");
    }
    data.state = SidecarState::usable;
    // Shapes need the frames for their count and bounds, so this must run before `frames` is moved
    // from below.
    data.shapes = shapes_from_json(data.object, *frames);
    if (const auto small = data.object.find("small_areas"); small != data.object.end()) {
        // A malformed list becomes an empty one and leaves the sidecar usable.
        data.small_areas = frames_from_json(*small).value_or(std::vector<Frame>{});
    }
    data.frames = std::move(*frames);
    data.colors = std::move(*colors);
    return data;
}

// One bad item refuses the whole list, because skipping it would shift the later frames against
// "corners" and "outlines". An empty list is valid and gives no frames.
std::optional<std::vector<Frame>> frames_from_json(const Json& contours) {
    if (!contours.is_array()) return std::nullopt;
    std::vector<Frame> frames;
    frames.reserve(contours.size());
    for (const Json& item : contours) {
        if (!item.is_array() || item.size() != 4) return std::nullopt;
        std::array<int, 4> values{};
        for (std::size_t i = 0; i < 4; ++i) {
            const std::optional<int> value = int_from_json(item[i]);
            if (!value) return std::nullopt;
            values[i] = *value;
        }
        const Frame frame{values[0], values[1], values[2], values[3]};
        // A frame lies inside its image and covers at least one pixel.
        if (frame.x < 0 || frame.y < 0 || frame.w < 1 || frame.h < 1) return std::nullopt;
        frames.push_back(frame);
    }
    return frames;
}

// [255, 0, 16, 128] is read as 255, 0, 16, while [255, 0, 16, 300] refuses the whole palette.
std::optional<Palette> palette_from_json(const Json& colors) {
    if (!colors.is_array()) return std::nullopt;
    Palette palette;
    palette.reserve(colors.size());
    for (const Json& item : colors) {
        // Only the first three components count; any further ones must still be colour values.
        if (!item.is_array() || item.size() < 3) return std::nullopt;
        Rgb rgb{};
        for (std::size_t i = 0; i < item.size(); ++i) {
            const std::optional<int> value = int_from_json(item[i]);
            if (!value || *value < 0 || *value > 255) return std::nullopt;
            if (i < 3) rgb[i] = *value;
        }
        palette.push_back(rgb);
    }
    return palette;
}

Json frames_to_json(const std::vector<Frame>& frames) {
    Json list = Json::array();
    for (const Frame& frame : frames)
        list.push_back(Json::array({frame.x, frame.y, frame.w, frame.h}));
    return list;
}

Json palette_to_json(const Palette& palette) {
    Json list = Json::array();
    for (const Rgb& rgb : palette) list.push_back(Json::array({rgb[0], rgb[1], rgb[2]}));
    return list;
}

// A shape of another kind becomes null to hold its place: a quadrilateral followed by an outline
// gives "corners" as [points, null] and "outlines" as [null, points].
Json shape_points_to_json(const std::vector<FrameShape>& shapes, ShapeKind kind) {
    Json list = Json::array();
    for (const FrameShape& shape : shapes) {
        list.push_back(shape.kind == kind ? points_to_json(shape.points) : Json(nullptr));
    }
    return list;
}

// Returns exactly one shape per frame. Corners are tried first, then the outline; a frame for
// which neither holds up keeps a default FrameShape, so bad shape data never costs the frame
// itself.
std::vector<FrameShape> shapes_from_json(const Json& sidecar, const std::vector<Frame>& frames) {
    std::vector<FrameShape> shapes(frames.size());
    const Json* corners = aligned_list(sidecar, "corners", frames.size());
    const Json* outlines = aligned_list(sidecar, "outlines", frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (corners && !(*corners)[i].is_null()) {
            std::optional<std::vector<cv::Point2d>> points = points_in((*corners)[i], frames[i]);
            // Four corners that cross or bend inwards are passed over, and the frame's outline, if
            // there is one, still gets its chance.
            if (points && points->size() == 4 && convex(*points)) {
                shapes[i] = FrameShape{ShapeKind::quadrilateral, std::move(*points)};
                continue;
            }
        }
        if (outlines && !(*outlines)[i].is_null()) {
            std::optional<std::vector<cv::Point2d>> points = points_in((*outlines)[i], frames[i]);
            if (points && points->size() >= 3) {
                shapes[i] = FrameShape{ShapeKind::outline, std::move(*points)};
            }
        }
    }
    return shapes;
}

// Replaces or erases every key it is responsible for, so nothing from an earlier preparation
// survives beside new frames. `found.shapes` needs one item per frame, or the lists are ignored
// when read back. A null `sidecar` becomes an object at the first assignment, which therefore has
// to precede the erase calls.
void set_prepared_frames(Json& sidecar, const PreparedFrames& found) {
    sidecar["contours"] = frames_to_json(found.frames);
    sidecar["colors"] = palette_to_json(found.colors);
    // Kept only when there are any, for "Check base mockups" to show.
    if (found.small_areas.empty()) {
        sidecar.erase("small_areas");
    } else {
        sidecar["small_areas"] = frames_to_json(found.small_areas);
    }
    // Sidecars of rectangles alone stay as they always were; older versions
    // read any of them by "contours".
    const auto has = [&](ShapeKind kind) {
        return std::any_of(found.shapes.begin(), found.shapes.end(),
                           [kind](const FrameShape& shape) { return shape.kind == kind; });
    };
    if (!has(ShapeKind::quadrilateral) && !has(ShapeKind::outline)) {
        sidecar.erase("corners");
        sidecar.erase("outlines");
    } else {
        // Written even when all shapes are outlines; the list then holds only nulls, and reading
        // moves on to "outlines".
        sidecar["corners"] = shape_points_to_json(found.shapes, ShapeKind::quadrilateral);
        if (has(ShapeKind::outline)) {
            sidecar["outlines"] = shape_points_to_json(found.shapes, ShapeKind::outline);
        } else {
            // Old outlines of the same length would otherwise be read for frames whose "corners"
            // entry is null.
            sidecar.erase("outlines");
        }
    }
}

// The text is complete before writing starts, so JSON that can't be turned into text leaves the
// file at `path` as it was.
void write_sidecar(const std::string& path, const Json& sidecar) {
    write_file_atomic(path, to_compact_json(sidecar));
}

}  // namespace ostrelle
