#include "core/library/preparation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/io/file_io.h"
#include "core/io/image_io.h"
#include "core/io/json_format.h"
#include "core/io/output.h"
#include "core/library/frame_shape.h"
#include "core/library/marker_paint.h"
#include "core/library/originals.h"
#include "core/library/palette.h"
#include "core/library/sidecar.h"
#include "core/library/whitening.h"

namespace ostrelle {

namespace {

// Every pixel counts when a base mockup is prepared once.
constexpr int kPaletteQuality = 1;

// The sidecar object to fill: the existing one, whose other keys keep their
// places, or a new one. A sidecar that is there but unusable stops this image.
Json object_to_fill(SidecarData& existing) {
    switch (existing.state) {
        case SidecarState::missing:
            return Json::object();
        case SidecarState::not_a_file:
        case SidecarState::unreadable:
            throw std::runtime_error("its sidecar cannot be read (" + existing.reason + ")");
        case SidecarState::not_json:
            throw std::runtime_error("its sidecar " + existing.path + " is not valid JSON");
        case SidecarState::not_object:
            throw std::runtime_error("its sidecar " + existing.path + " is not a JSON object");
        case SidecarState::incomplete:
            throw std::runtime_error("its sidecar " + existing.path + " has " + existing.reason);
        case SidecarState::unknown_owner:
            throw std::runtime_error(existing.reason);
        case SidecarState::malformed:
        case SidecarState::usable:
            break;  // its frames are replaced whatever they held
    }
    return std::move(existing.object);
}

std::string describe_outlines(const std::string& image_path,
                              const std::vector<PaintedArea>& areas) {
    std::string text = "Contours found in " + image_path + ": [";
    for (std::size_t i = 0; i < areas.size(); ++i) {
        const std::vector<cv::Point>& outline = areas[i].outline;
        if (i > 0) text += ", ";
        text += '[';
        for (std::size_t j = 0; j < outline.size(); ++j) {
            if (j > 0) text += ", ";
            text += '[' + std::to_string(outline[j].x) + ", " + std::to_string(outline[j].y) + ']';
        }
        text += ']';
    }
    text += ']';
    return text;
}

// Paint whose typical colour lies this share of the tolerance from the marker
// colour was taken, but the user should know: a different pink may be part of
// the photograph.
constexpr double kFarPaintShare = 0.35;
// Paint this far (CIELAB) from the marker colour or farther is plainly
// another colour; nearer, it differs only side by side.
constexpr double kFarOffPaint = 8.0;
// Painted areas smaller than this many pixels are noise, not worth a line.
constexpr int kNamedAreaPixels = 12;

// How far off the marker colour paint `distance` away from it is, in words.
const char* off_colour_words(double distance) {
    return distance < kFarOffPaint ? "slightly off" : "far off";
}

std::string frame_words(const Frame& frame) {
    return std::to_string(frame.w) + " x " + std::to_string(frame.h) + " pixels at (" +
           std::to_string(frame.x) + ", " + std::to_string(frame.y) + ")";
}

// "a, b and c".
std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

void notify(const PreparationObserver& after_step, const std::string& image_path,
            PreparationStep step) {
    if (after_step) after_step(image_path, step);
}

// Names once per stem the pictures that share it, and where each keeps its frames.
void tell_shared_stem(const std::string& image_path, const std::vector<std::string>& sharing,
                      std::unordered_set<std::string>& told, Log& log) {
    if (sharing.empty() || !told.insert(stem_sidecar_path(image_path)).second) return;
    std::string pictures = image_path;
    std::string sidecars = own_sidecar_path(image_path);
    for (const std::string& other : sharing) {
        pictures += (&other == &sharing.back() ? " and " : ", ") + other;
        sidecars += (&other == &sharing.back() ? " and " : ", ") + own_sidecar_path(other);
    }
    log.warning(pictures +
                " share a name; each keeps its frames in a json file of its own: " + sidecars);
}

void prepare_one(const std::string& image_path, const PreparationOptions& options, Log& log,
                 const PreparationObserver& after_step, std::unordered_set<std::string>& told) {
    SidecarData existing = read_sidecar(image_path);
    Json sidecar = object_to_fill(existing);
    tell_shared_stem(image_path, existing.sharing, told, log);

    // Read once: the palette and the frames come from the same painted
    // photograph. A picture that may be transparent is decoded twice (RGBA
    // for the palette, colour mode for the frames); a JPEG never is, and one
    // decoding serves both.
    const std::vector<unsigned char> bytes = read_image_file(image_path);
    // Judged by its header before any pixel is decoded.
    if (const std::optional<ImageSize> size = image_size_of(bytes)) {
        check_pixel_budget(image_path, *size);
    }
    if (jpeg_truncated(bytes)) throw std::runtime_error("the picture is cut off");
    const bool jpeg = is_jpeg(bytes);
    // The palette's decoding first: its decoder's reason is the reason the
    // picture is not prepared.
    cv::Mat rgba = jpeg ? cv::Mat() : decode_rgba(bytes);
    cv::Mat image;
    if (jpeg) image = decode_jpeg_reduced(bytes, 1);
    if (image.empty()) image = decode_image(bytes);
    if (image.empty()) throw std::runtime_error("the image cannot be decoded");

    // Found once, before any white is painted, so one frame never hides another.
    // The paint is looked for in the numbers the user painted: a profile
    // would move the marker colour away from itself.
    const std::optional<cv::Mat> painted = decode_stored_colours(bytes);
    std::vector<cv::Rect> walls;
    const std::vector<PaintedArea> areas =
        find_painted_areas(painted ? *painted : image, options, &walls);
    log.line(describe_outlines(image_path, areas));
    for (const cv::Rect& wall : walls) {
        log.warning("An area of " + std::to_string(wall.width) + " x " +
                    std::to_string(wall.height) + " pixels at (" + std::to_string(wall.x) + ", " +
                    std::to_string(wall.y) + ") in " + image_path +
                    " looks like a wall or surface near the marker colour, not paint; it was "
                    "left as it is");
    }

    const double pixel_count = static_cast<double>(image.rows) * static_cast<double>(image.cols);
    std::vector<Frame> frames;
    std::vector<FrameShape> shapes;
    std::vector<Frame> small_areas;
    std::vector<const PaintedArea*> frame_areas;
    // The paint the room's colours leave out: frames and small areas as found.
    cv::Mat paint = cv::Mat::zeros(image.size(), CV_8U);
    const auto leave_out = [&](const PaintedArea& area) {
        const cv::Rect shared = area.painted_box & cv::Rect(0, 0, paint.cols, paint.rows);
        cv::Mat here = paint(shared);
        cv::bitwise_or(here, area.painted(shared - area.painted_box.tl()), here);
    };
    double farthest = 0.0;
    for (const PaintedArea& area : areas) {
        const cv::Rect& rect = area.box;
        const double share = static_cast<double>(rect.width) * rect.height / pixel_count;
        if (share <= options.shape_detection_threshold) {
            // Specks, and a photograph's own pinks that only brush the tolerance.
            if (cv::countNonZero(area.painted) < kNamedAreaPixels ||
                area.typical_distance > kFarPaintShare * options.marker_tolerance) {
                continue;
            }
            small_areas.push_back({rect.x, rect.y, rect.width, rect.height});
            leave_out(area);
            log.warning("A painted area of " + std::to_string(rect.width) + " x " +
                        std::to_string(rect.height) + " pixels at (" + std::to_string(rect.x) +
                        ", " + std::to_string(rect.y) + ") in " + image_path +
                        " is too small to be a frame and stays pink");
            continue;
        }
        farthest = std::max(farthest, area.typical_distance);
        frames.push_back({rect.x, rect.y, rect.width, rect.height});
        shapes.push_back(find_frame_shape(area.outline));
        frame_areas.push_back(&area);
        leave_out(area);
    }

    // The room's own colours: its pixels outside the paint, taken before any white.
    const cv::Mat& room = jpeg ? image : rgba;
    Palette palette = extract_palette(room, options.color_count, kPaletteQuality,
                                      room.size() == paint.size() ? paint : cv::Mat());
    rgba.release();
    paint.release();
    notify(after_step, image_path, PreparationStep::palette_taken);

    for (std::size_t i = 0; i < frame_areas.size(); ++i) {
        const PaintedArea& area = *frame_areas[i];
        const cv::Rect& rect = area.box;
        // Thin paint over the moulding's edge is no object in front.
        const cv::Mat paint_like = over_paint(image(area.painted_box), options);
        if (shapes[i].kind != ShapeKind::rectangle) {
            // A frame seen at an angle or an oval: the wall and moulding
            // around the painted area stay as they are.
            whiten_painted_area(image, shapes[i], area.painted, area.painted_box.tl(), paint_like);
            continue;
        }
        // Something in front of the frame keeps its pixels.
        if (whiten_around_occluders(image, rect, area.painted, area.painted_box.tl(), paint_like))
            continue;
        // Both corners are painted: the white reaches one column and one row
        // past the frame, cut at the image border, and the soft edge of the
        // paint wherever it lies.
        cv::rectangle(image, cv::Point(rect.x, rect.y),
                      cv::Point(rect.x + rect.width, rect.y + rect.height),
                      cv::Scalar(255, 255, 255), -1);
        image(area.painted_box).setTo(cv::Scalar(255, 255, 255), area.painted);
    }
    if (frames.empty()) {
        // Moved to frame_not_found next: the user should know when it was
        // painted, only in another pink.
        if (const std::optional<OffColourPaint> off =
                find_off_colour_paint(painted ? *painted : image, options)) {
            char colour[8];
            std::snprintf(colour, sizeof colour, "#%02x%02x%02x", off->bgr[2], off->bgr[1],
                          off->bgr[0]);
            log.warning("No frame was found in " + image_path + ": an area of " +
                        std::to_string(off->box.width) + " x " + std::to_string(off->box.height) +
                        " pixels at (" + std::to_string(off->box.x) + ", " +
                        std::to_string(off->box.y) + ") is painted " + colour +
                        ", not the marker colour #feaec9: the paint is far from the "
                        "marker colour");
        }
    }
    if (farthest > kFarPaintShare * options.marker_tolerance) {
        std::vector<std::string> named;
        for (const Frame& frame : frames) named.push_back(frame_words(frame));
        log.warning(
            "The frames in " + image_path + " are painted " + off_colour_words(farthest) +
            " the marker colour #feaec9; they were taken, but check them: " + listed(named));
    }
    // Pieces of one frame that could not be joined across a line of the photograph.
    for (std::size_t i = 0; i < frame_areas.size(); ++i) {
        for (std::size_t j = i + 1; j < frame_areas.size(); ++j) {
            const std::optional<int> apart = pixels_apart(*frame_areas[i], *frame_areas[j]);
            if (!apart) continue;
            log.warning("The frames of " + frame_words(frames[i]) + " and " +
                        frame_words(frames[j]) + " in " + image_path + " lie " +
                        std::to_string(*apart) + (*apart == 1 ? " pixel" : " pixels") +
                        " apart: they may be one painted frame parted by a line of the "
                        "photograph; check them");
        }
    }
    notify(after_step, image_path, PreparationStep::frames_found);

    // Kept before anything is written: a wrong detection can be undone.
    try {
        keep_original(image_path, bytes);
    } catch (const std::exception& keep_error) {
        throw std::runtime_error("its original could not be kept, so it was left as it was (" +
                                 std::string(keep_error.what()) + ")");
    }
    notify(after_step, image_path, PreparationStep::original_kept);

    // The sidecar first: a whitened photograph whose frames are not recorded
    // could never be prepared again, a painted one with its sidecar is usable.
    set_prepared_frames(sidecar,
                        {std::move(frames), std::move(shapes), palette, std::move(small_areas)});
    write_sidecar(existing.path, sidecar);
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
                                                    const PreparationOptions& options, Log& log,
                                                    const PreparationProgress& progress,
                                                    const PreparationObserver& after_step,
                                                    const std::atomic<bool>* stop) {
    std::vector<PreparationFailure> failures;
    std::unordered_set<std::string> told;
    for (std::size_t i = 0; i < mockups_paths.size(); ++i) {
        if (stop && stop->load()) break;
        try {
            prepare_one(mockups_paths[i], options, log, after_step, told);
        } catch (const std::exception& error) {
            failures.push_back({mockups_paths[i], one_line(error.what())});
            log.warning("Could not prepare " + mockups_paths[i] + ": " + failures.back().reason);
        }
        if (progress) progress(i + 1, mockups_paths.size());
    }
    return failures;
}

}  // namespace ostrelle
