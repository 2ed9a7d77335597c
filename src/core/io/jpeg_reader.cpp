/*
 * Decodes JPEG bytes in two guarded steps around one libjpeg object: read_header settles the
 * reduced output size, decode_jpeg_strict obtains a picture of that size, and read_rows fills it.
 * Each step calls setjmp anew, because a jump may only land in a function that has not yet
 * returned. A failed step returns false, and the exception is thrown afterwards from C++ code,
 * with the message still held by the Decompressor.
 */
#include "core/io/jpeg_reader.h"

#include <stdexcept>
#include <string>

#include "core/io/jpeg_errors.h"

namespace ostrelle {

namespace {

using jpeg::ErrorManager;

bool read_header(jpeg_decompress_struct* info, ErrorManager* errors, const unsigned char* data,
                 unsigned long size, int scale) {
    if (setjmp(errors->jump)) return false;
    jpeg_mem_src(info, data, size);
    jpeg_read_header(info, TRUE);
    // The output settings come after jpeg_read_header, which fills in defaults and would overwrite
    // them. The computed size rounds up: 1001 pixels at scale 8 give 126.
    info->scale_num = 1;
    info->scale_denom = static_cast<unsigned int>(scale);
    info->out_color_space = JCS_EXT_BGR;
    info->out_color_components = 3;
    jpeg_calc_output_dimensions(info);
    return true;
}

bool read_rows(jpeg_decompress_struct* info, ErrorManager* errors, unsigned char* pixels,
               std::size_t step) {
    if (setjmp(errors->jump)) return false;
    jpeg_start_decompress(info);
    while (info->output_scanline < info->output_height) {
        // Rows lie `step` bytes apart, which may be more than three times the width.
        JSAMPROW row = pixels + step * info->output_scanline;
        jpeg_read_scanlines(info, &row, 1);
    }
    jpeg_finish_decompress(info);
    return true;
}

class Decompressor {
public:
    Decompressor() {
        info_.err = jpeg::use(errors_);
        jpeg_create_decompress(&info_);
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    ~Decompressor() { jpeg_destroy_decompress(&info_); }

    jpeg_decompress_struct* info() { return &info_; }
    ErrorManager* errors() { return &errors_; }
    [[noreturn]] void fail() const {
        throw std::runtime_error(std::string("the JPEG data is damaged: ") + errors_.message);
    }

private:
    jpeg_decompress_struct info_{};
    ErrorManager errors_{};
};

}  // namespace

cv::Mat decode_jpeg_strict(const std::vector<unsigned char>& bytes, int scale,
                           const PixelAllocator& allocate) {
    if (scale != 1 && scale != 2 && scale != 4 && scale != 8) {
        throw std::invalid_argument("a JPEG can be reduced by 1, 2, 4 or 8 only");
    }
    Decompressor jpeg;
    if (!read_header(jpeg.info(), jpeg.errors(), bytes.data(), bytes.size(), scale)) jpeg.fail();
    const auto rows = static_cast<int>(jpeg.info()->output_height);
    const auto cols = static_cast<int>(jpeg.info()->output_width);
    cv::Mat pixels = allocate ? allocate(rows, cols, CV_8UC3) : cv::Mat(rows, cols, CV_8UC3);
    // An allocator may return an empty or differently shaped Mat; the picture then gets memory of
    // its own.
    if (pixels.rows != rows || pixels.cols != cols || pixels.type() != CV_8UC3) {
        pixels.create(rows, cols, CV_8UC3);
    }
    if (!read_rows(jpeg.info(), jpeg.errors(), pixels.data, pixels.step)) jpeg.fail();
    return pixels;
}

}  // namespace ostrelle
