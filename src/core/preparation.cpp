#include "core/preparation.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/file_io.h"
#include "core/frame_shape.h"
#include "core/image_io.h"
#include "core/json_format.h"
#include "core/output.h"
#include "core/palette.h"
#include "core/sidecar.h"

namespace ostrelle {

namespace {

// Every pixel counts when a base mockup is prepared once.
constexpr int kPaletteQuality = 1;

// The sidecar object to fill: the existing one, whose other keys keep their
// places, or a new one. A sidecar that is there but unusable stops this image.
Json object_to_fill(SidecarData& existing) {
    switch (existing.state) {
        case SidecarState::missing: {
            Json fresh = Json::object();
            fresh["contours"] = Json::array();
            fresh["colors"] = Json::array();
            return fresh;
        }
        case SidecarState::not_a_file:
        case SidecarState::unreadable:
            throw std::runtime_error("its sidecar cannot be read (" + existing.reason + ")");
        case SidecarState::not_json:
            throw std::runtime_error("its sidecar " + existing.path + " is not valid JSON");
        case SidecarState::not_object:
            throw std::runtime_error("its sidecar " + existing.path + " is not a JSON object");
        case SidecarState::incomplete:
            throw std::runtime_error("its sidecar " + existing.path + " has " + existing.reason);
        case SidecarState::malformed:
        case SidecarState::usable:
            break;  // both lists are replaced whatever they held
    }
    return std::move(existing.object);
}

cv::Scalar rgb_bound(const Rgb& bound) { return cv::Scalar(bound[0], bound[1], bound[2]); }

std::string describe_outlines(const std::string& image_path,
                              const std::vector<std::vector<cv::Point>>& outlines) {
    std::string text = "Contours found in " + image_path + ": [";
    for (std::size_t i = 0; i < outlines.size(); ++i) {
        if (i > 0) text += ", ";
        text += '[';
        for (std::size_t j = 0; j < outlines[i].size(); ++j) {
            if (j > 0) text += ", ";
            text += '[' + std::to_string(outlines[i][j].x) + ", " +
                    std::to_string(outlines[i][j].y) + ']';
        }
        text += ']';
    }
    text += ']';
    return text;
}

// The marker areas of a BGR image, largest enclosed area first; equal areas keep
// the order in which they were found.
std::vector<std::vector<cv::Point>> find_marker_outlines(const cv::Mat& bgr,
                                                         const PreparationOptions& options) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    cv::Mat mask;
    cv::inRange(rgb, rgb_bound(options.lower_bound), rgb_bound(options.upper_bound), mask);
    std::vector<std::vector<cv::Point>> found;
    cv::findContours(mask, found, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);

    std::vector<double> areas(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) areas[i] = cv::contourArea(found[i]);
    std::vector<std::size_t> order(found.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return areas[a] > areas[b]; });

    std::vector<std::vector<cv::Point>> sorted;
    sorted.reserve(found.size());
    for (const std::size_t i : order) sorted.push_back(std::move(found[i]));
    return sorted;
}

void notify(const PreparationObserver& after_step, const std::string& image_path,
            PreparationStep step) {
    if (after_step) after_step(image_path, step);
}

// The palette as the palette extractor takes it from the file: every pixel of
// the RGBA decoding, transparency included.
Palette palette_of(const std::vector<unsigned char>& bytes, const std::string& image_path,
                   int color_count) {
    cv::Mat rgba;
    try {
        rgba = decode_rgba(bytes);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("cannot decode " + image_path);
    }
    return extract_palette(rgba, color_count, kPaletteQuality);
}

