#include "core/io/image_io.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "core/io/file_io.h"
#include "core/io/jpeg_reader.h"
#include "core/io/jpeg_rewrite.h"
#include "core/io/picture_codec.h"

namespace ostrelle {

namespace {

// Enough for the header of every format we accept, large EXIF blocks included;
// the whole file is read only when the reader cannot tell the size from this.
constexpr std::size_t kHeaderPrefixBytes = 256 * 1024;

// The bytes past the end of a JPEG searched for its end-of-image marker:
// enough for the extra data some cameras write after the picture.
constexpr std::size_t kJpegTailBytes = 64 * 1024;

// Every 8 x 8 block of a Huffman-coded JPEG costs at least one bit, even in a
// progressive file: fewer bytes than this per pixel cannot be a whole picture,
// only a header that lies.
constexpr long long kJpegPixelsPerByte = 4096;

bool has_end_marker(const unsigned char* tail, std::size_t length) {
    for (std::size_t i = 0; i + 1 < length; ++i) {
        if (tail[i] == 0xFF && tail[i + 1] == 0xD9) return true;
    }
    return false;
}

std::string pixel_count_text(const PictureHeader& header) {
    return std::to_string(header.width) + " x " + std::to_string(header.height) + " pixels";
}

// Why a picture with this header may not be decoded, or "" when it may.
std::string refusal(const PictureHeader& header, std::uintmax_t file_bytes) {
    const long long pixels = static_cast<long long>(header.width) * header.height;
    if (pixels > kMaxImagePixels) {
        return "is " + pixel_count_text(header) + ", more than the " +
               std::to_string(kMaxImagePixels / 1'000'000) + " megapixels a picture may have";
    }
    if (header.format == PictureFormat::jpeg &&
        static_cast<long double>(file_bytes) * kJpegPixelsPerByte < pixels) {
        return "claims " + pixel_count_text(header) + " in only " + std::to_string(file_bytes) +
               " bytes: it is cut off or damaged";
    }
    return {};
}

// The header, judged before any pixel is decoded. Throws std::runtime_error
// saying why the picture is not decoded.
PictureHeader checked_header(const std::vector<unsigned char>& bytes) {
    if (bytes.empty()) throw std::runtime_error("the file is empty");
    const std::optional<PictureHeader> header = read_picture_header(bytes.data(), bytes.size());
    if (!header) {
        if (sniff_picture_format(bytes.data(), bytes.size()) == PictureFormat::unknown) {
            throw std::runtime_error("the file is not a JPEG, PNG, WebP, HEIC or AVIF picture");
        }
        throw std::runtime_error("the header of the picture cannot be read");
    }
    const std::string why = refusal(*header, bytes.size());
    if (!why.empty()) throw std::runtime_error("the picture " + why);
    return *header;
}

std::uint32_t big_endian_32(const unsigned char* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
           (std::uint32_t{at[2]} << 8) | std::uint32_t{at[3]};
}

// Why a PNG's chunks are not whole, or "" when they are: every chunk within
// the file, its checksum right, up to the closing IEND. The PNG decoder
// behind OpenCV prints its own complaint about such a file on standard error
// and fails without a reason we could give, so the file is judged first.
std::string png_damage(const std::vector<unsigned char>& bytes) {
    constexpr std::size_t kSignatureBytes = 8;
    constexpr std::size_t kChunkFraming = 12;  // length, type and checksum
    std::size_t at = kSignatureBytes;
    while (at + kChunkFraming <= bytes.size()) {
        const std::uint32_t length = big_endian_32(bytes.data() + at);
        if (length > bytes.size() - at - kChunkFraming) break;
        const unsigned char* type = bytes.data() + at + 4;
        const uLong sum = crc32(crc32(0L, Z_NULL, 0), type, static_cast<uInt>(length + 4));
        if (sum != big_endian_32(type + 4 + length)) {
            return "is damaged: its " + std::string(reinterpret_cast<const char*>(type), 4) +
                   " chunk does not match its checksum";
        }
        if (std::memcmp(type, "IEND", 4) == 0) return {};
        at += kChunkFraming + length;
    }
    return "is cut off";
}

cv::Mat opencv_decode(const std::vector<unsigned char>& bytes, int flags, cv::Mat* into = nullptr) {
    if (sniff_picture_format(bytes.data(), bytes.size()) == PictureFormat::png) {
        if (const std::string why = png_damage(bytes); !why.empty()) {
            throw std::runtime_error("the picture " + why);
        }
    }
    cv::Mat decoded;
    try {
        const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1,
                             const_cast<unsigned char*>(bytes.data()));
        // The orientation was read from the header: a plain picture is upright.
        if (into) {
            cv::imdecode(buffer, flags | cv::IMREAD_IGNORE_ORIENTATION, into);
            decoded = *into;
        } else {
            decoded = cv::imdecode(buffer, flags | cv::IMREAD_IGNORE_ORIENTATION);
        }
    } catch (const cv::Exception&) {
        decoded.release();
    }
    if (decoded.empty()) throw std::runtime_error("cannot decode the image");
    return decoded;
}

// Upright sRGB blue-green-red: a plain picture through OpenCV as always, any
// other through libvips. A JPEG may be reduced inside the codec by
// `jpeg_shrink` (2, 4 or 8), its sides rounded up by libjpeg and perhaps down
// by libvips; any other format is decoded whole.
cv::Mat decode_bgr(const std::vector<unsigned char>& bytes, const PixelAllocator& allocate,
                   int jpeg_shrink = 1) {
    const PictureHeader header = checked_header(bytes);
    const int shrink = header.format == PictureFormat::jpeg ? jpeg_shrink : 1;
    if (!header.plain) {
        return decode_picture(bytes, header.format, PixelLayout::bgr, shrink, allocate);
    }
    if (header.format == PictureFormat::jpeg) return decode_jpeg_strict(bytes, shrink, allocate);
    if (!allocate) return opencv_decode(bytes, cv::IMREAD_COLOR);
    cv::Mat into = allocate(header.height, header.width, CV_8UC3);
    return opencv_decode(bytes, cv::IMREAD_COLOR, &into);
}

// The final extension of the file name, dot included ("" when there is none).
std::string final_extension(const std::string& path) {
    const std::string name = file_name_part(path);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

std::string too_big_text(const std::string& image_path, std::uintmax_t size) {
    return image_path + " is " + std::to_string(size >> 20) + " MB, too big to be a picture";
}

}  // namespace

ImageSize get_image_size(const std::string& image_path) {
    // One open file for all of it: what is looked at is what is read.
    const ReadableFile file(image_path, Links::follow);
    std::vector<unsigned char> bytes = file.read_all(kHeaderPrefixBytes);
    std::optional<PictureHeader> header = read_picture_header(bytes.data(), bytes.size());
    if (!header && bytes.size() == kHeaderPrefixBytes) {
        if (file.size() > kMaxImageFileBytes) {
            throw std::runtime_error(too_big_text(image_path, file.size()));
        }
        bytes = file.read_all(kMaxImageFileBytes);
        header = read_picture_header(bytes.data(), bytes.size());
    }
    if (!header) {
        throw std::runtime_error("cannot read the image size of " + image_path);
    }
    if (header->format == PictureFormat::jpeg) {
        const std::string why = refusal(*header, file.size());
        // The budget itself is the caller's to check; a body too short is not.
        if (why.starts_with("claims")) throw std::runtime_error(image_path + " " + why);
    }
    return {header->width, header->height};
}

std::vector<unsigned char> read_image_file(const std::string& image_path) {
    const ReadableFile file(image_path, Links::follow);
    if (file.size() > kMaxImageFileBytes) {
        throw std::runtime_error(too_big_text(image_path, file.size()));
    }
    return file.read_all(kMaxImageFileBytes);
}

void check_pixel_budget(const std::string& image_path, const ImageSize& size) {
    if (static_cast<long long>(size.width) * size.height <= kMaxImagePixels) return;
    throw std::runtime_error(image_path + " is " + std::to_string(size.width) + " x " +
                             std::to_string(size.height) + " pixels, more than the " +
                             std::to_string(kMaxImagePixels / 1'000'000) +
                             " megapixels a picture may have");
}

bool jpeg_truncated(const std::vector<unsigned char>& bytes) {
    if (!is_jpeg(bytes)) return false;
    const std::size_t tail = std::min(bytes.size(), kJpegTailBytes);
    return !has_end_marker(bytes.data() + bytes.size() - tail, tail);
}

bool jpeg_file_truncated(const std::string& image_path) {
    try {
        const ReadableFile file(image_path, Links::follow);
        if (!is_jpeg(file.read_at(0, 3))) return false;
        const std::uintmax_t tail = std::min<std::uintmax_t>(file.size(), kJpegTailBytes);
        const std::vector<unsigned char> end =
            file.read_at(file.size() - tail, static_cast<std::size_t>(tail));
        if (end.size() != tail) return false;
        return !has_end_marker(end.data(), end.size());
    } catch (const std::exception&) {
        return false;  // what cannot be read is reported where it is read
    }
}

std::optional<ImageSize> image_size_of(const std::vector<unsigned char>& bytes) {
    const std::optional<PictureHeader> header = read_picture_header(bytes.data(), bytes.size());
    if (!header) return std::nullopt;
    return ImageSize{header->width, header->height};
}

std::string format_size(int width, int height) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "(" + std::string once the concatenation is inlined.
    std::string text = "(";
    text += std::to_string(width);
    text += ", ";
    text += std::to_string(height);
    text += ')';
    return text;
}

