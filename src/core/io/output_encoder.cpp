#include "core/io/output_encoder.h"

#include <libheif/heif.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "core/io/srgb_profile.h"

// WebP and PNG go to their libraries directly: libvips's savers add an EXIF
// block of their own, and neither lets the speed settings below be chosen.

namespace ostrelle {

namespace {

struct FormatNames {
    OutputFormat format;
    std::string_view name;
    std::string_view extension;
};

constexpr FormatNames kFormats[] = {
    {OutputFormat::jpeg, "jpeg", ".jpg"},
    {OutputFormat::webp, "webp", ".webp"},
    {OutputFormat::avif, "avif", ".avif"},
    {OutputFormat::png, "png", ".png"},
};

const FormatNames& names_of(OutputFormat format) {
    for (const FormatNames& names : kFormats) {
        if (names.format == format) return names;
    }
    return kFormats[0];
}

constexpr int kAvifSpeed = 9;

void check(const heif_error& error) {
    if (error.code != heif_error_Ok) {
        throw std::runtime_error(std::string("cannot encode the picture (") + error.message + ")");
    }
}

// Sets an integer parameter of the encoder, held within its range; an AV1
// encoder without it is left as it is.
void set_if_known(heif_encoder* encoder, const char* name, int value) {
    for (const heif_encoder_parameter* const* parameter = heif_encoder_list_parameters(encoder);
         parameter && *parameter; ++parameter) {
        if (std::strcmp(heif_encoder_parameter_get_name(*parameter), name) != 0) continue;
        int have_range = 0;
        int lowest = 0;
        int highest = 0;
        if (heif_encoder_parameter_get_valid_integer_range(*parameter, &have_range, &lowest,
                                                           &highest)
                    .code == heif_error_Ok &&
            have_range) {
            value = std::clamp(value, lowest, highest);
        }
        check(heif_encoder_set_parameter_integer(encoder, name, value));
        return;
    }
}

// AVIF through libheif itself: libvips's saver adds an EXIF block of its own
// to every HEIF file it writes, and a mockup carries the profile alone.
std::vector<unsigned char> encode_avif(const cv::Mat& bgr, int quality) {
    const std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                              heif_context_free);
    heif_image* raw = nullptr;
    check(heif_image_create(bgr.cols, bgr.rows, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                            &raw));
    const std::unique_ptr<heif_image, decltype(&heif_image_release)> image(raw, heif_image_release);
    check(heif_image_add_plane(raw, heif_channel_interleaved, bgr.cols, bgr.rows, 8));
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    if (plane == nullptr) throw std::runtime_error("cannot encode the picture (no pixel plane)");
    for (int y = 0; y < bgr.rows; ++y) {
        cv::Mat row(1, bgr.cols, CV_8UC3, plane + static_cast<std::ptrdiff_t>(y) * stride);
        cv::cvtColor(bgr.row(y), row, cv::COLOR_BGR2RGB);
    }
    const std::vector<unsigned char>& profile = srgb_profile();
    check(heif_image_set_raw_color_profile(raw, "prof", profile.data(), profile.size()));

    heif_encoder* encoder_raw = nullptr;
    check(heif_context_get_encoder_for_format(context.get(), heif_compression_AV1, &encoder_raw));
    const std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(
        encoder_raw, heif_encoder_release);
    check(heif_encoder_set_lossy_quality(encoder_raw, quality));
    // The AV1 encoder's fastest speed keeps the size within a few percent of
    // its default at a quarter of the time (encode_bench); and it gets one
    // thread, since the run's workers are the parallelism.
    set_if_known(encoder_raw, "speed", kAvifSpeed);
    set_if_known(encoder_raw, "threads", 1);
    check(heif_context_encode_image(context.get(), raw, encoder_raw, nullptr, nullptr));

