#include "core/compose/compositor.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <exception>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>

#include "core/compose/room_light.h"
#include "core/compose/shaped_paste.h"
#include "core/io/file_io.h"
#include "core/io/image_io.h"
#include "core/io/output.h"
#include "core/library/frame_shape.h"
#include "core/plan/output_name.h"

namespace ostrelle {

namespace {

// int(value): the fraction cut off towards zero, refused when it would not fit an int.
int truncate_to_int(double value) {
    if (!std::isfinite(value) || value <= static_cast<double>(INT_MIN) - 1.0 ||
        value >= static_cast<double>(INT_MAX) + 1.0) {
        throw std::runtime_error("size out of range");
    }
    return static_cast<int>(value);
}

std::string describe(const Frame& frame) {
    return "(" + std::to_string(frame.x) + ", " + std::to_string(frame.y) + ", " +
           std::to_string(frame.w) + ", " + std::to_string(frame.h) + ")";
}

bool inside(const Frame& frame, const cv::Mat& base) {
    return frame.x >= 0 && frame.y >= 0 && frame.w >= 0 &&
           static_cast<long long>(frame.x) + frame.w <= base.cols &&
           static_cast<long long>(frame.y) + frame.h <= base.rows;
}

cv::Rect rect_of(const Frame& frame) { return cv::Rect(frame.x, frame.y, frame.w, frame.h); }

std::vector<cv::Rect> others(const std::vector<Frame>& frames, std::size_t skip) {
    std::vector<cv::Rect> rects;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        if (k != skip) rects.push_back(rect_of(frames[k]));
    }
    return rects;
}

// A photograph's frame is whitened a pixel or two past its painted rectangle
// where the paint's edge was soft, and a small frame's bleed may not reach
// that far. A thin white strip between the paste and a darker surround is
// covered by growing the paste over it; a white wall goes on past the strip
// and is left alone.
constexpr int kWhiteEdgeLevel = 230;
constexpr int kLongestWhiteStrip = 2;

bool mostly_white(const cv::Mat& base, const cv::Rect& line) {
    if (line.empty() || (line & cv::Rect(0, 0, base.cols, base.rows)) != line) return false;
    cv::Mat white;
    cv::inRange(base(line), cv::Scalar::all(kWhiteEdgeLevel), cv::Scalar::all(255), white);
    return cv::countNonZero(white) * 5 >= line.area() * 3;
}

Placement cover_white_strips(Placement placement, const cv::Mat& base) {
    const cv::Rect paste(placement.column_offset, placement.row_offset, placement.columns,
                         placement.rows);
    // The line `k` pixels out from one side of the paste.
    const auto line = [&paste](int side, int k) {
        switch (side) {
            case 0:
                return cv::Rect(paste.x - k, paste.y, 1, paste.height);
            case 1:
                return cv::Rect(paste.x + paste.width - 1 + k, paste.y, 1, paste.height);
            case 2:
                return cv::Rect(paste.x, paste.y - k, paste.width, 1);
            default:
                return cv::Rect(paste.x, paste.y + paste.height - 1 + k, paste.width, 1);
        }
    };
    const cv::Rect picture(0, 0, base.cols, base.rows);
    std::array<int, 4> grow{};
    for (int side = 0; side < 4; ++side) {
        int strip = 0;
        while (strip < kLongestWhiteStrip && mostly_white(base, line(side, strip + 1))) ++strip;
        const cv::Rect beyond = line(side, strip + 1);
        if (strip > 0 && (beyond & picture) == beyond && !mostly_white(base, beyond))
            grow[static_cast<std::size_t>(side)] = strip;
    }
    placement.column_offset -= grow[0];
    placement.columns += grow[0] + grow[1];
    placement.row_offset -= grow[2];
    placement.rows += grow[2] + grow[3];
    return placement;
}

}  // namespace

Placement place_artwork(const Frame& frame, int artwork_columns, int artwork_rows) {
    if (frame.h == 0) throw std::runtime_error("the frame height is 0");
    if (artwork_columns <= 0 || artwork_rows <= 0) throw std::runtime_error("the artwork is empty");
    const double frame_ratio = static_cast<double>(frame.w) / frame.h;
    const double artwork_ratio = static_cast<double>(artwork_columns) / artwork_rows;

    // Cover fit: the artwork's width to the frame's, unless the frame is
    // narrower in shape, then its height to the frame's.
    Placement placement;
    placement.target_width = frame.w;
    placement.target_height = truncate_to_int(frame.w / artwork_ratio);
    if (frame_ratio < artwork_ratio) {
        placement.target_height = frame.h;
        placement.target_width = truncate_to_int(frame.h * artwork_ratio);
    }
    if (placement.target_width <= 0 || placement.target_height <= 0) {
        throw std::runtime_error("the fitted artwork would be " +
                                 std::to_string(placement.target_width) + " by " +
                                 std::to_string(placement.target_height) + " pixels");
    }

    // Centre crop of the overhanging side, the width first.
    int columns = placement.target_width;
    int rows = placement.target_height;
    if (placement.target_width > frame.w) {
        columns = frame.w;
    } else if (placement.target_height > frame.h) {
        rows = frame.h;
    }

    // One percent larger, so the artwork reaches under the frame's edges.
    placement.columns = truncate_to_int(columns * 1.01);
    placement.rows = truncate_to_int(rows * 1.01);
    placement.column_offset = static_cast<int>(
        frame.x + floor_div(static_cast<long long>(frame.w) - placement.columns, 2));
    placement.row_offset =
        static_cast<int>(frame.y + floor_div(static_cast<long long>(frame.h) - placement.rows, 2));
    return placement;
}

