/*
 * Codes again only the MCUs of a JPEG that hold changed pixels, and carries the coefficients of
 * the others over without decoding them to pixels and back. rewrite_jpeg_changes flags the changed
 * MCUs, codes runs of flagged MCU rows as small JPEGs of their own, then reads the original's
 * coefficients, copies the flagged blocks over them and writes the result to memory. The libjpeg
 * objects share one ErrorManager, so each helper sets its jump anew before calling the library. A
 * helper returns false on failure, and the caller throws once the C frames are gone.
 */
#include "core/io/jpeg_rewrite.h"

#include <algorithm>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "core/io/jpeg_errors.h"

namespace ostrelle {

namespace {

// MCU rows coded again at a time: a changed band of a large photograph is
// never held whole in pixels.
constexpr int kBandMcuRows = 32;

// One error manager serves every libjpeg object of a rewrite, since the
// coefficient arrays of one are read through another.
using jpeg::ErrorManager;
using jpeg::MemoryBuffer;

class Decompressor {
public:
    explicit Decompressor(ErrorManager& errors) {
        // Only a pointer is kept, so `errors` must outlive this object. It is set before
        // jpeg_create_decompress, which already reports through it.
        info_.err = &errors.manager;
        jpeg_create_decompress(&info_);
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    ~Decompressor() { jpeg_destroy_decompress(&info_); }
    jpeg_decompress_struct* operator->() { return &info_; }
    jpeg_decompress_struct* get() { return &info_; }

private:
    jpeg_decompress_struct info_{};
};

class Compressor {
public:
    explicit Compressor(ErrorManager& errors) {
        info_.err = &errors.manager;
        jpeg_create_compress(&info_);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    ~Compressor() { jpeg_destroy_compress(&info_); }
    jpeg_compress_struct* get() { return &info_; }

private:
    jpeg_compress_struct info_{};
};

bool read_header(jpeg_decompress_struct* info, ErrorManager* errors, const unsigned char* data,
                 std::size_t size, bool keep_markers) {
    if (setjmp(errors->jump)) return false;
    jpeg_mem_src(info, data, static_cast<unsigned long>(size));
    // Segments must be asked for before the header is read, or libjpeg skips them. The limit
    // 0xFFFF is above the 65533 bytes a segment can carry, so none is cut short.
    if (keep_markers) {
        jpeg_save_markers(info, JPEG_COM, 0xFFFF);
        for (int m = 0; m < 16; ++m) jpeg_save_markers(info, JPEG_APP0 + m, 0xFFFF);
    }
    jpeg_read_header(info, TRUE);
    return true;
}

bool read_coefficients(jpeg_decompress_struct* info, ErrorManager* errors,
                       jvirt_barray_ptr** arrays) {
    // The arrays belong to the memory of `info` and are gone once it is destroyed, so the object
    // must live as long as they are used.
    if (setjmp(errors->jump)) return false;
    *arrays = jpeg_read_coefficients(info);
    return true;
}

bool start_pixels(jpeg_decompress_struct* info, ErrorManager* errors) {
    if (setjmp(errors->jump)) return false;
    // Grey stays one channel, so that coding it again involves no colour conversion. The decoder
    // is left running here: the bands are read from it in turn, and it is destroyed without being
    // finished, since rows below the last band are not needed.
    info->out_color_space = info->num_components == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_start_decompress(info);
    return true;
}

// Rows first..end of the stored picture into `pixels`; the decoder only moves on.
bool read_pixel_rows(jpeg_decompress_struct* info, ErrorManager* errors, unsigned char* pixels,
                     std::size_t step, JDIMENSION first, JDIMENSION end) {
    if (setjmp(errors->jump)) return false;
    // Bands come in ascending order and do not overlap, so the rows wanted are still ahead. For a
    // band of rows 48 to 80 on a fresh decoder, 48 rows are skipped and row 48 lands at the start
    // of `pixels`.
    if (info->output_scanline < first) jpeg_skip_scanlines(info, first - info->output_scanline);
    while (info->output_scanline < end) {
        JSAMPROW row = pixels + step * (info->output_scanline - first);
        jpeg_read_scanlines(info, &row, 1);
    }
    return true;
}

// Codes the band's pixels as the room codes its own: its colour space,
// sampling and quantisation tables.
bool encode_like_room(jpeg_compress_struct* band, ErrorManager* errors,
                      const jpeg_decompress_struct* room, const cv::Mat& pixels,
                      MemoryBuffer* out) {
    if (setjmp(errors->jump)) return false;
    // libjpeg keeps the addresses of both fields and fills them in when the coding finishes, so
    // `out` must stay in place until then.
    jpeg_mem_dest(band, &out->data, &out->size);
    band->image_width = room->image_width;
    band->image_height = static_cast<JDIMENSION>(pixels.rows);
    band->input_components = room->num_components;
    band->in_color_space = room->num_components == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR;
    // The order matters: jpeg_set_defaults needs the input colour space, and both it and
    // jpeg_set_colorspace set sampling factors and table numbers of their own. The room's values
    // must therefore be written after them.
    jpeg_set_defaults(band);
    jpeg_set_colorspace(band, room->jpeg_color_space);
    for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
        if (!room->quant_tbl_ptrs[t]) continue;
        if (!band->quant_tbl_ptrs[t]) {
            band->quant_tbl_ptrs[t] = jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(band));
        }
        // With equal tables a coefficient means the same in both files: 5 under a step of 16
        // stands for 80 in each. Blocks can then be copied across without being rescaled.
        std::memcpy(band->quant_tbl_ptrs[t]->quantval, room->quant_tbl_ptrs[t]->quantval,
                    sizeof(room->quant_tbl_ptrs[t]->quantval));
    }
    for (int c = 0; c < room->num_components; ++c) {
        band->comp_info[c].h_samp_factor = room->comp_info[c].h_samp_factor;
        band->comp_info[c].v_samp_factor = room->comp_info[c].v_samp_factor;
        band->comp_info[c].quant_tbl_no = room->comp_info[c].quant_tbl_no;
    }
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

// The band's blocks, where their MCU is marked in `changed_mcus`, into the
// room's arrays, the band's first MCU row being the room's `first_mcu_row`.
bool copy_changed_blocks(jpeg_decompress_struct* room, jvirt_barray_ptr* room_arrays,
                         jpeg_decompress_struct* band, jvirt_barray_ptr* band_arrays,
                         int first_mcu_row, const cv::Mat& changed_mcus, ErrorManager* errors) {
    if (setjmp(errors->jump)) return false;
    // A single component is coded a block to an MCU.
    const bool single = room->num_components == 1;
    for (int c = 0; c < room->num_components; ++c) {
        const jpeg_component_info& room_component = room->comp_info[c];
        const jpeg_component_info& band_component = band->comp_info[c];
        const JDIMENSION across = single ? 1 : room_component.h_samp_factor;
        const JDIMENSION down = single ? 1 : room_component.v_samp_factor;
        for (JDIMENSION row = 0; row < band_component.height_in_blocks; ++row) {
            // Block rows of the band are shifted to their place in the room. With first_mcu_row 3
            // and two block rows to an MCU, row 1 of the band is row 7 of the room, and 7 / 2
            // finds flag row 3 again.
            const JDIMENSION room_row = first_mcu_row * down + row;
            if (room_row >= room_component.height_in_blocks) break;
            const unsigned char* flags = changed_mcus.ptr(static_cast<int>(room_row / down));
            // TRUE asks for write access, so libjpeg keeps the change even if it has to move part
            // of the array out of memory. The band's array is only read.
            JBLOCKARRAY to = room->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(room),
                                                           room_arrays[c], room_row, 1, TRUE);
            JBLOCKARRAY from = band->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(band),
                                                             band_arrays[c], row, 1, FALSE);
            for (JDIMENSION x = 0; x < room_component.width_in_blocks; ++x) {
                // Several blocks can share a flag: with two blocks across, columns 4 and 5 both
                // belong to MCU 2. Blocks of unflagged MCUs keep the room's coefficients bit for
                // bit.
                if (flags[x / across]) std::memcpy(to[0][x], from[0][x], sizeof(JBLOCK));
            }
        }
    }
    return true;
}

// Baseline, the standard Huffman tables, a restart marker after every MCU
// row, and the room's own segments.
bool write_room(jpeg_compress_struct* out, ErrorManager* errors, jpeg_decompress_struct* room,
                jvirt_barray_ptr* arrays, MemoryBuffer* buffer) {
    if (setjmp(errors->jump)) return false;
    jpeg_mem_dest(out, &buffer->data, &buffer->size);
    // Copies size, sampling, quantisation tables and colour space, but resets the other settings
    // to defaults, so the lines below must follow it.
    jpeg_copy_critical_parameters(room, out);
    // A JFIF header only where the room had one: a camera's file stays as it was.
    out->write_JFIF_header = room->saw_JFIF_marker;
    out->optimize_coding = FALSE;
    out->restart_in_rows = 1;
    // This writes the start of the file but no coded blocks yet; those are read from `arrays` in
    // jpeg_finish_compress. The segments must be written between the two calls, and the room must
    // stay alive until the second has returned.
    jpeg_write_coefficients(out, arrays);
    for (jpeg_saved_marker_ptr marker = room->marker_list; marker; marker = marker->next) {
        const auto starts = [marker](const char* tag, unsigned length) {
            // The length is checked first, so a short segment is not read past its end. The five
            // bytes of "JFIF" include its closing zero; an APP0 segment with another tag is copied
            // like the rest.
            return marker->data_length >= length && std::memcmp(marker->data, tag, length) == 0;
        };
        // libjpeg writes these itself.
        if (out->write_JFIF_header && marker->marker == JPEG_APP0 && starts("JFIF", 5)) continue;
        if (out->write_Adobe_marker && marker->marker == JPEG_APP0 + 14 && starts("Adobe", 5)) {
            continue;
        }
        jpeg_write_marker(out, marker->marker, marker->data, marker->data_length);
    }
    jpeg_finish_compress(out);
    buffer->finished = true;
    return true;
}

[[noreturn]] void fail(const ErrorManager& errors) {
    throw std::runtime_error(std::string("the JPEG data is damaged: ") + errors.message);
}

// The stored picture of an upright one: the inverse of what the orientation
// tag asks a viewer to do.
cv::Mat to_stored(const cv::Mat& upright, int orientation) {
    cv::Mat stored;
    // Orientations 2 to 5 and 7 undo themselves, while 6 and 8 are each undone by the opposite
    // quarter turn: 6 is shown turned clockwise, so it is stored turned counterclockwise.
    switch (orientation) {
        case 2:
            cv::flip(upright, stored, 1);
            break;
        case 3:
            cv::flip(upright, stored, -1);
            break;
        case 4:
            cv::flip(upright, stored, 0);
            break;
        case 5:
            cv::transpose(upright, stored);
            break;
        case 6:
            cv::rotate(upright, stored, cv::ROTATE_90_COUNTERCLOCKWISE);
            break;
        case 7:
            cv::transpose(upright, stored);
            cv::flip(stored, stored, -1);
            break;
        case 8:
            cv::rotate(upright, stored, cv::ROTATE_90_CLOCKWISE);
            break;
        default:
            // No pixels are copied here: the result shares its memory with `upright`, so callers
            // must not write into it.
            return upright;
    }
    return stored;
}

// Where the stored pixel (x, y) of a width x height picture shows upright.
cv::Point upright_point(int x, int y, int width, int height, int orientation) {
    // Width and height are those of the stored picture. In one of 6 x 4 with orientation 6, the
    // stored corner (0, 0) shows at (3, 0), the top right of an upright picture 4 wide and 6 high.
    switch (orientation) {
        case 2:
            return {width - 1 - x, y};
        case 3:
            return {width - 1 - x, height - 1 - y};
        case 4:
            return {x, height - 1 - y};
        case 5:
            return {y, x};
        case 6:
            return {height - 1 - y, x};
        case 7:
            return {height - 1 - y, width - 1 - x};
        case 8:
            return {y, width - 1 - x};
        default:
            return {x, y};
    }
}

cv::Rect upright_rect(const cv::Rect& stored, int width, int height, int orientation) {
    // Two opposite corner pixels are enough, but turning can swap their order, hence the minimum
    // and maximum; the 1 added makes the far edge exclusive. In a 6 x 4 picture with orientation
    // 6, the top two stored rows map to (3, 0) and (2, 5), which gives x 2, y 0, width 2, height
    // 6.
    const cv::Point a = upright_point(stored.x, stored.y, width, height, orientation);
    const cv::Point b = upright_point(stored.x + stored.width - 1, stored.y + stored.height - 1,
                                      width, height, orientation);
    return {cv::Point(std::min(a.x, b.x), std::min(a.y, b.y)),
            cv::Point(std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1)};
}

// The MCUs that hold a changed pixel, one flag each.
cv::Mat changed_mcus(const cv::Mat& changed, int mcu_width, int mcu_height) {
    // Rounded up, so that a partial MCU at the right or bottom edge has a flag too: 100 pixels
    // with MCUs of 16 give 7 flags, and pixel 99 falls in the last.
    cv::Mat flags = cv::Mat::zeros((changed.rows + mcu_height - 1) / mcu_height,
                                   (changed.cols + mcu_width - 1) / mcu_width, CV_8U);
    for (int y = 0; y < changed.rows; ++y) {
        const cv::Mat row = changed.row(y);
        if (cv::countNonZero(row) == 0) continue;
        const unsigned char* pixel = row.ptr();
        unsigned char* flag = flags.ptr(y / mcu_height);
        for (int x = 0; x < changed.cols; ++x) {
            if (pixel[x]) flag[x / mcu_width] = 1;
        }
    }
    return flags;
}

}  // namespace

