/*
 * Reads pictures from disk into memory, measures them, decodes them to the pixel layout the caller
 * asks for, and encodes results back to files. Decoding goes through one helper that checks the
 * header size against the pixel budget before OpenCV sees the bytes, and turns a decoder exception
 * into an empty image. Qt is used only to read the size from the header; OpenCV does the pixel
 * work. Some readers report failure as an empty image and others throw, so callers must check for
 * the form their reader uses. No state is kept between calls.
 */
#include "core/image_io.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QSize>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "core/file_io.h"

namespace ostrelle {

namespace {

// Enough for the header of every format we accept, large EXIF blocks included;
// the whole file is read only when the reader cannot tell the size from this.
constexpr std::size_t kHeaderPrefixBytes = 256 * 1024;

// Gives an invalid QSize when the header is not understood, which callers must test with
// isValid(). With the automatic transform off, a picture tagged as rotated keeps its stored width
// and height.
QSize header_size(const std::vector<unsigned char>& bytes) {
    // The bytes outlive the reader; fromRawData avoids copying them.
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<qsizetype>(bytes.size()));
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    return reader.size();
}

// The bytes past the end of a JPEG searched for its end-of-image marker:
// enough for the extra data some cameras write after the picture.
constexpr std::size_t kJpegTailBytes = 64 * 1024;

// A picture beyond the pixel budget is never handed to the decoder, which
// would allocate whatever its header claims.
bool within_budget(const std::vector<unsigned char>& bytes) {
    const QSize size = header_size(bytes);
    // An unknown size does not rule the picture out, since OpenCV may read a format Qt does not.
    // The product is taken in long long because 100000 x 100000 would overflow an int.
    return !size.isValid() ||
           static_cast<long long>(size.width()) * size.height() <= kMaxImagePixels;
}

// The pair may stand anywhere in the range, so bytes written after the picture do no harm. The
// bound i + 1 keeps the second byte inside the range, and a length of 0 or 1 finds nothing.
bool has_end_marker(const unsigned char* tail, std::size_t length) {
    for (std::size_t i = 0; i + 1 < length; ++i) {
        if (tail[i] == 0xFF && tail[i + 1] == 0xD9) return true;
    }
    return false;
}

cv::Mat decode(const std::vector<unsigned char>& bytes, int flags) {
    if (bytes.empty() || !within_budget(bytes)) return {};
    try {
        // This Mat is only a view over the bytes, without a copy. The const_cast is there because
        // the constructor takes a non-const pointer; decoding only reads from it.
        const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1,
                             const_cast<unsigned char*>(bytes.data()));
        return cv::imdecode(buffer, flags);
    } catch (const cv::Exception&) {
        // A corrupt file is reported like an unreadable one: no image.
        return {};
    }
}

// The final extension of the file name, dot included ("" when there is none).
std::string final_extension(const std::string& path) {
    // The folder is cut off first so that a dot in its name does not count: "v1.2/cover" has no
    // extension, "a.b.png" gives ".png", and ".png" alone counts as a name without one.
    const std::string name = file_name_part(path);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

}  // namespace

ImageSize get_image_size(const std::string& image_path) {
    std::vector<unsigned char> bytes = read_binary_file(image_path, kHeaderPrefixBytes);
    QSize size = header_size(bytes);
    // A result shorter than the prefix means the whole file has been seen already, so reading
    // again could not help.
    if (!size.isValid() && bytes.size() == kHeaderPrefixBytes) {
        bytes = read_binary_file(image_path);
        size = header_size(bytes);
    }
    if (!size.isValid()) {
        throw std::runtime_error("cannot read the image size of " + image_path);
    }
    return {size.width(), size.height()};
}

std::vector<unsigned char> read_image_file(const std::string& image_path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(to_path(image_path), error);
    // If the size cannot be told, the read below goes ahead and reports its own error.
    if (!error && size > kMaxImageFileBytes) {
        throw std::runtime_error(image_path + " is " + std::to_string(size >> 20) +
                                 " MB, too big to be a picture");
    }
    // The cap is repeated for a file that has grown since it was measured.
    return read_binary_file(image_path, kMaxImageFileBytes);
}

void check_pixel_budget(const std::string& image_path, const ImageSize& size) {
    if (static_cast<long long>(size.width) * size.height <= kMaxImagePixels) return;
    throw std::runtime_error(image_path + " is " + std::to_string(size.width) + " x " +
                             std::to_string(size.height) + " pixels, more than the " +
                             std::to_string(kMaxImagePixels / 1'000'000) +
                             " megapixels a picture may have");
}

// Bytes that are not a JPEG are never called truncated. A file shorter than the tail length is
// searched whole.
bool jpeg_truncated(const std::vector<unsigned char>& bytes) {
    if (!is_jpeg(bytes)) return false;
    const std::size_t tail = std::min(bytes.size(), kJpegTailBytes);
    return !has_end_marker(bytes.data() + bytes.size() - tail, tail);
}

