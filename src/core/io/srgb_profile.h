#pragma once

#include <vector>

// The colour profile every mockup carries, so that colour-managed viewers and
// shops show its pixels as the sRGB they are.
namespace ostrelle {

// A compact sRGB ICC profile (under 1 KB), the same bytes in every run.
const std::vector<unsigned char>& srgb_profile();

// Puts `profile` into `jpeg` as its ICC segment, after the application
// segments at its start. The coded picture is untouched. Throws
// std::runtime_error when `jpeg` is not a JPEG or the profile does not fit one
// segment.
void embed_icc_profile(std::vector<unsigned char>& jpeg, const std::vector<unsigned char>& profile);

}  // namespace ostrelle
