#include "core/frame_shape.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <optional>

namespace ostrelle {

namespace {

// Painted pixels filling this share of the bounding rectangle make a rectangle,
// whatever its corners look like (a brush that rounded them, a ragged edge).
constexpr double kRectangleFill = 0.99;
// How far, in pixels, a corner may be from the rectangle's and still count as
// on it, and how far the painted outline may stray from a quadrilateral's sides.
constexpr double kCornerTolerance = 2.0;
// Corners are looked for with this tolerance per pixel of the perimeter.
constexpr double kCornerSearch = 0.02;
// The outline of other shapes is kept to this many pixels.
constexpr double kOutlineTolerance = 0.5;
// The white reaches this far past the painted area.
constexpr int kWhiteMargin = 1;

const FrameShape kRectangle{};

double distance(cv::Point a, cv::Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The four corners from top-left clockwise (y grows downwards): ordered by
// their angle about the centre, starting at the one nearest the top-left.
std::vector<cv::Point> ordered_corners(std::vector<cv::Point> corners) {
    cv::Point2d centre(0.0, 0.0);
    for (const cv::Point& p : corners) centre += cv::Point2d(p.x, p.y) * 0.25;
    std::sort(corners.begin(), corners.end(), [&](cv::Point a, cv::Point b) {
        return std::atan2(a.y - centre.y, a.x - centre.x) <
               std::atan2(b.y - centre.y, b.x - centre.x);
    });
    const auto top_left =
        std::min_element(corners.begin(), corners.end(),
                         [](cv::Point a, cv::Point b) { return a.x + a.y < b.x + b.y; });
    std::rotate(corners.begin(), top_left, corners.end());
    return corners;
}

double filled_pixels(const std::vector<cv::Point>& outline, const cv::Rect& box) {
    cv::Mat area = cv::Mat::zeros(box.size(), CV_8U);
    cv::drawContours(area, std::vector<std::vector<cv::Point>>{outline}, 0, cv::Scalar(255),
                     cv::FILLED, cv::LINE_8, cv::noArray(), INT_MAX, -box.tl());
    return cv::countNonZero(area);
}

// The [x, y] pairs of a list, each within a few pixels of the frame.
std::optional<std::vector<cv::Point>> points_in(const Json& list, const Frame& frame) {
    if (!list.is_array()) return std::nullopt;
    const int slack = static_cast<int>(kCornerTolerance);
    const cv::Rect near_frame(frame.x - slack, frame.y - slack, frame.w + 2 * slack,
                              frame.h + 2 * slack);
    std::vector<cv::Point> points;
    points.reserve(list.size());
    for (const Json& item : list) {
        if (!item.is_array() || item.size() != 2) return std::nullopt;
        const std::optional<int> x = int_from_json(item[0]);
        const std::optional<int> y = int_from_json(item[1]);
        if (!x || !y || !near_frame.contains(cv::Point(*x, *y))) return std::nullopt;
        points.emplace_back(*x, *y);
    }
    return points;
}

Json points_to_json(const std::vector<cv::Point>& points) {
    Json list = Json::array();
    for (const cv::Point& p : points) list.push_back(Json::array({p.x, p.y}));
    return list;
}

// The list under `key` when it has one item per frame.
const Json* aligned_list(const Json& sidecar, const char* key, std::size_t frame_count) {
    if (!sidecar.is_object()) return nullptr;
    const auto found = sidecar.find(key);
    if (found == sidecar.end() || !found->is_array() || found->size() != frame_count) {
        return nullptr;
    }
    return &*found;
}

}  // namespace

const FrameShape& shape_at(const std::vector<FrameShape>& shapes, std::size_t i) {
    return i < shapes.size() ? shapes[i] : kRectangle;
}

bool all_rectangles(const std::vector<FrameShape>& shapes) {
    return std::all_of(shapes.begin(), shapes.end(),
                       [](const FrameShape& shape) { return shape.kind == ShapeKind::rectangle; });
}

FrameShape find_frame_shape(const std::vector<cv::Point>& outline) {
    const cv::Rect box = cv::boundingRect(outline);
    if (box.area() == 0) return kRectangle;
    if (filled_pixels(outline, box) >= kRectangleFill * box.area()) return kRectangle;

    std::vector<cv::Point> corners;
    cv::approxPolyDP(outline, corners, kCornerSearch * cv::arcLength(outline, true), true);
    if (corners.size() == 4 && cv::isContourConvex(corners)) {
        corners = ordered_corners(std::move(corners));
        const bool follows = std::all_of(outline.begin(), outline.end(), [&](cv::Point p) {
            return std::abs(cv::pointPolygonTest(corners, p, true)) <= kCornerTolerance;
        });
        if (follows) {
            const int right = box.x + box.width - 1;
            const int bottom = box.y + box.height - 1;
            const std::array<cv::Point, 4> box_corners = {
                cv::Point(box.x, box.y), cv::Point(right, box.y), cv::Point(right, bottom),
                cv::Point(box.x, bottom)};
            bool on_box = true;
            for (std::size_t i = 0; i < 4; ++i) {
                on_box = on_box && distance(corners[i], box_corners[i]) <= kCornerTolerance;
            }
            if (on_box) return kRectangle;
            return FrameShape{ShapeKind::quadrilateral, std::move(corners)};
        }
    }

    std::vector<cv::Point> polygon;
    cv::approxPolyDP(outline, polygon, kOutlineTolerance, true);
    if (polygon.size() < 3) return kRectangle;
    return FrameShape{ShapeKind::outline, std::move(polygon)};
}

void whiten_painted_area(cv::Mat& bgr, const std::vector<cv::Point>& outline) {
    const cv::Rect box = (cv::boundingRect(outline) + cv::Size(2 * kWhiteMargin, 2 * kWhiteMargin) -
                          cv::Point(kWhiteMargin, kWhiteMargin)) &
                         cv::Rect(0, 0, bgr.cols, bgr.rows);
    if (box.empty()) return;
    cv::Mat area = cv::Mat::zeros(box.size(), CV_8U);
    cv::drawContours(area, std::vector<std::vector<cv::Point>>{outline}, 0, cv::Scalar(255),
                     cv::FILLED, cv::LINE_8, cv::noArray(), INT_MAX, -box.tl());
    cv::dilate(area, area,
               cv::getStructuringElement(cv::MORPH_RECT,
                                         cv::Size(2 * kWhiteMargin + 1, 2 * kWhiteMargin + 1)));
    bgr(box).setTo(cv::Scalar(255, 255, 255), area);
}

QuadrilateralSides quadrilateral_sides(const FrameShape& shape) {
    const std::vector<cv::Point>& q = shape.points;
    // Corners are pixel centres; the painted area reaches half a pixel past each.
    return {distance(q[0], q[1]) + 1.0, distance(q[1], q[2]) + 1.0, distance(q[3], q[2]) + 1.0,
            distance(q[0], q[3]) + 1.0};
}

double quadrilateral_aspect(const FrameShape& shape) {
    const QuadrilateralSides sides = quadrilateral_sides(shape);
    return sides.across() / sides.down();
}

Json shape_points_to_json(const std::vector<FrameShape>& shapes, ShapeKind kind) {
    Json list = Json::array();
    for (const FrameShape& shape : shapes) {
        list.push_back(shape.kind == kind ? points_to_json(shape.points) : Json(nullptr));
    }
    return list;
}

std::vector<FrameShape> shapes_from_json(const Json& sidecar, const std::vector<Frame>& frames) {
    std::vector<FrameShape> shapes(frames.size());
    const Json* corners = aligned_list(sidecar, "corners", frames.size());
    const Json* outlines = aligned_list(sidecar, "outlines", frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (corners && !(*corners)[i].is_null()) {
            std::optional<std::vector<cv::Point>> points = points_in((*corners)[i], frames[i]);
            if (points && points->size() == 4 && cv::isContourConvex(*points)) {
                shapes[i] = FrameShape{ShapeKind::quadrilateral, std::move(*points)};
                continue;
            }
        }
        if (outlines && !(*outlines)[i].is_null()) {
            std::optional<std::vector<cv::Point>> points = points_in((*outlines)[i], frames[i]);
            if (points && points->size() >= 3) {
                shapes[i] = FrameShape{ShapeKind::outline, std::move(*points)};
            }
        }
    }
    return shapes;
}

}  // namespace ostrelle
