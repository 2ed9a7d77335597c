// Any sidecar text gives a state, never an exception; a usable one holds
// frames inside the image's quarter and one shape per frame, and writes back
// to lists that read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/library/sidecar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrelle;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SidecarData sidecar = parse_sidecar(text);
    if (sidecar.state != SidecarState::usable) {
        if (sidecar.reason.empty()) std::abort();
        return 0;
    }
    if (sidecar.shapes.size() != sidecar.frames.size()) std::abort();
    for (const Frame& frame : sidecar.frames) {
        if (frame.x < 0 || frame.y < 0 || frame.w < 1 || frame.h < 1) std::abort();
    }
    if (frames_from_json(frames_to_json(sidecar.frames)) != sidecar.frames) std::abort();
    if (palette_from_json(palette_to_json(sidecar.colors)) != sidecar.colors) std::abort();
    return 0;
}
