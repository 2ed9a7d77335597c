/*
 * Takes a JPEG apart into its separately coded MCU rows and builds a new one in which a band of
 * rows is coded afresh and the others are copied. coded_room prepares a room: read_layout finds
 * the rows and header segments in the bytes, then read_tables has libjpeg read the quantisation
 * tables and components. splice_mockup widens the changed areas to whole MCU rows, codes them with
 * encode_band and runs read_layout on the result too. Rows are joined only when the coding
 * segments of both files match byte for byte, since one header must then serve rows from both.
 */
#include "core/io/jpeg_splice.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/io/jpeg_errors.h"
#include "core/io/srgb_profile.h"

namespace ostrelle {

namespace {

using jpeg::ErrorManager;
using jpeg::MemoryBuffer;

// What the markers of a baseline JPEG say, and where its MCU rows lie.
struct Layout {
    int width = 0;
    int height = 0;
    int mcu_height = 0;
    std::size_t frame = 0;  // where the frame header's marker is
    std::size_t scan = 0;   // where the coded data begins
    // The DQT, frame, DHT, DRI and scan header segments in file order, with the frame's height
    // zeroed, so that a whole picture and a band of it can compare equal.
    std::vector<unsigned char> coding;
    std::vector<std::pair<std::size_t, std::size_t>> rows;
};

int two_bytes(const std::vector<unsigned char>& bytes, std::size_t at) {
    return (bytes[at] << 8) | bytes[at + 1];
}

// Walks the header segments up to the scan header, then the coded data up to the end marker. A
// result means exactly one piece per MCU row, with the markers between pieces left out of their
// lengths.
std::optional<Layout> read_layout(const std::vector<unsigned char>& bytes) {
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
    Layout layout;
    bool framed = false;
    int restart_interval = 0;
    int max_h = 1;
    int max_v = 1;
    std::size_t at = 2;
    while (true) {
        if (at + 4 > bytes.size() || bytes[at] != 0xFF) return std::nullopt;
        const int marker = bytes[at + 1];
        if (marker == 0xFF) {  // fill before a marker
            ++at;
            continue;
        }
        // Markers without a length have no place before the scan.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) return std::nullopt;
        const std::size_t length = static_cast<std::size_t>(two_bytes(bytes, at + 2));
        if (length < 2 || at + 2 + length > bytes.size()) return std::nullopt;
        const auto keep = [&] {
            layout.coding.insert(layout.coding.end(), bytes.begin() + static_cast<long>(at),
                                 bytes.begin() + static_cast<long>(at + 2 + length));
        };
        if (marker == 0xC0) {
            // Baseline, 8 bits, three components: Y, Cb, Cr.
            if (length != 17 || bytes[at + 4] != 8 || bytes[at + 9] != 3) return std::nullopt;
            layout.height = two_bytes(bytes, at + 5);
            layout.width = two_bytes(bytes, at + 7);
            for (int c = 0; c < 3; ++c) {
                // Horizontal factor in the high half, vertical in the low: 0x22 gives 2 and 2, so
                // an MCU of 16 by 16 pixels.
                const int sampling = bytes[at + 11 + 3 * static_cast<std::size_t>(c)];
                max_h = std::max(max_h, sampling >> 4);
                max_v = std::max(max_v, sampling & 15);
            }
            layout.frame = at;
            framed = true;
            // This appends length + 2 bytes, so the segment begins at size - length - 2 and its
            // height, at offsets 5 and 6, sits at size - length + 3 and + 4.
            keep();
            // The height is the one thing a band's frame says otherwise.
            layout.coding[layout.coding.size() - length + 3] = 0;
            layout.coding[layout.coding.size() - length + 4] = 0;
        } else if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4) {
            return std::nullopt;  // progressive, arithmetic, lossless, 12-bit
        } else if (marker == 0xC4 || marker == 0xDB) {
            keep();
        } else if (marker == 0xDD) {
            if (length != 4) return std::nullopt;
            restart_interval = two_bytes(bytes, at + 4);
            keep();
        } else if (marker == 0xDA) {
            // Length 12 is a scan header naming three components (2 + 1 + 3 * 2 + 3), so all are
            // interleaved in this one scan. The frame must come first, as the row count depends on
            // it.
            if (!framed || length != 12 || bytes[at + 4] != 3) return std::nullopt;
            keep();
            layout.scan = at + 2 + length;
            break;
        } else if (marker == 0xDC) {
            return std::nullopt;
        }
        at += 2 + length;
    }
    if (layout.width == 0 || layout.height == 0) return std::nullopt;
    layout.mcu_height = 8 * max_v;
    const int mcu_width = 8 * max_h;
    // Rounded up, because a partly filled MCU is still coded: 1000 pixels in MCUs of 16 make 63.
    const int mcus_per_row = (layout.width + mcu_width - 1) / mcu_width;
    const int mcu_rows = (layout.height + layout.mcu_height - 1) / layout.mcu_height;
    if (restart_interval != mcus_per_row) return std::nullopt;

