#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/compose/room_light.h"
#include "core/library/geometry.h"

// The frame compositor: fits each artwork into its frame and pastes it into the
// base image.
namespace ostrelle {

// Division of whole numbers rounded towards minus infinity: floor_div(-5, 2) == -3.
constexpr long long floor_div(long long a, long long b) {
    const long long quotient = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? quotient - 1 : quotient;
}

// Where one artwork lands in the base image.
struct Placement {
    int target_width = 0;  // after the cover fit
    int target_height = 0;
    int columns = 0;  // after the centre crop and the 1.01 enlargement
    int rows = 0;
    int column_offset = 0;  // may be negative or reach past the base image
    int row_offset = 0;
};

// The geometry of one frame for an artwork of the given size: cover fit, centre
// crop, enlargement by 1.01, centred with floor division. Throws
// std::runtime_error for a frame height of 0, an empty artwork or a target
// side of 0.
Placement place_artwork(const Frame& frame, int artwork_columns, int artwork_rows);

// What stands in front of a frame in a prepared room (shaped_paste.h).
struct FrontObjects {
    cv::Mat mask;  // 255 where something stands in front; empty when nothing does
    cv::Point at;  // where the mask lies in the base image
};

// Scaled copies of artworks kept by one worker between mockups, so that the
// kernel is not asked for fresh memory for every picture.
struct PasteBuffers {
    cv::Mat fitted;
    cv::Mat enlarged;
    cv::Mat mask;         // how much of the artwork shows, for frames that are not rectangles
    cv::Mat mask_source;  // a full mask to warp like the artwork
    RoomLightBuffers room_light;
    // What the room around each frame was read to be, kept for the next
    // mockup in the same room.
    std::vector<std::optional<RoomLook>> room_looks;
    std::vector<Frame> room_look_frames;
    // What stands in front of each frame of the room, kept likewise.
    std::vector<FrontObjects> front_objects;
    std::vector<Frame> front_object_frames;
};

// The decoded artwork (the equivalent of cv::imread in colour mode) of a path;
// empty when it cannot be decoded. Shared read-only: the compositor never
// draws into it.
using ArtworkSource = std::function<std::shared_ptr<const cv::Mat>(const std::string& path)>;

// A frame that reaches past the base image it is pasted into.
struct OutsideBaseImage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PasteOutcome {
    // <artwork folder>/mockup_output.jpg, set by the last frame that got as
    // far as its artwork; nothing when none did.
    std::optional<std::string> output_path;
    long long images_pasted = 0;
    std::vector<cv::Rect> pasted_areas;  // the parts of the base image written to
    // A warning line for each frame that was skipped, for the caller to
    // print, and whether a frame was skipped because it reaches past the
    // base image (the base mockup's fault, not the artwork's).
    std::vector<std::string> skipped;
    bool outside_base = false;
};

// How the pasted artworks meet the room. With room_light the wall around
// each frame lends the artwork its light, colour cast, softness and grain and
// a shadow along the frame's edge (room_light.h); the grain is drawn from
// `seed`, one per mockup. Off, the artwork is pasted as it is. With
// same_room the base image and its frames are those of the last paste with
// the same buffers, as they were before it: what was read of the room then
// still holds and is not read again.
struct PasteLook {
    bool room_light = false;
    std::uint64_t seed = 0;
    bool same_room = false;
};

// Pastes images_paths[k] into frames[k] of the 8-bit BGR base image, one
// frame after the other, consuming one path from the front of images_paths
// per frame. A frame whose shape (shapes[k], a rectangle when there is none)
// is not a rectangle gets the artwork only inside its painted area
// (paste_into_shape). What stands in front of a frame of a prepared room (a
// large dark part inside its whitened area) stays in front of its artwork;
// a rectangle with nothing in front of it is pasted whole, as it always was.
// A frame that fails is named in `skipped` and leaves the base image as it was.
PasteOutcome paste_artworks(const std::vector<Frame>& frames,
                            std::vector<std::string>& images_paths, cv::Mat& base_mockup_image,
                            const ArtworkSource& artworks, PasteBuffers& buffers,
                            const std::vector<FrameShape>& shapes = {}, const PasteLook& look = {});

}  // namespace ostrelle
