#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/io/output.h"
#include "core/library/palette.h"

// Turns freshly painted base mockups into usable ones, one photograph at a
// time: its palette, the areas painted in the marker colour, its original
// kept (originals.h), the sidecar with both, then the photograph with those
// areas painted white. The original is kept and the sidecar written whole
// before the photograph is touched, so whenever the program stops, a
// photograph is either untouched and without sidecar (the next scan offers it
// again) or its sidecar is complete, and its painted bytes are kept.
namespace ostrelle {

inline constexpr double kDefaultMarkerTolerance = 14.0;

// What preparation looks for, from the settings.
struct PreparationOptions {
    int color_count = 2;             // colours of each palette
    Rgb lower_bound{253, 172, 199};  // the marker colour's range, red, green, blue,
    Rgb upper_bound{255, 175, 202};  // inclusive
    // The share of the picture a painted area's bounding rectangle must exceed.
    double shape_detection_threshold = 0.02;
    // How far (CIELAB distance) a pixel's colour may lie from the marker colour
    // and still count as paint: JPEG, chroma subsampling and brushes move it.
    double marker_tolerance = kDefaultMarkerTolerance;
};

// An image that could not be prepared, and why.
struct PreparationFailure {
    std::string image_path;
    std::string reason;  // one line
};

// Called after each image, failed ones included.
using PreparationProgress = std::function<void(std::size_t done, std::size_t total)>;

// The steps of one image, in their order.
enum class PreparationStep {
    palette_taken,    // from the photograph as it was painted, its paint left out
    frames_found,     // and painted white in memory
    original_kept,    // the photograph's bytes, in ".ostrelle-originals" beside it
    sidecar_written,  // complete; the photograph is still painted
    image_written,    // the photograph is white where its frames are
};

// Told each step as soon as it is done. Lets a test stop the preparation at any
// point: a std::exception is reported like any failure of that image, anything
// else leaves the preparation as a crash would.
using PreparationObserver =
    std::function<void(const std::string& image_path, PreparationStep step)>;

// For each image in list order: the palette of `color_count` colours of its
// pixels outside the paint found (all of them when that is all there is)
// becomes the "colors" list of its sidecar and the painted areas (marker_paint.h:
// within `marker_tolerance` of the marker colour or within
// `lower_bound`..`upper_bound`) whose bounding rectangle covers more than
// `shape_detection_threshold` of the image its "contours" list, largest
// outline first; when a painted area is not its rectangle, its shape goes
// into "corners" and "outlines" (found by frame_shape.h, kept by sidecar.h).
// A region near the marker colour that looks like a wall rather than paint
// is left out, but for the exact paint on it, and named in a warning.
// Smaller painted areas are named in a warning each and listed in
// "small_areas", a key written only when there are any. A new sidecar holds
// these keys; an existing one keeps its other keys and their
// order; a picture that shares its stem with another gets a sidecar of its
// own (sidecar.h), which one line names per stem. Before the sidecar, the
// image file's bytes are kept (originals.h). Then the frames are filled white in the image file (a
// rectangle whole, another shape where it is painted and its soft edge; what stands in front of a
// frame keeps its pixels), which is rewritten even
// when no frame was found. The outlines found in each image make a diagnostic
// line in `log`; frames painted off the marker colour a warning that says
// how far off in words and names them, and two frames as close as the
// pieces of one parted by a line of the photograph a warning naming both.
// An image that cannot be prepared is reported on one line
// there and the next one is taken; it is left as it was, or, when only its
// rewrite failed, with its complete sidecar beside the photograph still
// painted. Returns those images with their reasons, in list order. Once
// `stop` is raised, no further image is started.
std::vector<PreparationFailure> prepare_new_mockups(const std::vector<std::string>& mockups_paths,
                                                    const PreparationOptions& options, Log& log,
                                                    const PreparationProgress& progress = {},
                                                    const PreparationObserver& after_step = {},
                                                    const std::atomic<bool>* stop = nullptr);

}  // namespace ostrelle
