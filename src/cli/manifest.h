#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/compose/engine.h"

// The manifest of a run: one CSV row per mockup written, for a spreadsheet or
// a shop's import, asked for with `run --manifest FILE`.
namespace ostrelle {

// A field as RFC 4180 writes it: quoted, with its quotes doubled, when it
// holds a comma, a quote, a CR or an LF; as it is otherwise.
std::string csv_field(std::string_view text);

// The header "file,room,artwork 1,...,artwork N,width,height,bytes", N the
// most frames of any mockup, then a row per mockup in the order given (its
// missing artworks left empty); every line ends in CR LF. File names are
// written byte for byte.
std::string manifest_csv(const std::vector<WrittenMockup>& mockups);

}  // namespace ostrelle