// Reads just the first three bytes and the tail, not the whole file. A file that cannot be opened
// or read gives false, so false does not prove the picture complete.
bool jpeg_file_truncated(const std::string& image_path) {
    std::ifstream in(to_path(image_path), std::ios::binary);
    std::vector<unsigned char> start(3);
    if (!in.read(reinterpret_cast<char*>(start.data()), 3) || !is_jpeg(start)) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    const std::streamoff tail = std::min<std::streamoff>(size, kJpegTailBytes);
    std::vector<unsigned char> end(static_cast<std::size_t>(tail));
    in.seekg(size - tail);
    if (!in.read(reinterpret_cast<char*>(end.data()), tail)) return false;
    return !has_end_marker(end.data(), end.size());
}

std::optional<ImageSize> image_size_of(const std::vector<unsigned char>& bytes) {
    const QSize size = header_size(bytes);
    if (!size.isValid()) return std::nullopt;
    return ImageSize{size.width(), size.height()};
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

cv::Mat decode_image(const std::vector<unsigned char>& bytes) {
    return decode(bytes, cv::IMREAD_COLOR);
}

bool is_jpeg(const std::vector<unsigned char>& bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

cv::Mat decode_jpeg_reduced(const std::vector<unsigned char>& bytes, int scale) {
    int flags = cv::IMREAD_COLOR;
    switch (scale) {
        case 1:
            break;
        case 2:
            flags = cv::IMREAD_REDUCED_COLOR_2;
            break;
        case 4:
            flags = cv::IMREAD_REDUCED_COLOR_4;
            break;
        case 8:
            flags = cv::IMREAD_REDUCED_COLOR_8;
            break;
        default:
            throw std::invalid_argument("a JPEG can be reduced by 1, 2, 4 or 8 only");
    }
    // Ignoring the orientation tag keeps the result's sides in line with the stored size from
    // image_size_of, on which read_thumbnail relies for its scale.
    const cv::Mat decoded = decode(bytes, flags | cv::IMREAD_IGNORE_ORIENTATION);
    if (decoded.empty()) throw std::runtime_error("cannot decode the image");
    return decoded;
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
            // Takes the strongest reduction that still leaves the longer side at least max_side.
            // For 4000 x 3000 and max_side 600, 4000 / 8 = 500 is too small, so 4 is used and
            // gives 1000 x 750. This local scale hides the output parameter of the same name
            // inside the block.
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
    // Smaller pictures are not enlarged. In the example above the factor is 0.6 and the result 600
    // x 450. A very thin picture could round down to zero pixels on its short side, which resize
    // rejects, hence the minimum of 1.
    if (factor < 1.0) {
        cv::resize(picture, small,
                   cv::Size(std::max(1, static_cast<int>(picture.cols * factor)),
                            std::max(1, static_cast<int>(picture.rows * factor))),
                   0, 0, cv::INTER_AREA);
    }
    // Measured against the stored width, so it covers the codec's reduction and the resize
    // together: 600 / 4000 = 0.15. It is left unset on the early returns above.
    if (scale) *scale = static_cast<double>(small.cols) / std::max(size->width, 1);
    return small;
}

cv::Mat read_image_rgba(const std::string& image_path) {
    const std::vector<unsigned char> bytes = read_image_file(image_path);
    // Checked before decoding so that the error names the size and the limit; the decoder helper
    // would only return an empty image.
    if (const std::optional<ImageSize> size = image_size_of(bytes)) {
        check_pixel_budget(image_path, *size);
    }
    try {
        return decode_rgba(bytes);
    } catch (const std::runtime_error&) {
        // decode_rgba knows no path, so its error is replaced by one that names the file.
        throw std::runtime_error("cannot decode " + image_path);
    }
}

cv::Mat decode_rgba(const std::vector<unsigned char>& bytes) {
    // Unchanged mode keeps the alpha channel and the original depth, which the two switches below
    // then bring to 8-bit RGBA.
    const cv::Mat decoded = decode(bytes, cv::IMREAD_UNCHANGED);
    if (decoded.empty()) throw std::runtime_error("cannot decode the image");

    cv::Mat eight_bit;
    switch (decoded.depth()) {
        case CV_8U:
            eight_bit = decoded;
            break;
        case CV_16U:
            // 257 maps the full 16-bit range exactly onto 8 bits: 65535 / 257 = 255.
            decoded.convertTo(eight_bit, CV_8U, 1.0 / 257.0);
            break;
        case CV_32F:
        case CV_64F:
            // Floating-point samples are taken as 0 to 1; values outside that range are clamped to
            // 0 or 255.
            decoded.convertTo(eight_bit, CV_8U, 255.0);
            break;
        default:
            decoded.convertTo(eight_bit, CV_8U);
            break;
    }

    cv::Mat rgba;
    switch (eight_bit.channels()) {
        case 1:
            // Grey and three-channel pictures have no alpha, so the conversion makes them fully
            // opaque, with alpha 255.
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
        // Encoding is finished in memory before the disk is touched, so a failure here leaves an
        // existing file as it was.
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
