#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

// "Room light": the pasted artwork takes on the room's light, colour cast,
// softness and grain, and a soft shadow along the frame's inner edge, so it
// looks photographed in the room rather than laid on top of the picture.
namespace ostrelle {

// How soft a picture is and how grainy: the spread (Gaussian sigma, pixels)
// of its edges and the standard deviation of its noise, in 8-bit levels. A
// part without edges enough to tell has no blur_sigma (negative).
struct Softness {
    double blur_sigma = -1.0;
    double noise_sigma = 0.0;
    bool has_blur() const { return blur_sigma >= 0.0; }
};

// Softness of the 8-bit BGR picture measured over the given parts of it,
// each only where `keep` (8-bit, the picture's size, or empty for all) is
// full. The same measure serves the room and the pasted artwork, so the two
// compare like with like.
Softness measure_softness(const cv::Mat& picture, const std::vector<cv::Rect>& parts,
                          const cv::Mat& keep = cv::Mat());

// What the room around one frame says about its light.
struct RoomLook {
    bool lit = false;  // the wall around the frame could be read
    // The wall's light in linear luminance over the picture:
    // level + slope_x * (x - centre.x) / scale + slope_y * (y - centre.y) / scale.
    cv::Point2d centre;
    double scale = 1.0;
    double level = 0.0;
    double slope_x = 0.0;
    double slope_y = 0.0;
    double reference_white = 1.0;           // the level at which a white print shows as white
    double least_gain = 0.35;               // the most the light may darken the print
    cv::Vec3d cast_gain = {1.0, 1.0, 1.0};  // per channel, B, G, R, luminance kept
    Softness softness;                      // of the room near the frame
    double short_side = 1.0;                // of the frame, for the shadow's width
    cv::Size picture;  // the room's; a paste cut at its border has no edge there
};

// Reads the wall in a ring around `frame` (a margin left for the moulding)
// of the 8-bit BGR room, leaving out the rectangles in `keep_out` (other
// frames and what may have been pasted there), and the room's white near it:
// the brightest even, near-neutral patch, which a white print is shown as
// bright as, however dark the wall is. A rectangle's paste reaches
// only its bleed past the frame, so its moulding's edges count towards the
// softness; a shaped paste may reach further.
RoomLook measure_room(const cv::Mat& room, const cv::Rect& frame,
                      const std::vector<cv::Rect>& keep_out, bool shaped = false);

// How far around a frame pasting may change the room, so that the next
// frame's ring leaves it out.
cv::Rect paste_reach(const cv::Rect& frame);

// Working memory kept by one worker between pastes, so large pictures do not
// ask the kernel for fresh pages every time.
struct RoomLightBuffers {
    cv::Mat inside;
    cv::Mat depth;
    cv::Mat facing;
    std::vector<float> grain;
    std::vector<short> grain_levels;
    std::vector<unsigned char> tables;
};

// Gives the artwork layer (8-bit BGR, to be pasted at `origin` of the room)
// the room's look: its light and cast in linear light, a shadow along the
// edge of `mask` (8-bit, the layer's size; empty for a full rectangle) on the
// side the light comes from, then the room's softness and grain. The grain is
// drawn from `seed`, so the same mockup comes out the same.
void apply_room_look(const RoomLook& look, cv::Mat& layer, const cv::Mat& mask, cv::Point origin,
                     std::uint64_t seed, RoomLightBuffers& buffers);

}  // namespace ostrelle