    // The coded rows, between restart markers numbered 0 to 7 in turn; the
    // last ends at the end of the picture.
    layout.rows.reserve(static_cast<std::size_t>(mcu_rows));
    std::size_t start = layout.scan;
    std::size_t p = layout.scan;
    while (true) {
        const void* found = std::memchr(bytes.data() + p, 0xFF, bytes.size() - p);
        if (!found) return std::nullopt;
        p = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - bytes.data());
        if (p + 1 >= bytes.size()) return std::nullopt;
        const int next = bytes[p + 1];
        // A 0xFF inside coded data is followed by a stuffed 0x00, so this is no marker.
        if (next == 0x00) {
            p += 2;
            continue;
        }
        // rows.size() counts the finished rows, so the first row must end in 0xD0 and the ninth in
        // 0xD0 again.
        const bool restart = next == 0xD0 + static_cast<int>(layout.rows.size() % 8);
        if (!restart && next != 0xD9) return std::nullopt;
        layout.rows.emplace_back(start, p - start);
        if (next == 0xD9) break;
        if (static_cast<int>(layout.rows.size()) >= mcu_rows) return std::nullopt;
        p += 2;
        start = p;
    }
    if (static_cast<int>(layout.rows.size()) != mcu_rows) return std::nullopt;
    return layout;
}

// Fills the room's tables and components through libjpeg. An error inside libjpeg jumps back to
// the setjmp and gives false, so the caller destroys `info` either way and drops a room that may
// be half filled.
bool read_tables(jpeg_decompress_struct* info, ErrorManager* errors,
                 const std::vector<unsigned char>& bytes, CodedRoom* room) {
    if (setjmp(errors->jump)) return false;
    jpeg_mem_src(info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(info, TRUE);
    for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
        if (!info->quant_tbl_ptrs[t]) continue;
        std::array<std::uint16_t, 64> values{};
        std::copy(std::begin(info->quant_tbl_ptrs[t]->quantval),
                  std::end(info->quant_tbl_ptrs[t]->quantval), values.begin());
        // A zero step would divide by zero in the band's coding.
        if (std::find(values.begin(), values.end(), 0) != values.end()) return false;
        room->quant_tables.emplace_back(t, values);
    }
    for (int c = 0; c < info->num_components; ++c) {
        const jpeg_component_info& component = info->comp_info[c];
        room->components.push_back({component.component_id, component.h_samp_factor,
                                    component.v_samp_factor, component.quant_tbl_no});
    }
    return info->jpeg_color_space == JCS_YCbCr && info->num_components == 3;
}

// The band coded as the room codes its rows: the same tables, identifiers
// and sampling, the standard Huffman tables, a restart marker every MCU row.
bool encode_band(jpeg_compress_struct* band, ErrorManager* errors, const CodedRoom& room,
                 const cv::Mat& pixels, MemoryBuffer* out) {
    if (setjmp(errors->jump)) return false;
    jpeg_mem_dest(band, &out->data, &out->size);
    band->image_width = static_cast<JDIMENSION>(pixels.cols);
    band->image_height = static_cast<JDIMENSION>(pixels.rows);
    band->input_components = 3;
    band->in_color_space = JCS_EXT_BGR;
    // The order matters: the defaults depend on in_color_space, and these two calls set tables,
    // identifiers and sampling that the room's own values then replace.
    jpeg_set_defaults(band);
    jpeg_set_colorspace(band, JCS_YCbCr);
    for (const auto& [slot, values] : room.quant_tables) {
        if (!band->quant_tbl_ptrs[slot]) {
            band->quant_tbl_ptrs[slot] =
                jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(band));
        }
        std::copy(values.begin(), values.end(), band->quant_tbl_ptrs[slot]->quantval);
        band->quant_tbl_ptrs[slot]->sent_table = FALSE;
    }
    for (std::size_t c = 0; c < room.components.size(); ++c) {
        jpeg_component_info& component = band->comp_info[c];
        component.component_id = room.components[c].id;
        component.h_samp_factor = room.components[c].h_samp;
        component.v_samp_factor = room.components[c].v_samp;
        component.quant_tbl_no = room.components[c].quant_table;
    }
    // Copied and new rows share one set of Huffman tables. Tables optimised for the band would not
    // fit the room's rows, and the coding comparison would fail.
    band->optimize_coding = FALSE;
    band->restart_in_rows = 1;
    band->dct_method = JDCT_ISLOW;
    jpeg_start_compress(band, TRUE);
    while (band->next_scanline < band->image_height) {
        JSAMPROW row =
            const_cast<unsigned char*>(pixels.ptr(static_cast<int>(band->next_scanline)));
        jpeg_write_scanlines(band, &row, 1);
    }
    jpeg_finish_compress(band);
    out->finished = true;
    return true;
}

}  // namespace

