#pragma once

#include <opencv2/core.hpp>
#include <optional>

#include "core/library/frame_shape.h"

// Whitening a painted frame in the photograph: the paint and the fitted
// shape become white, what stands in front of the frame keeps its pixels.
namespace ostrelle {

// Paints white the shape and every painted pixel (`painted`, 255 where
// painted, placed at `painted_at` in the image), grown by one pixel so that
// no marker tint stays at the edge; the shape's edge is anti-aliased. What
// stands in front of the frame (a large unpainted part inside the shape)
// keeps its pixels: only the paint's share is taken out of its edge.
// `paint_like` (placed as `painted`, may be empty) marks pixels that could be
// thin paint over something darker: never taken for an object in front.
void whiten_painted_area(cv::Mat& bgr, const FrameShape& shape, const cv::Mat& painted,
                         cv::Point painted_at, const cv::Mat& paint_like = cv::Mat());

// An upright frame's rectangle (`rect`, whitened one column and one row past
// it) with something in front of it: whitened as whiten_painted_area does a
// shape. False, and the image untouched, when nothing stands in front of it.
bool whiten_around_occluders(cv::Mat& bgr, const cv::Rect& rect, const cv::Mat& painted,
                             cv::Point painted_at, const cv::Mat& paint_like = cv::Mat());

// The share (0..1) of `pure` in a pixel blended of it and `background`; 1
// when the two are too alike to tell, and 0 for a pixel that is merely
// lighter or darker than a textured background.
double mixed_share(const cv::Vec3d& pixel, const cv::Vec3d& pure, const cv::Vec3d& background);

// The mean colour of the pixels of `where` (a mask the size of the BGR
// image) in the 5 x 5 square about `at`; none when there are none.
std::optional<cv::Vec3d> mean_around(const cv::Mat& bgr, const cv::Mat& where, cv::Point at);

}  // namespace ostrelle
