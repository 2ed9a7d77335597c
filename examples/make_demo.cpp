// Draws the small demo library that a first start offers (demo_library.h)
// into one folder.
// Usage: make_demo <folder>, or make_demo --help
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "demo_library.h"

constexpr const char* kUsage =
    "usage: make_demo <folder>\n"
    "Draws the demo library into <folder>: room pictures in <folder>/mockups_base\n"
    "and artworks in <folder>/images. A folder whose name begins with '-' is\n"
    "given as ./-name.\n";

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string argument = argv[1];
    if (argument == "--help" || argument == "-h") {
        std::cout << kUsage;
        return 0;
    }
    // An option this program does not know is a mistake, never a folder name.
    if (argument.starts_with('-')) {
        std::cerr << "make_demo: unknown option " << argument << " (make_demo --help)\n";
        return 2;
    }
    const std::filesystem::path root(argument);
    const std::vector<std::string> failed =
        ostrelle::draw_demo_library((root / "mockups_base").string(), (root / "images").string());
    for (const std::string& file : failed) std::cerr << "cannot write " << file << "\n";
    if (!failed.empty()) return 1;
    std::cout << "Demo library written to " << root.string() << "\n";
    return 0;
}