    std::vector<unsigned char> encoded;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = [](heif_context*, const void* data, size_t size, void* target) {
        const auto* start = static_cast<const unsigned char*>(data);
        static_cast<std::vector<unsigned char>*>(target)->assign(start, start + size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
    };
    check(heif_context_write(context.get(), &writer, &encoded));
    return encoded;
}

// Lossy WebP at its fastest method. Above quality 90 the encoder's noise
// shaping only spends bytes on grain no one sees: without it a 12-megapixel
// room encodes in a sixth less time, a fifth smaller, 0.3 dB lower in PSNR
// (encode_bench). The profile goes in an ICCP chunk and nothing else.
std::vector<unsigned char> encode_webp(const cv::Mat& bgr, int quality) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) throw std::runtime_error("cannot encode the picture (WebP)");
    config.quality = static_cast<float>(quality);
    config.method = 0;
    if (quality > 90) config.sns_strength = 0;
    config.use_sharp_yuv = 0;
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) throw std::runtime_error("cannot encode the picture (WebP)");
    picture.width = bgr.cols;
    picture.height = bgr.rows;
    WebPMemoryWriter written;
    WebPMemoryWriterInit(&written);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &written;
    const bool encoded = WebPPictureImportBGR(&picture, bgr.data, static_cast<int>(bgr.step)) &&
                         WebPEncode(&config, &picture);
    const int error = picture.error_code;
    WebPPictureFree(&picture);
    const std::unique_ptr<WebPMemoryWriter, decltype(&WebPMemoryWriterClear)> bitstream(
        &written, WebPMemoryWriterClear);
    if (!encoded) {
        throw std::runtime_error("cannot encode the picture (WebP error " + std::to_string(error) +
                                 ")");
    }

    const std::unique_ptr<WebPMux, decltype(&WebPMuxDelete)> mux(WebPMuxNew(), WebPMuxDelete);
    const std::vector<unsigned char>& profile = srgb_profile();
    const WebPData image{written.mem, written.size};
    const WebPData icc{profile.data(), profile.size()};
    WebPData assembled{nullptr, 0};
    if (!mux || WebPMuxSetImage(mux.get(), &image, 0) != WEBP_MUX_OK ||
        WebPMuxSetChunk(mux.get(), "ICCP", &icc, 0) != WEBP_MUX_OK ||
        WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
        WebPDataClear(&assembled);
        throw std::runtime_error("cannot encode the picture (WebP container)");
    }
    std::vector<unsigned char> file(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    return file;
}

// PNG through libpng, whose errors arrive by longjmp: only plain data lives
// in the frame that setjmp guards.
struct PngTarget {
    std::vector<unsigned char> bytes;
    char error[200] = "";
};

void png_failed(png_structp png, png_const_charp message) {
    auto* target = static_cast<PngTarget*>(png_get_error_ptr(png));
    std::snprintf(target->error, sizeof target->error, "%s", message);
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t length) {
    auto* target = static_cast<PngTarget*>(png_get_io_ptr(png));
    target->bytes.insert(target->bytes.end(), data, data + length);
}

bool write_png(png_structp png, png_infop info, const cv::Mat& bgr,
               const std::vector<unsigned char>& profile) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(bgr.cols), static_cast<png_uint_32>(bgr.rows),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_iCCP(png, info, "sRGB", PNG_COMPRESSION_TYPE_BASE, profile.data(),
                 static_cast<png_uint_32>(profile.size()));
    // Each row less its left neighbour, then only runs and Huffman codes:
    // on a photograph the matches a full deflate looks for are rare, and
    // looking costs more than they save. A 12-megapixel room encodes in less
    // than half the time of deflate level 1 with adaptive filters, and its
    // file is a tenth smaller (encode_bench); flat areas still shrink to runs.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_strategy(png, Z_RLE);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    png_set_bgr(png);
    for (int y = 0; y < bgr.rows; ++y) png_write_row(png, bgr.ptr<png_byte>(y));
    png_write_end(png, info);
    return true;
}