std::optional<CodedRoom> coded_room(std::vector<unsigned char> bytes) {
    std::optional<Layout> layout = read_layout(bytes);
    if (!layout) return std::nullopt;
    CodedRoom room;
    ErrorManager errors{};
    jpeg_decompress_struct info{};
    info.err = jpeg::use(errors);
    jpeg_create_decompress(&info);
    const bool read = read_tables(&info, &errors, bytes, &room);
    jpeg_destroy_decompress(&info);
    if (!read) return std::nullopt;
    // Moved only now, because libjpeg read straight from this buffer. The rows are offsets, not
    // pointers, so they stay valid after the move.
    room.bytes = std::move(bytes);
    room.width = layout->width;
    room.height = layout->height;
    room.mcu_height = layout->mcu_height;
    room.rows = std::move(layout->rows);
    room.coding = std::move(layout->coding);
    return room;
}

std::optional<std::vector<unsigned char>> splice_mockup(const CodedRoom& room,
                                                        const cv::Mat& composed,
                                                        const std::vector<cv::Rect>& changed) {
    if (composed.cols != room.width || composed.rows != room.height || composed.type() != CV_8UC3) {
        return std::nullopt;
    }
    const int mcu_rows = static_cast<int>(room.rows.size());
    // An empty range, which each area inside the picture widens. Areas far apart still give one
    // band, with the rows between them coded again too.
    int first = mcu_rows;
    int end = 0;
    for (const cv::Rect& area : changed) {
        const cv::Rect inside = area & cv::Rect(0, 0, room.width, room.height);
        if (inside.empty()) continue;
        first = std::min(first, inside.y / room.mcu_height);
        // `end` is one past the last row touched. With MCU rows of 16, an area at y 20 of height
        // 30 ends on pixel 49, so first is 1, end is 4, and the band spans pixels 16 to 63.
        end = std::max(end, (inside.y + inside.height - 1) / room.mcu_height + 1);
    }
    // Nothing changed: one row coded again still gives the header.
    if (first >= end) {
        first = 0;
        end = 1;
    }
    const int top = first * room.mcu_height;
    const int bottom = std::min(room.height, end * room.mcu_height);

    ErrorManager errors{};
    jpeg_compress_struct encoder{};
    encoder.err = jpeg::use(errors);
    jpeg_create_compress(&encoder);
    MemoryBuffer coded;
    const bool encoded =
        encode_band(&encoder, &errors, room, composed.rowRange(top, bottom), &coded);
    jpeg_destroy_compress(&encoder);
    if (!encoded) {
        throw std::runtime_error(std::string("cannot encode the picture (") + errors.message + ")");
    }
    const std::vector<unsigned char> band(coded.data, coded.data + coded.size);
    const std::optional<Layout> layout = read_layout(band);
    // The rows share one header from here on, so its tables, sampling, width and restart interval
    // must be the room's exactly. A room with other than the standard Huffman tables stops here.
    if (!layout || layout->coding != room.coding ||
        static_cast<int>(layout->rows.size()) != end - first) {
        return std::nullopt;
    }

    std::vector<unsigned char> spliced(band.begin(),
                                       band.begin() + static_cast<long>(layout->scan));
    // The header came from the band, so the whole picture's height replaces the band's, high byte
    // first. This is done before the profile goes in, as bytes inserted ahead of the frame would
    // shift the offset.
    spliced[layout->frame + 5] = static_cast<unsigned char>(room.height >> 8);
    spliced[layout->frame + 6] = static_cast<unsigned char>(room.height & 0xFF);
    spliced.reserve(room.bytes.size() + band.size());
    // Decoding starts afresh after a restart marker, which is why rows from two separate codings
    // can stand side by side.
    for (int row = 0; row < mcu_rows; ++row) {
        const bool fresh = row >= first && row < end;
        const std::vector<unsigned char>& from = fresh ? band : room.bytes;
        const auto [offset, length] = fresh ? layout->rows[static_cast<std::size_t>(row - first)]
                                            : room.rows[static_cast<std::size_t>(row)];
        spliced.insert(spliced.end(), from.begin() + static_cast<long>(offset),
                       from.begin() + static_cast<long>(offset + length));
        // Rows were cut without their markers, so each gets the one its place in the picture calls
        // for. A band row that ended in 0xD0 ends in 0xD5 when it lands in row 5, and the last row
        // gets the end marker.
        spliced.push_back(0xFF);
        spliced.push_back(row + 1 < mcu_rows ? static_cast<unsigned char>(0xD0 + row % 8) : 0xD9);
    }
    embed_icc_profile(spliced, srgb_profile());
    return spliced;
}

}  // namespace ostrelle
