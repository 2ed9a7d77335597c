// Any text handed to the JSON reader either fails with the library's own
// exception or gives a value that both written layouts read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/io/json_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ostrelle::Json value;
    try {
        value = ostrelle::parse_json(text);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    if (ostrelle::parse_json(ostrelle::to_compact_json(value)) != value) std::abort();
    if (ostrelle::parse_json(ostrelle::to_indented_json(value)) != value) std::abort();
    return 0;
}
