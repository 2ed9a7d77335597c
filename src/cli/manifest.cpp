/*
 * Builds the CSV text in memory: a first pass over the mockups finds the longest artwork list,
 * which fixes the column count, and the header and rows then share one path for quoting and
 * joining.
 */
#include "cli/manifest.h"

#include <algorithm>

namespace ostrelle {

namespace {

void add_row(std::string& csv, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) csv += ',';
        csv += csv_field(fields[i]);
    }
    csv += "\r\n";
}

}  // namespace

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (const char c : text) {
        // A quote inside the field is written twice, so a"b comes out as "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string manifest_csv(const std::vector<WrittenMockup>& mockups) {
    std::size_t frames = 0;
    for (const WrittenMockup& mockup : mockups) frames = std::max(frames, mockup.artworks.size());

    std::vector<std::string> header = {"file", "room"};
    for (std::size_t i = 1; i <= frames; ++i) header.push_back("artwork " + std::to_string(i));
    header.insert(header.end(), {"width", "height", "bytes"});
    std::string csv;
    add_row(csv, header);
    for (const WrittenMockup& mockup : mockups) {
        std::vector<std::string> row = {mockup.path, mockup.room};
        row.insert(row.end(), mockup.artworks.begin(), mockup.artworks.end());
        // Pads to the header's width: with three artwork columns, a mockup with one artwork grows
        // from 3 fields to 5, so its width still lands under "width".
        row.resize(2 + frames);
        row.insert(row.end(), {std::to_string(mockup.width), std::to_string(mockup.height),
                               std::to_string(mockup.bytes)});
        add_row(csv, row);
    }
    return csv;
}

}  // namespace ostrelle