cv::Mat read_image(const std::string& image_path) {
    std::vector<unsigned char> bytes;
    try {
        bytes = read_image_file(image_path);
    } catch (const std::exception&) {
        return {};
    }
    return decode_image(bytes);
}

cv::Mat decode_image(const std::vector<unsigned char>& bytes) { return decode_image(bytes, {}); }

cv::Mat decode_image(const std::vector<unsigned char>& bytes, const PixelAllocator& allocate) {
    try {
        return decode_bgr(bytes, allocate);
    } catch (const std::exception&) {
        // A corrupt file is reported like an unreadable one: no image.
        return {};
    }
}

namespace {

// `decoded` as a picture of `size`, in the allocator's memory when it is
// resized: area-averaged, or interpolated when only a rounded side is off.
cv::Mat resized_to(const cv::Mat& decoded, cv::Size size, const PixelAllocator& allocate) {
    if (decoded.empty() || decoded.size() == size) return decoded;
    cv::Mat resized = allocate ? allocate(size.height, size.width, CV_8UC3) : cv::Mat();
    const bool rounding =
        std::abs(decoded.cols - size.width) <= 1 && std::abs(decoded.rows - size.height) <= 1;
    cv::resize(decoded, resized, size, 0, 0, rounding ? cv::INTER_LINEAR : cv::INTER_AREA);
    return resized;
}

cv::Size reduced_size(const PictureHeader& header, int reduction) {  // sides rounded up
    return {(header.width + reduction - 1) / reduction,
            (header.height + reduction - 1) / reduction};
}

}  // namespace

