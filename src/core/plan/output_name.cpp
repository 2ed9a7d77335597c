#include "core/plan/output_name.h"

#include "core/io/file_io.h"
#include "core/library/sidecar.h"

namespace ostrelle {

std::string output_name_with(std::string_view extension) {
    return "mockup_output" + std::string(extension);
}

std::string next_output_path(const std::string& output_path,
                             const std::function<bool(const std::string&)>& taken) {
    if (!taken(output_path)) return output_path;
    // Only the file name changes, so a folder named like an output stays as it is.
    const std::string name = file_name_part(output_path);
    const std::string folder = output_path.substr(0, output_path.size() - name.size());
    const std::string extension = get_extension(name).value_or("");
    const std::string stem = name.substr(0, name.size() - extension.size());
    for (unsigned long long n = 0;; ++n) {
        const std::string candidate = folder + stem + "_" + std::to_string(n) + extension;
        if (!taken(candidate)) return candidate;
    }
}

}  // namespace ostrelle
