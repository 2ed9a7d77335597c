#pragma once

#include <string>
#include <vector>

// The small demo library a first start offers: a few room pictures whose
// frames are painted in the marker colour (PNG, so the colour survives
// exactly), one of them seen at an angle and one with an oval frame, one
// whose frames were forgotten, and a few colourful artworks in two folders.
namespace ostrelle {

// Draws the rooms into `bases_folder` and the artworks into `images_folder`,
// making the folders as needed. Returns the files that could not be written.
std::vector<std::string> draw_demo_library(const std::string& bases_folder,
                                           const std::string& images_folder);

}  // namespace ostrelle
