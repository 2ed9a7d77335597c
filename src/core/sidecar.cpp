/*
 * Locates the JSON file that sits beside an image and converts its contents to and from frames and
 * palettes. get_json_data turns an image path into parsed JSON, the two from_json functions check
 * and convert lists taken from such data, and the two to_json functions build the lists again. The
 * converters are all or nothing: one bad item rejects the whole list. An empty array is valid and
 * gives an empty list, which callers must tell apart from nullopt.
 */
#include "core/sidecar.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "core/file_io.h"
#include "core/output.h"

namespace ostrelle {

namespace {

// Tried in this order; ".jpeg" never ends in ".jpg", so no shorter wrong match.
constexpr std::array<std::string_view, 6> kExtensions = {".jpg",  ".png", ".jpeg",
                                                         ".webp", ".gif", ".bmp"};

// Fractional types are refused even when whole, so 2.0 gives nullopt.
std::optional<int> as_int(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // Large unsigned values are compared as unsigned; read as signed, 18446744073709551615 would
    // turn into -1 and pass the range test.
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

}  // namespace

// The match is case-sensitive: "room.JPG" has no known extension.
std::optional<std::string> get_extension(std::string_view filename) {
    for (const std::string_view extension : kExtensions) {
        if (filename.ends_with(extension)) return std::string(extension);
    }
    return std::nullopt;
}

// "room.jpeg" loses 5 of its 9 characters and becomes "room.json". With no known extension nothing
// is cut, so "room.tif" becomes "room.tif.json".
std::string sidecar_path(const std::string& image_path) {
    const std::optional<std::string> extension = get_extension(image_path);
    const std::size_t stem_length =
        image_path.size() - (extension ? extension->size() : std::size_t{0});
    return image_path.substr(0, stem_length) + ".json";
}

std::optional<Json> get_json_data(const std::string& mockup_path, const std::string& mockup_ext) {
    // The caller's extension is the one get_extension found; fall back to our own
    // rule should it not end the path.
    const std::string path =
        !mockup_ext.empty() && std::string_view(mockup_path).ends_with(mockup_ext)
            ? mockup_path.substr(0, mockup_path.size() - mockup_ext.size()) + ".json"
            : sidecar_path(mockup_path);

    std::error_code error;
    // The error code overload does not throw; a path that cannot be examined is reported as having
    // no JSON file.
    if (!std::filesystem::exists(to_path(path), error)) {
        print_line("No json file found for " + mockup_path);
        return std::nullopt;
    }
    // Read outside the try so that a read failure is not reported as invalid JSON.
    const std::string text = read_text_file(path);
    try {
        return parse_json(text);
    } catch (const std::exception& parse_error) {
        throw std::runtime_error("not valid JSON in " + path + ": " + parse_error.what());
    }
}

std::optional<std::vector<Frame>> frames_from_json(const Json& contours) {
    if (!contours.is_array()) return std::nullopt;
    std::vector<Frame> frames;
    frames.reserve(contours.size());
    for (const Json& item : contours) {
        // Each item is [x, y, w, h]. An item such as [10, 20, 0, 5] fails the size test below and
        // discards the frames already collected.
        if (!item.is_array() || item.size() != 4) return std::nullopt;
        std::array<int, 4> values{};
        for (std::size_t i = 0; i < 4; ++i) {
            const std::optional<int> value = as_int(item[i]);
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

std::optional<Palette> palette_from_json(const Json& colors) {
    if (!colors.is_array()) return std::nullopt;
    Palette palette;
    palette.reserve(colors.size());
    for (const Json& item : colors) {
        // Only the first three components count; any further ones must still be colour values.
        if (!item.is_array() || item.size() < 3) return std::nullopt;
        Rgb rgb{};
        for (std::size_t i = 0; i < item.size(); ++i) {
            const std::optional<int> value = as_int(item[i]);
            // [253, 172, 199, 255] gives {253, 172, 199}, while a fourth component of 300 rejects
            // the whole palette.
            if (!value || *value < 0 || *value > 255) return std::nullopt;
            if (i < 3) rgb[i] = *value;
        }
        palette.push_back(rgb);
    }
    return palette;
}

Json frames_to_json(const std::vector<Frame>& frames) {
    // Starting from an explicit array makes an empty input come out as [] and not null.
    Json list = Json::array();
    for (const Frame& frame : frames)
        list.push_back(Json::array({frame.x, frame.y, frame.w, frame.h}));
    return list;
}

// Writes three components per colour, so extra ones accepted by palette_from_json do not survive a
// round trip.
Json palette_to_json(const Palette& palette) {
    Json list = Json::array();
    for (const Rgb& rgb : palette) list.push_back(Json::array({rgb[0], rgb[1], rgb[2]}));
    return list;
}

}  // namespace ostrelle