// Any nonzero value in `changed` marks a pixel; both pictures are upright, while `original` is in
// stored order. With nothing marked, no pixels are decoded, yet the file is still written anew
// from its coefficients. An empty result means a kind of JPEG this path does not handle, decided
// from the header alone.
std::optional<std::vector<unsigned char>> rewrite_jpeg_changes(
    const std::vector<unsigned char>& original, const cv::Mat& changed, const cv::Mat& upright,
    int orientation) {
    ErrorManager errors{};
    jpeg::use(errors);

    // First the changed MCUs are coded again, each band of them from the
    // room's own pixels, decoded once from top to bottom, with the new pixels
    // laid over them; only then are the room's coefficients read, so a
    // progressive room's decoder and its coefficients are never held at once.
    struct CodedBand {
        int first_mcu_row = 0;
        std::vector<unsigned char> bytes;
    };
    std::vector<CodedBand> bands;
    cv::Mat flags;
    {
        Decompressor pixels(errors);
        if (!read_header(pixels.get(), &errors, original.data(), original.size(), false)) {
            fail(errors);
        }
        const bool colour = pixels->num_components == 3 && (pixels->jpeg_color_space == JCS_YCbCr ||
                                                            pixels->jpeg_color_space == JCS_RGB);
        const bool grey = pixels->num_components == 1 && pixels->jpeg_color_space == JCS_GRAYSCALE;
        if (pixels->data_precision != 8 || (!colour && !grey)) return std::nullopt;

        const int width = static_cast<int>(pixels->image_width);
        const int height = static_cast<int>(pixels->image_height);
        // These four orientations swap the sides: a stored 6000 x 4000 picture is 4000 x 6000
        // upright.
        const bool turned = orientation >= 5 && orientation <= 8;
        const cv::Size upright_size = turned ? cv::Size(height, width) : cv::Size(width, height);
        if (changed.size() != upright_size || upright.size() != upright_size ||
            changed.type() != CV_8U || upright.type() != CV_8UC3) {
            throw std::runtime_error("the picture changed size while it was prepared");
        }
        // Sampling of 2 in both directions gives MCUs of 16 x 16 pixels. A grey picture has one
        // block of 8 x 8 to an MCU whatever factors its header states, and copy_changed_blocks
        // counts the same way; the two must agree or flags would point at the wrong blocks.
        const int mcu_width = grey ? 8 : 8 * pixels->max_h_samp_factor;
        const int mcu_height = grey ? 8 : 8 * pixels->max_v_samp_factor;
        const cv::Mat stored_changed = to_stored(changed, orientation);
        flags = changed_mcus(stored_changed, mcu_width, mcu_height);

        bool decoding = false;
        for (int first = 0; first < flags.rows;) {
            if (cv::countNonZero(flags.row(first)) == 0) {
                ++first;
                continue;
            }
            // A run of changed MCU rows is cut at kBandMcuRows: changed rows 3 to 40 become bands
            // 3 to 34 and 35 to 40.
            int end = first + 1;
            while (end < flags.rows && end - first < kBandMcuRows &&
                   cv::countNonZero(flags.row(end)) > 0) {
                ++end;
            }
            // The decoder starts once, at the first changed band, and then carries on from where
            // the previous band ended.
            if (!decoding && !start_pixels(pixels.get(), &errors)) fail(errors);
            decoding = true;
            const int top = first * mcu_height;
            // Only a band at the bottom of the picture can end inside an MCU: with height 1000 and
            // MCUs of 16, row 63 x 16 = 1008 is cut to 1000. As every band also starts on an MCU
            // boundary, its blocks line up with the room's.
            const int bottom = std::min(height, end * mcu_height);
            cv::Mat band(bottom - top, width, grey ? CV_8UC1 : CV_8UC3);
            if (!read_pixel_rows(pixels.get(), &errors, band.data, band.step,
                                 static_cast<JDIMENSION>(top), static_cast<JDIMENSION>(bottom))) {
                fail(errors);
            }
            const cv::Rect stored_band(0, top, width, bottom - top);
            // Only the part of the upright picture that shows this band is turned back, which
            // gives a picture of the same size as `band`.
            cv::Mat fresh = to_stored(
                upright(upright_rect(stored_band, width, height, orientation)), orientation);
            // The result has another type, so `fresh` gets new memory and `upright` stays
            // untouched even where to_stored returned it uncopied.
            if (grey) cv::cvtColor(fresh, fresh, cv::COLOR_BGR2GRAY);
            // Unchanged pixels inside a changed MCU keep the values decoded from the room, so the
            // new coding stays close to the old around the edit.
            fresh.copyTo(band, stored_changed(stored_band));

            Compressor encoder(errors);
            MemoryBuffer coded;
            if (!encode_like_room(encoder.get(), &errors, pixels.get(), band, &coded)) {
                fail(errors);
            }
            // The coded bytes are copied because `coded` frees its own at the end of this pass.
            // Bands wait in compressed form until the room's coefficients are read.
            bands.push_back(
                {first, std::vector<unsigned char>(coded.data, coded.data + coded.size)});
            first = end;
        }
    }

    Decompressor room(errors);
    jvirt_barray_ptr* arrays = nullptr;
    if (!read_header(room.get(), &errors, original.data(), original.size(), true) ||
        !read_coefficients(room.get(), &errors, &arrays)) {
        fail(errors);
    }
    for (const CodedBand& band : bands) {
        // Each band's coefficients are released before the next band is opened, so only one band's
        // are held beside the room's.
        Decompressor recoded(errors);
        jvirt_barray_ptr* band_arrays = nullptr;
        if (!read_header(recoded.get(), &errors, band.bytes.data(), band.bytes.size(), false) ||
            !read_coefficients(recoded.get(), &errors, &band_arrays) ||
            !copy_changed_blocks(room.get(), arrays, recoded.get(), band_arrays, band.first_mcu_row,
                                 flags, &errors)) {
            fail(errors);
        }
    }

    Compressor writer(errors);
    MemoryBuffer written;
    // The room must still be alive here, since both its coefficient arrays and its saved segments
    // are read during the writing.
    if (!write_room(writer.get(), &errors, room.get(), arrays, &written)) fail(errors);
    return std::vector<unsigned char>(written.data, written.data + written.size);
}

}  // namespace ostrelle
