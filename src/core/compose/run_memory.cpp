#include "core/compose/run_memory.h"

#include <algorithm>

namespace ostrelle {

std::size_t worker_own_bytes(cv::Size room, std::size_t frame_pixels, bool room_light,
                             OutputFormat format) {
    const std::size_t room_bytes = static_cast<std::size_t>(room.area()) * 3;
    // Per pixel of the frame: the artwork fitted to cover it (its overhang
    // up to as much again), enlarged, and two masks; room light adds its
    // layers of light, depth and grain.
    const std::size_t per_frame_pixel = room_light ? 28 : 12;
    return room_bytes + frame_pixels * per_frame_pixel + encoding_bytes(room, format);
}

MemoryShare share_memory(std::size_t budget, int workers, const MemoryNeeds& needs) {
    MemoryShare share;
    share.workers = std::max(1, workers);
    const std::size_t per_worker = std::max<std::size_t>(1, needs.per_worker());
    if (budget < needs.artwork_bytes + per_worker * static_cast<std::size_t>(share.workers)) {
        const std::size_t fit =
            budget > needs.artwork_bytes ? (budget - needs.artwork_bytes) / per_worker : 0;
        share.workers = static_cast<int>(std::clamp<std::size_t>(fit, 1, share.workers));
    }
    const auto count = static_cast<std::size_t>(share.workers);
    const std::size_t own = needs.worker_bytes * count;
    const std::size_t least = needs.room_bytes * count + needs.artwork_bytes;
    share.cache_budget = std::max(budget > own ? budget - own : 0, least);
    return share;
}

}  // namespace ostrelle
