#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/compose/engine.h"
#include "core/io/json_format.h"
#include "core/run/settings.h"
#include "support/test_support.h"

namespace ostrelle::test {

// A small library as a user leaves it before the first start: rooms whose
// frames are painted in the marker colour (one without any frame), and
// artworks in three folders, one of them inside another.
class PaintedLibrary {
public:
    PaintedLibrary();

    // The defaults with this library's two folders.
    Json config() const;
    Settings settings() const {
        RecordingLog unused;
        return Settings::from_record(config(), unused);
    }
    // Every file below the library by relative name, with the library's own
    // folder taken out of the contents so that two copies compare.
    std::map<std::string, std::string> files() const;

    TempDir dir;
    std::string base;  // dir/bases
    std::string art;   // dir/art: red, blue and blue/deep
};

// What the window does after a Yes to the preparation question, through the
// same core calls: prepare, scan again, move the pictures without frames apart.
void prepare_as_the_window(const std::string& base, const PreparationOptions& options);

// What the window's Create mockups does, through the same core calls: the
// two scans, the quarantine, the groups, and the run on the window's runner.
RunTotals run_as_the_window(const std::string& base, const std::string& art, int limit, double ar);

}  // namespace ostrelle::test
