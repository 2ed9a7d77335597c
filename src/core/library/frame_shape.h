#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "core/library/geometry.h"

// How the shape of a frame's painted area is found and measured; the sidecar
// keeps it (sidecar.h).
namespace ostrelle {

// The shape of frame i; a rectangle when the list does not reach it.
const FrameShape& shape_at(const std::vector<FrameShape>& shapes, std::size_t i);

bool all_rectangles(const std::vector<FrameShape>& shapes);

// What a painted area is, from its outer outline as cv::findContours gives
// it (holes inside count as painted). A rectangle when its pixels fill nearly
// all of its bounding rectangle or its four corners lie within a pixel or two
// of the rectangle's. Otherwise the shape that fits its edge best, judged
// against the frame's size so that JPEG noise and a slight lens bow do not
// count: four straight sides fitted to the edge and meeting at sub-pixel
// corners, an ellipse (kept as a dense polygon), or else the edge smoothed.
FrameShape find_frame_shape(const std::vector<cv::Point>& outline);

// Fixed-point bits for drawing shapes between pixel centres.
inline constexpr int kFixedPointShift = 8;
// The points moved by -origin, in kFixedPointShift fixed point for cv's drawing.
std::vector<cv::Point> fixed_point(const std::vector<cv::Point2d>& points, cv::Point origin);

// The corners clockwise (y growing downwards), starting with the left end of
// the upper side: the side whose outward direction points most upwards, so
// an artwork stands upright on a steep wall too.
std::vector<cv::Point2d> upright_corners(std::vector<cv::Point2d> corners);

// The side lengths of a quadrilateral in pixels, the painted area reaching
// half a pixel past each corner.
struct QuadrilateralSides {
    double top, right, bottom, left;
    double across() const { return (top + bottom) / 2.0; }  // the mean width
    double down() const { return (left + right) / 2.0; }    // the mean height
};
QuadrilateralSides quadrilateral_sides(const FrameShape& shape);

// Width over height of a quadrilateral: the mean of its top and bottom sides
// over the mean of its left and right sides.
double quadrilateral_aspect(const FrameShape& shape);

}  // namespace ostrelle