cv::Mat decode_image_at(const std::vector<unsigned char>& bytes, cv::Size size,
                        const PixelAllocator& allocate) {
    try {
        const PictureHeader header = checked_header(bytes);
        // A JPEG shrinks in the codec as far as it goes without falling below `size`.
        int reduction = 1;
        if (header.format == PictureFormat::jpeg) {
            for (int r = 8; r > 1 && reduction == 1; r /= 2) {
                const cv::Size shrunk = reduced_size(header, r);
                if (shrunk.width >= size.width && shrunk.height >= size.height) reduction = r;
            }
        }
        const bool exact =
            header.format == PictureFormat::jpeg && reduced_size(header, reduction) == size;
        const PixelAllocator into = exact ? allocate : nullptr;
        const cv::Mat decoded = decode_bgr(bytes, into, reduction);
        return resized_to(decoded, size, allocate);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<cv::Mat> decode_stored_colours(const std::vector<unsigned char>& bytes) {
    if (checked_header(bytes).plain) return std::nullopt;
    return decode_picture_native(bytes);
}

bool is_jpeg(const std::vector<unsigned char>& bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

cv::Mat decode_jpeg_reduced(const std::vector<unsigned char>& bytes, int scale) {
    if (scale != 1 && scale != 2 && scale != 4 && scale != 8) {
        throw std::invalid_argument("a JPEG can be reduced by 1, 2, 4 or 8 only");
    }
    const PictureHeader header = checked_header(bytes);
    if (!header.plain) return decode_picture(bytes, header.format, PixelLayout::bgr, scale, {});
    return decode_jpeg_strict(bytes, scale, {});
}

cv::Mat read_thumbnail(const std::string& image_path, int max_side, double* scale) {
    std::vector<unsigned char> bytes;
    try {
        bytes = read_image_file(image_path);
    } catch (const std::exception&) {
        return {};
    }
    const std::optional<ImageSize> size = image_size_of(bytes);
    if (!size || static_cast<long long>(size->width) * size->height > kMaxImagePixels) return {};
    cv::Mat picture;
    try {
        if (is_jpeg(bytes)) {
            int scale = 8;
            while (scale > 1 && std::max(size->width, size->height) / scale < max_side) scale /= 2;
            picture = decode_jpeg_reduced(bytes, scale);
        } else {
            picture = decode_image(bytes);
        }
    } catch (const std::exception&) {
        return {};
    }
    if (picture.empty()) return {};
    const double factor = static_cast<double>(max_side) / std::max(picture.cols, picture.rows);
    cv::Mat small = picture;
    if (factor < 1.0) {
        cv::resize(picture, small,
                   cv::Size(std::max(1, static_cast<int>(picture.cols * factor)),
                            std::max(1, static_cast<int>(picture.rows * factor))),
                   0, 0, cv::INTER_AREA);
    }
    if (scale) *scale = static_cast<double>(small.cols) / std::max(size->width, 1);
    return small;
}

cv::Mat read_image_rgba(const std::string& image_path) {
    const std::vector<unsigned char> bytes = read_image_file(image_path);
    if (const std::optional<ImageSize> size = image_size_of(bytes)) {
        check_pixel_budget(image_path, *size);
    }
    try {
        return decode_rgba(bytes);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error("cannot decode " + image_path + ": " + error.what());
    }
}

cv::Mat decode_rgba(const std::vector<unsigned char>& bytes) {
    // Transparency is kept: the palette passes over what cannot be seen.
    const PictureHeader header = checked_header(bytes);
    if (!header.plain) return decode_picture(bytes, header.format, PixelLayout::rgba, 1, {});
    const cv::Mat decoded = header.format == PictureFormat::jpeg
                                ? decode_jpeg_strict(bytes, 1, {})
                                : opencv_decode(bytes, cv::IMREAD_UNCHANGED);

    cv::Mat eight_bit;
    switch (decoded.depth()) {
        case CV_8U:
            eight_bit = decoded;
            break;
        case CV_16U:
            decoded.convertTo(eight_bit, CV_8U, 1.0 / 257.0);
            break;
        case CV_32F:
        case CV_64F:
            decoded.convertTo(eight_bit, CV_8U, 255.0);
            break;
        default:
            decoded.convertTo(eight_bit, CV_8U);
            break;
    }

    cv::Mat rgba;
    switch (eight_bit.channels()) {
        case 1:
            cv::cvtColor(eight_bit, rgba, cv::COLOR_GRAY2RGBA);
            break;
        case 2: {
            // Grey plus alpha.
            std::vector<cv::Mat> planes;
            cv::split(eight_bit, planes);
            cv::merge(std::vector<cv::Mat>{planes[0], planes[0], planes[0], planes[1]}, rgba);
            break;
        }
        case 3:
            cv::cvtColor(eight_bit, rgba, cv::COLOR_BGR2RGBA);
            break;
        case 4:
            cv::cvtColor(eight_bit, rgba, cv::COLOR_BGRA2RGBA);
            break;
        default:
            throw std::runtime_error("unsupported channel count");
    }
    return rgba;
}

void write_image(const std::string& image_path, const cv::Mat& image) {
    std::vector<unsigned char> encoded;
    try {
        if (!cv::imencode(final_extension(image_path), image, encoded)) {
            throw std::runtime_error("cannot encode " + image_path);
        }
    } catch (const cv::Exception& error) {
        throw std::runtime_error("cannot encode " + image_path + ": " + error.what());
    }
    write_file_atomic(image_path, std::string_view(reinterpret_cast<const char*>(encoded.data()),
                                                   encoded.size()));
}

}  // namespace ostrelle

namespace ostrelle {

namespace {

// Where `image` differs from the picture `original` decodes to, as the
// preparation that painted it decoded it.
cv::Mat changed_pixels(const cv::Mat& image, const std::vector<unsigned char>& original) {
    const cv::Mat before = decode_bgr(original, {});
    if (before.size() != image.size() || image.type() != CV_8UC3) {
        throw std::runtime_error("the picture changed size while it was prepared");
    }
    cv::Mat changed(image.size(), CV_8U);
    // A strip at a time: a large photograph needs no further copies of itself.
    constexpr int kStripRows = 256;
    cv::Mat difference, sum;
    for (int top = 0; top < image.rows; top += kStripRows) {
        const cv::Range rows(top, std::min(image.rows, top + kStripRows));
        cv::absdiff(image.rowRange(rows), before.rowRange(rows), difference);
        cv::transform(difference, sum, cv::Matx13f(1.0f, 1.0f, 1.0f));
        cv::Mat strip = changed.rowRange(rows);
        cv::compare(sum, 0, strip, cv::CMP_GT);
    }
    return changed;
}

}  // namespace

void rewrite_image(const std::string& image_path, const cv::Mat& image,
                   const std::vector<unsigned char>& original) {
    const std::optional<PictureHeader> header =
        read_picture_header(original.data(), original.size());
    if (header && header->format == PictureFormat::jpeg) {
        // Only the blocks that hold a changed pixel are coded again.
        const std::optional<std::vector<unsigned char>> rewritten = rewrite_jpeg_changes(
            original, changed_pixels(image, original), image, header->orientation);
        if (rewritten) {
            write_file_atomic(image_path,
                              std::string_view(reinterpret_cast<const char*>(rewritten->data()),
                                               rewritten->size()));
            return;
        }
    }
    if (!header || (header->plain && !header->metadata)) {
        write_image(image_path, image);
        return;
    }
    // What was painted onto the sRGB decoding goes onto the picture in its
    // own colours, which then keeps its profile and metadata.
    const cv::Mat changed = changed_pixels(image, original);
    cv::Mat native = decode_picture_native(original);
    if (native.size() != image.size()) {
        throw std::runtime_error("the picture changed size while it was prepared");
    }
    image.copyTo(native, changed);
    const std::vector<unsigned char> encoded = encode_like_source(native, original);
    write_file_atomic(image_path, std::string_view(reinterpret_cast<const char*>(encoded.data()),
                                                   encoded.size()));
}

}  // namespace ostrelle
