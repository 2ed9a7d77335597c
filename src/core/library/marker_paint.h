#pragma once

#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "core/library/preparation.h"

// Finding the marker paint in a photograph the way a person sees it. JPEG
// ringing, chroma subsampling and soft brushes move painted pixels away from
// the exact marker colour, so a pixel is judged by its CIELAB distance to it:
// within the tolerance it is certainly paint, within twice the tolerance and
// next to certain paint it is the edge, a blend of paint and wall.
namespace ostrelle {

struct PaintedArea {
    // The outer outline of the certain paint, as cv::findContours gives it:
    // where the paint's edge is, for the frame and its shape.
    std::vector<cv::Point> outline;
    cv::Rect box;  // the outline's bounding rectangle
    // Every pixel of paint, edge band included and holes filled (255), in
    // `painted_box`: what must not stay visible.
    cv::Mat painted;
    cv::Rect painted_box;
    double typical_distance = 0.0;  // median distance of its certain pixels to the marker colour
};

// The painted areas of a BGR image, largest enclosed area first; equal areas
// keep the order in which they were found. Pixels within `lower_bound` ..
// `upper_bound` are always paint; specks of a few pixels away from any
// larger area are not. Paint laid thinly over a textured wall is one area
// where the wall's lines cross it or bite into it: pieces parted by such
// lines are joined inside their convex hull. A region the size of a frame that looks like a wall
// or surface near the marker colour (no clear edge around it, or larger than
// any frame and uneven) gives only the exact paint in it that ends at a
// clear edge; the bounding rectangle of what is left of it, when that is
// more than a few pixels, goes into `refused`.
std::vector<PaintedArea> find_painted_areas(const cv::Mat& bgr, const PreparationOptions& options,
                                            std::vector<cv::Rect>* refused = nullptr);

// Where a pixel could be the marker colour laid at three quarters of its
// strength or more over anything (a wall's line, a moulding's edge seen
// through thin paint): 255, else 0.
cv::Mat over_paint(const cv::Mat& bgr, const PreparationOptions& options);

// A large even area in the marker colour's hue but too far from it to count
// as paint: a frame painted in another pink (#c87090, say).
struct OffColourPaint {
    cv::Rect box;           // in the picture's pixels
    cv::Vec3b bgr;          // its typical colour
    double distance = 0.0;  // that colour's distance to the marker colour
};

// The largest such area whose bounding rectangle covers more than
// `shape_detection_threshold` of the picture, if any. Meant for a picture in
// which no frame was found: it says why.
std::optional<OffColourPaint> find_off_colour_paint(const cv::Mat& bgr,
                                                    const PreparationOptions& options);

// How many pixels lie between two painted areas that come as close as the
// pieces of one frame parted by a line of the wall (which
// find_painted_areas joins when it can); nothing when they lie farther apart.
std::optional<int> pixels_apart(const PaintedArea& first, const PaintedArea& second);

// The CIELAB distance (CV_32F) of each pixel of a BGR image to the marker
// colour, the middle of `lower_bound` .. `upper_bound`.
cv::Mat distance_to_marker(const cv::Mat& bgr, const PreparationOptions& options);

}  // namespace ostrelle
