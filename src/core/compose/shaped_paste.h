#pragma once

#include <functional>
#include <opencv2/core.hpp>

#include "core/compose/compositor.h"
#include "core/library/geometry.h"

// Pasting an artwork into a frame whose painted area is not its rectangle.
namespace ostrelle {

// Changes the artwork as warped for its place (8-bit BGR, the size of the
// part of the base image it goes to, whose top-left corner is `origin`)
// before it is mixed in; `mask` is how much of it shows.
using Retouch = std::function<void(cv::Mat& layer, const cv::Mat& mask, cv::Point origin)>;

// What stands in front of a frame in a prepared room: large dark parts
// inside the whitened frame (more than a pixel or two from its edge),
// followed out over their soft edge and as far as the artwork's bleed. `mask`
// (255) is placed at `at` in the base image; empty when nothing stands there,
// or when the frame was never whitened and so says nothing of what is paint.
FrontObjects objects_in_front(const Frame& frame, const FrameShape& shape, const cv::Mat& base);

// Mixes the artwork (as placed over `base_area`, whose top-left corner is
// `origin`) into it where `mask` says, but not over the objects in front:
// there only the white share of an object's soft edge takes the artwork.
void paste_in_front_of(const cv::Mat& artwork, cv::Mat mask, const FrontObjects& objects,
                       cv::Mat base_area, cv::Point origin);

// Pastes the decoded artwork (8-bit BGR) into the frame's painted area of the
// base image and returns the part of the base image it may have changed, which
// lies within the shape's bounding box grown by the bleed and a pixel.
//
// A quadrilateral gets the artwork cover-fitted and centre-cropped to its own
// aspect, then warped in perspective onto it; any other shape gets the artwork
// cover-fitted to its rectangle as a rectangle frame does. Either is enlarged
// about the shape's centre by the 1 % bleed of rectangles and shows only
// inside the enlarged shape, its edge anti-aliased, and never less than two
// pixels past the painted area, so that it covers the white margin that
// preparation painted around it. Throws
// std::runtime_error when the artwork is empty or the shape lies outside the
// base image. A retouch, when given, changes the warped artwork first. What
// stands in front of the frame (`objects`, found before any paste) stays in front.
cv::Rect paste_into_shape(const Frame& frame, const FrameShape& shape, const cv::Mat& artwork,
                          cv::Mat& base, PasteBuffers& buffers, const Retouch& retouch = {},
                          const FrontObjects& objects = {});

}  // namespace ostrelle
