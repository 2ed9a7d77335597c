#pragma once

#include <opencv2/core/types.hpp>
#include <vector>

// Where the frames of a base mockup are: the plain records that the sidecar
// keeps, preparation finds, the plan matches and the compositor fills.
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

}  // namespace ostrelle