PasteOutcome paste_artworks(const std::vector<Frame>& frames,
                            std::vector<std::string>& images_paths, cv::Mat& base_mockup_image,
                            const ArtworkSource& artworks, PasteBuffers& buffers,
                            const std::vector<FrameShape>& shapes, const PasteLook& look) {
    PasteOutcome outcome;
    if (look.room_light) {
        if (!look.same_room || buffers.room_look_frames != frames) {
            buffers.room_looks.clear();
            buffers.room_look_frames = frames;
        }
        buffers.room_looks.resize(frames.size());
    }
    // Found before anything is pasted, so that an earlier frame's artwork is
    // never taken for something in front of a later one.
    if (!look.same_room || buffers.front_object_frames != frames) {
        buffers.front_objects.clear();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            buffers.front_objects.push_back(
                inside(frames[i], base_mockup_image) ||
                        shape_at(shapes, i).kind != ShapeKind::rectangle
                    ? objects_in_front(frames[i], shape_at(shapes, i), base_mockup_image)
                    : FrontObjects{});
        }
        buffers.front_object_frames = frames;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& frame = frames[i];
        const FrontObjects& objects = buffers.front_objects[i];
        std::string artwork_path;
        try {
            if (images_paths.empty()) throw std::runtime_error("no artwork is left for it");
            artwork_path = images_paths.front();
            images_paths.erase(images_paths.begin());
            if (frame.h == 0) throw std::runtime_error("the frame height is 0");

            const std::shared_ptr<const cv::Mat> decoded = artworks(artwork_path);
            ++outcome.images_pasted;
            outcome.output_path = join_path(folder_part(artwork_path), kOutputName);
            if (!decoded || decoded->empty()) {
                throw std::runtime_error("cannot decode " + artwork_path);
            }
            const cv::Mat& artwork = *decoded;

            // The room is read around the frame before anything is pasted
            // there; the other frames and their pastes are left out of it.
            std::optional<RoomLook> room;
            const std::uint64_t seed = look.seed ^ (0x9E3779B97F4A7C15ULL * (i + 1));
            const FrameShape& shape = shape_at(shapes, i);
            if (look.room_light) {
                std::optional<RoomLook>& known = buffers.room_looks[i];
                if (!known) {
                    known = measure_room(base_mockup_image, rect_of(frame), others(frames, i),
                                         shape.kind != ShapeKind::rectangle);
                }
                room = known;
            }
            if (shape.kind != ShapeKind::rectangle) {
                Retouch retouch;
                if (room) {
                    retouch = [&room, &buffers, seed](cv::Mat& layer, const cv::Mat& mask,
                                                      cv::Point origin) {
                        apply_room_look(*room, layer, mask, origin, seed, buffers.room_light);
                    };
                }
                outcome.pasted_areas.push_back(paste_into_shape(
                    frame, shape, artwork, base_mockup_image, buffers, retouch, objects));
                continue;
            }

            const Placement placement = cover_white_strips(
                place_artwork(frame, artwork.cols, artwork.rows), base_mockup_image);
            // The bleed of a frame at the picture's edge is cut there; a frame
            // that itself reaches past the picture belongs to another picture.
            if (!inside(frame, base_mockup_image)) {
                throw OutsideBaseImage("the frame reaches past the " +
                                       format_size(base_mockup_image.cols, base_mockup_image.rows) +
                                       " base image");
            }

            cv::resize(artwork, buffers.fitted,
                       cv::Size(placement.target_width, placement.target_height));
            cv::Mat cropped = buffers.fitted;
            if (placement.target_width > frame.w) {
                const int x_difference =
                    static_cast<int>(floor_div(placement.target_width - frame.w, 2));
                cropped = buffers.fitted.colRange(x_difference, x_difference + frame.w);
            } else if (placement.target_height > frame.h) {
                const int y_difference =
                    static_cast<int>(floor_div(placement.target_height - frame.h, 2));
                cropped = buffers.fitted.rowRange(y_difference, y_difference + frame.h);
            }
            cv::resize(cropped, buffers.enlarged, cv::Size(placement.columns, placement.rows));
            if (buffers.enlarged.type() != base_mockup_image.type()) {
                throw std::runtime_error("the artwork is not an 8-bit colour image");
            }
            const cv::Rect area(placement.column_offset, placement.row_offset, placement.columns,
                                placement.rows);
            const cv::Rect shown =
                area & cv::Rect(0, 0, base_mockup_image.cols, base_mockup_image.rows);
            outcome.pasted_areas.push_back(shown);
            cv::Mat layer = buffers.enlarged(shown - area.tl());
            if (room)
                apply_room_look(*room, layer, cv::Mat(), shown.tl(), seed, buffers.room_light);
            // Whatever stands in front of the frame stays in front; without
            // anything there the paste is the rectangle it always was.
            if (objects.mask.empty()) {
                layer.copyTo(base_mockup_image(shown));
            } else {
                paste_in_front_of(layer, cv::Mat(shown.size(), CV_8U, cv::Scalar(255)), objects,
                                  base_mockup_image(shown), shown.tl());
            }
        } catch (const std::exception& error) {
            if (dynamic_cast<const OutsideBaseImage*>(&error)) outcome.outside_base = true;
            outcome.skipped.push_back(
                "Frame " + std::to_string(i) + " " + describe(frame) + " skipped" +
                (artwork_path.empty() ? std::string() : " for " + artwork_path) + ": " +
                one_line(error.what()));
        } catch (...) {
            outcome.skipped.push_back("Frame " + std::to_string(i) + " " + describe(frame) +
                                      " skipped: unknown failure");
        }
    }
    return outcome;
}

}  // namespace ostrelle
