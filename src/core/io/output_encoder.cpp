#include "core/io/output_encoder.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "core/io/picture_codec.h"
#include "core/io/srgb_profile.h"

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

// `webp` without its EXIF and XMP chunks. libvips's saver writes an EXIF
// block of its own even for a picture that never had one; the container is
// simple enough to take it out again: RIFF, then chunks of a four-letter
// name, a little-endian size and their data padded to an even length.
std::vector<unsigned char> without_webp_metadata(const std::vector<unsigned char>& webp) {
    const auto size_at = [&](std::size_t at) {
        return static_cast<std::size_t>(webp[at]) | static_cast<std::size_t>(webp[at + 1]) << 8 |
               static_cast<std::size_t>(webp[at + 2]) << 16 |
               static_cast<std::size_t>(webp[at + 3]) << 24;
    };
    if (webp.size() < 12 || std::memcmp(webp.data(), "RIFF", 4) != 0 ||
        std::memcmp(webp.data() + 8, "WEBP", 4) != 0) {
        throw std::runtime_error("cannot encode the picture (not a WebP file)");
    }
    std::vector<unsigned char> kept(webp.begin(), webp.begin() + 12);
    std::size_t at = 12;
    while (at + 8 <= webp.size()) {
        const std::size_t length = 8 + size_at(at + 4) + (size_at(at + 4) & 1);
        if (at + length > webp.size()) {
            throw std::runtime_error("cannot encode the picture (a WebP chunk is cut off)");
        }
        const bool metadata = std::memcmp(webp.data() + at, "EXIF", 4) == 0 ||
                              std::memcmp(webp.data() + at, "XMP ", 4) == 0;
        if (!metadata) {
            const std::size_t start = kept.size();
            kept.insert(kept.end(), webp.begin() + static_cast<std::ptrdiff_t>(at),
                        webp.begin() + static_cast<std::ptrdiff_t>(at + length));
            // The extended header's flags say which chunks follow.
            if (std::memcmp(webp.data() + at, "VP8X", 4) == 0 && length > 8) {
                kept[start + 8] &= static_cast<unsigned char>(~(0x08 | 0x04));
            }
        }
        at += length;
    }
    const std::size_t riff = kept.size() - 8;
    for (int i = 0; i < 4; ++i) kept[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
    return kept;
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
            return without_webp_metadata(
                encode_picture(bgr, PictureFormat::webp, quality, srgb_profile()));
        case OutputFormat::avif:
            return encode_avif(bgr, quality);
        case OutputFormat::png:
            return encode_picture(bgr, PictureFormat::png, quality, srgb_profile());
    }
    throw std::runtime_error("unknown output format");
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
