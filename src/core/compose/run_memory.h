#pragma once

#include <cstddef>
#include <opencv2/core.hpp>

#include "core/io/output_encoder.h"

// How a run's memory budget is shared between the decoded pictures it keeps
// and its workers, each of which holds a copy of its room to paste into.
namespace ostrelle {

// What a worker holds of its own while it composes a mockup on a room decoded
// `room` large whose largest frame covers `frame_pixels`: its copy of the
// room, the artwork scaled to the frame with its masks (and room light's
// working layers), and the encoder's memory with the encoded mockup.
std::size_t worker_own_bytes(cv::Size room, std::size_t frame_pixels, bool room_light,
                             OutputFormat format = OutputFormat::jpeg);

struct MemoryNeeds {
    // The largest room decoded: the cache keeps one for each worker on it.
    std::size_t room_bytes = 0;
    std::size_t worker_bytes = 0;  // worker_own_bytes of that room
    // The largest artwork decoded, which the cache holds besides: its least.
    std::size_t artwork_bytes = 0;

    // What each further worker adds to the run.
    std::size_t per_worker() const { return room_bytes + worker_bytes; }
};

struct MemoryShare {
    int workers = 1;
    std::size_t cache_budget = 0;  // what the workers leave for decoded pictures
};

// As many of `workers` as the budget holds with the cache's least, never
// fewer than one. The cache gets what the workers' own memory leaves, and
// never less than their rooms and the largest artwork.
MemoryShare share_memory(std::size_t budget, int workers, const MemoryNeeds& needs);

}  // namespace ostrelle
