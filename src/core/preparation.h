#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/json_format.h"

// Turns freshly painted base mockups into usable ones: the palette pass records
// each photograph's colours, the frame pass finds the areas painted in the
// marker colour, records their rectangles and paints them white in the image.
// Run the palette pass over the whole list first, so that no palette is ever
// taken from a whitened photograph.
namespace ostrelle {

// Called after each image of a pass, failed ones included.
using PreparationProgress = std::function<void(std::size_t done, std::size_t total)>;

// For each image: the palette of `color_count` colours becomes the "colors" list
// of its sidecar (created when missing; other keys and their order are kept).
// An image that cannot be prepared is reported on one line, left as it was, and
// the pass goes on with the next one.
void prepare_json_colors(const std::vector<std::string>& mockups_paths, const Json& config,
                         const PreparationProgress& progress = {});

// For each image: the areas within `lower_bound`..`upper_bound` (red, green,
// blue, inclusive) whose bounding rectangle covers more than
// `shape_detection_threshold` of the image become the "contours" list of its
// sidecar, largest outline first, and are filled white in the image file,
// which is rewritten even when no frame was found. Failures as above.
void prepare_json_contours(const std::vector<std::string>& mockups_paths, const Json& config,
                           const PreparationProgress& progress = {});

}  // namespace ostrelle
