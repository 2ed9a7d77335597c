/*
 * Builds one sRGB ICC profile with lcms2 and splices a profile into the bytes of an encoded JPEG.
 * The profile is made on the first request and the same object is handed out afterwards. Embedding
 * works on the marker segments alone, so the picture is never decoded.
 */
#include "core/io/srgb_profile.h"

#include <lcms2.h>

#include <array>
#include <cstddef>
#include <stdexcept>

namespace ostrelle {

namespace {

std::vector<unsigned char> make_srgb_profile() {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    if (!profile) throw std::runtime_error("cannot make the sRGB profile");
    cmsUInt32Number length = 0;
    std::vector<unsigned char> bytes;
    // The first call, with no buffer, only asks for the size; the second fills the buffer. A
    // failure of either leaves too few bytes for the size check below, which throws after the
    // profile handle is closed.
    if (cmsSaveProfileToMem(profile, nullptr, &length)) {
        bytes.resize(length);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &length)) bytes.clear();
    }
    cmsCloseProfile(profile);
    constexpr std::size_t kDateOffset = 24;
    if (bytes.size() < 128) throw std::runtime_error("cannot make the sRGB profile");
    // lcms2 stamps the time of the call; a fixed date keeps a mockup's bytes
    // the same from run to run. No profile ID is computed, so none goes stale.
    constexpr std::array<unsigned char, 12> kDate = {0x07, 0xEA, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < kDate.size(); ++i) bytes[kDateOffset + i] = kDate[i];
    return bytes;
}

bool is_application_segment(unsigned char marker) { return marker >= 0xE0 && marker <= 0xEF; }

}  // namespace

const std::vector<unsigned char>& srgb_profile() {
    static const std::vector<unsigned char> profile = make_srgb_profile();
    return profile;
}

void embed_icc_profile(std::vector<unsigned char>& jpeg,
                       const std::vector<unsigned char>& profile) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        throw std::runtime_error("cannot add a colour profile: not a JPEG");
    }
    // "ICC_PROFILE\0", then this chunk's number and the number of chunks.
    static constexpr std::array<unsigned char, 14> kSignature = {'I', 'C', 'C', '_', 'P', 'R', 'O',
                                                                 'F', 'I', 'L', 'E', 0,   1,   1};
    // The segment's length field counts its own 2 bytes and the 14 of the signature but not the
    // marker, so a profile may hold at most 65535 - 16 = 65519 bytes.
    const std::size_t length = 2 + kSignature.size() + profile.size();
    if (length > 0xFFFF) throw std::runtime_error("cannot add a colour profile: it is too big");

    // After JFIF and EXIF, where readers look for it.
    std::size_t at = 2;
    // Steps over whole application segments. One at offset 2 with length 16 puts the next at 2 + 2
    // + 16 = 20. A length below 2 or past the end stops the walk there.
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && is_application_segment(jpeg[at + 1])) {
        const std::size_t segment = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
        if (segment < 2 || at + 2 + segment > jpeg.size()) break;
        at += 2 + segment;
    }
    std::vector<unsigned char> segment;
    segment.reserve(2 + length);
    segment.push_back(0xFF);
    segment.push_back(0xE2);
    segment.push_back(static_cast<unsigned char>(length >> 8));
    segment.push_back(static_cast<unsigned char>(length & 0xFF));
    segment.insert(segment.end(), kSignature.begin(), kSignature.end());
    segment.insert(segment.end(), profile.begin(), profile.end());
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), segment.begin(), segment.end());
}

}  // namespace ostrelle