std::vector<unsigned char> encode_png(const cv::Mat& bgr) {
    PngTarget target;
    // A grainy photograph's file is half its pixels' bytes and more: held
    // from the start, it grows without being copied. Pages never written are
    // never taken from the system.
    target.bytes.reserve(bgr.total() * bgr.elemSize() + static_cast<std::size_t>(bgr.rows) +
                         (std::size_t{1} << 16));
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &target, png_failed, png_warned);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::bad_alloc();
    }
    png_set_write_fn(png, &target, png_append, nullptr);
    const bool written = write_png(png, info, bgr, srgb_profile());
    png_destroy_write_struct(&png, &info);
    if (!written) {
        throw std::runtime_error(std::string("cannot encode the picture (") + target.error + ")");
    }
    return std::move(target.bytes);
}

}  // namespace

std::string_view output_format_name(OutputFormat format) { return names_of(format).name; }

std::optional<OutputFormat> output_format_named(std::string_view name) {
    for (const FormatNames& names : kFormats) {
        if (names.name == name) return names.format;
    }
    return std::nullopt;
}

std::string_view output_extension(OutputFormat format) { return names_of(format).extension; }

std::string output_format_choices() { return "jpeg, webp, avif or png"; }

std::string long_edge_range() {
    return "0 or " + std::to_string(kLongEdgeMin) + " to " + std::to_string(kLongEdgeMax);
}

bool long_edge_in_range(long long long_edge) {
    return long_edge == 0 || (long_edge >= kLongEdgeMin && long_edge <= kLongEdgeMax);
}

cv::Size fitted_size(int width, int height, int long_edge) {
    const int longest = std::max(width, height);
    if (long_edge <= 0 || long_edge >= longest) return {width, height};
    const double scale = static_cast<double>(long_edge) / longest;
    const auto side = [&](int length) {
        if (length == longest) return long_edge;
        return std::max(1, static_cast<int>(std::lround(length * scale)));
    };
    return {side(width), side(height)};
}

cv::Mat fit_long_edge(const cv::Mat& bgr, int long_edge) {
    const cv::Size size = fitted_size(bgr.cols, bgr.rows, long_edge);
    if (size == bgr.size()) return bgr;
    cv::Mat reduced;
    cv::resize(bgr, reduced, size, 0, 0, cv::INTER_AREA);
    return reduced;
}

std::vector<unsigned char> encode_output(const cv::Mat& bgr, OutputFormat format, int quality) {
    switch (format) {
        case OutputFormat::jpeg: {
            std::vector<unsigned char> encoded;
            if (!cv::imencode(".jpg", bgr, encoded, {cv::IMWRITE_JPEG_QUALITY, quality})) {
                throw std::runtime_error("cannot encode the picture");
            }
            embed_icc_profile(encoded, srgb_profile());
            return encoded;
        }
        case OutputFormat::webp:
            return encode_webp(bgr, quality);
        case OutputFormat::avif:
            return encode_avif(bgr, quality);
        case OutputFormat::png:
            return encode_png(bgr);
    }
    throw std::runtime_error("unknown output format");
}

std::size_t encoding_bytes(cv::Size size, OutputFormat format) {
    const std::size_t pixels = static_cast<std::size_t>(std::max(0, size.area()));
    switch (format) {
        case OutputFormat::jpeg:
            return pixels * 3 / 2;
        case OutputFormat::webp:
            return pixels * 2;
        case OutputFormat::avif:
            return pixels * 24;  // the AV1 encoder's frame buffers and analysis
        case OutputFormat::png:
            return pixels * 3;  // grain compresses little: the file nears the pixels
    }
    return pixels * 3;
}

EncodedOutput encode_output_within(const cv::Mat& bgr, const OutputEncoding& encoding) {
    EncodedOutput output;
    output.quality = encoding.quality;
    output.bytes = encode_output(bgr, encoding.format, output.quality);
    const auto over = [&] {
        return encoding.max_bytes > 0 &&
               static_cast<long long>(output.bytes.size()) > encoding.max_bytes;
    };
    if (encoding.format != OutputFormat::png) {
        while (over() && output.quality > kQualityFloor) {
            output.quality = std::max(kQualityFloor, output.quality - kQualityStep);
            output.bytes = encode_output(bgr, encoding.format, output.quality);
        }
    }
    output.over_limit = over();
    return output;
}

}  // namespace ostrelle
