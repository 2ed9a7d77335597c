#include "core/io/output_encoder.h"

#include <algorithm>
#include <cmath>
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

cv::Mat fit_long_edge(const cv::Mat& bgr, int long_edge) {
    const int longest = std::max(bgr.cols, bgr.rows);
    if (long_edge <= 0 || long_edge >= longest) return bgr;
    const double scale = static_cast<double>(long_edge) / longest;
    const auto side = [&](int length) {
        if (length == longest) return long_edge;
        return std::max(1, static_cast<int>(std::lround(length * scale)));
    };
    cv::Mat reduced;
    cv::resize(bgr, reduced, cv::Size(side(bgr.cols), side(bgr.rows)), 0, 0, cv::INTER_AREA);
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
            return encode_picture(bgr, PictureFormat::webp, quality, srgb_profile());
        case OutputFormat::avif:
            return encode_picture(bgr, PictureFormat::heif, quality, srgb_profile());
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
