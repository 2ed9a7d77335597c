#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

// A full-size JPEG mockup made from its room's own file: the MCU rows the
// frames changed are coded again with the room's tables and sampling, every
// other row is copied byte for byte, so the room is not decoded and coded
// again where nothing was pasted. This needs a room with a restart marker
// after every MCU row (as preparation writes it), where rows can be cut and
// joined.
namespace ostrelle {

// A room's file cut at its restart markers, one piece per MCU row.
struct CodedRoom {
    std::vector<unsigned char> bytes;
    int width = 0;
    int height = 0;
    int mcu_height = 0;
    // Where each MCU row's coded data lies in `bytes`: offset and length.
    std::vector<std::pair<std::size_t, std::size_t>> rows;
    // The tables, frame and scan headers as coded, the height left out: a
    // band coded the same way carries the same.
    std::vector<unsigned char> coding;
    // What the band is coded with: the room's quantisation tables (slot,
    // values), its components' identifiers, sampling and tables.
    std::vector<std::pair<int, std::array<std::uint16_t, 64>>> quant_tables;
    struct Component {
        int id = 0;
        int h_samp = 1;
        int v_samp = 1;
        int quant_table = 0;
    };
    std::vector<Component> components;
};

// Nothing unless `bytes` are a baseline 8-bit YCbCr JPEG coded in one
// interleaved scan with a restart marker after every MCU row, numbered in
// turn.
std::optional<CodedRoom> coded_room(std::vector<unsigned char> bytes);

// The mockup `composed` (8-bit blue-green-red, the room as decoded with the
// frames pasted inside `changed`) as a JPEG: the header today's mockups
// have (JFIF, the sRGB profile, no other metadata), the room's rows outside
// the MCU rows `changed` touches, the band's rows coded again, the restart
// markers numbered in turn. Nothing when `composed` is not the room's size
// or the band does not code like the room. Throws std::runtime_error when the
// band cannot be encoded.
std::optional<std::vector<unsigned char>> splice_mockup(const CodedRoom& room,
                                                        const cv::Mat& composed,
                                                        const std::vector<cv::Rect>& changed);

}  // namespace ostrelle