void prepare_one(const std::string& image_path, const PreparationOptions& options,
                 const PreparationObserver& after_step) {
    SidecarData existing = read_sidecar(image_path);
    Json sidecar = object_to_fill(existing);

    // Read once: the palette and the frames come from the same painted
    // photograph. Its two decodings differ (RGBA for the palette, colour mode
    // for the frames), so each is made from the bytes.
    const std::vector<unsigned char> bytes = read_image_file(image_path);
    // Judged by its header before any pixel is decoded.
    if (const std::optional<ImageSize> size = image_size_of(bytes)) {
        check_pixel_budget(image_path, *size);
    }
    if (jpeg_truncated(bytes)) {
        print_warning("The picture " + image_path + " is cut off: its bottom rows may be missing");
    }
    const Palette palette = palette_of(bytes, image_path, options.color_count);
    notify(after_step, image_path, PreparationStep::palette_taken);

    cv::Mat image = decode_image(bytes);
    if (image.empty()) throw std::runtime_error("the image cannot be decoded");

    // Found once, before any white is painted, so one frame never hides another.
    const std::vector<std::vector<cv::Point>> outlines = find_marker_outlines(image, options);
    print_line(describe_outlines(image_path, outlines));

    const double pixel_count = static_cast<double>(image.rows) * static_cast<double>(image.cols);
    std::vector<Frame> frames;
    std::vector<FrameShape> shapes;
    for (const std::vector<cv::Point>& outline : outlines) {
        const cv::Rect rect = cv::boundingRect(outline);
        const double share = static_cast<double>(rect.width) * rect.height / pixel_count;
        if (share <= options.shape_detection_threshold) continue;
        frames.push_back({rect.x, rect.y, rect.width, rect.height});
        shapes.push_back(find_frame_shape(outline));
        if (shapes.back().kind != ShapeKind::rectangle) {
            // A frame seen at an angle or an oval: the wall and moulding
            // around the painted area stay as they are.
            whiten_painted_area(image, outline);
            continue;
        }
        // Both corners are painted: the white reaches one column and one row
        // past the frame, cut at the image border.
        cv::rectangle(image, cv::Point(rect.x, rect.y),
                      cv::Point(rect.x + rect.width, rect.y + rect.height),
                      cv::Scalar(255, 255, 255), -1);
    }
    notify(after_step, image_path, PreparationStep::frames_found);

    // The sidecar first: a whitened photograph whose frames are not recorded
    // could never be prepared again, a painted one with its sidecar is usable.
    sidecar["contours"] = frames_to_json(frames);
    sidecar["colors"] = palette_to_json(palette);
    // Sidecars of rectangles alone stay as they always were; older versions
    // read any of them by "contours".
    if (all_rectangles(shapes)) {
        sidecar.erase("corners");
        sidecar.erase("outlines");
    } else {
        sidecar["corners"] = shape_points_to_json(shapes, ShapeKind::quadrilateral);
        if (std::any_of(shapes.begin(), shapes.end(),
                        [](const FrameShape& shape) { return shape.kind == ShapeKind::outline; })) {
            sidecar["outlines"] = shape_points_to_json(shapes, ShapeKind::outline);
        } else {
            sidecar.erase("outlines");
        }
    }
    write_file_atomic(existing.path, to_compact_json(sidecar));
    notify(after_step, image_path, PreparationStep::sidecar_written);

    try {
        rewrite_image(image_path, image, bytes);
    } catch (const std::exception& write_error) {
        throw std::runtime_error(
            "its frames are recorded, but the picture could not be rewritten (" +
            std::string(write_error.what()) + ")");
    }
    notify(after_step, image_path, PreparationStep::image_written);
}

}  // namespace

std::vector<PreparationFailure> prepare_new_mockups(const std::vector<std::string>& mockups_paths,
                                                    const PreparationOptions& options,
                                                    const PreparationProgress& progress,
                                                    const PreparationObserver& after_step,
                                                    const std::atomic<bool>* stop) {
    std::vector<PreparationFailure> failures;
    for (std::size_t i = 0; i < mockups_paths.size(); ++i) {
        if (stop && stop->load()) break;
        try {
            prepare_one(mockups_paths[i], options, after_step);
        } catch (const std::exception& error) {
            failures.push_back({mockups_paths[i], one_line(error.what())});
            print_warning("Could not prepare " + mockups_paths[i] + ": " + failures.back().reason);
        }
        if (progress) progress(i + 1, mockups_paths.size());
    }
    return failures;
}

}  // namespace ostrelle
