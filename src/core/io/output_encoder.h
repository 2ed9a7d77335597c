#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a finished mockup becomes a file: its size, its format, its quality and
// the most bytes it may take. Every format carries the sRGB profile and no
// other metadata.
namespace ostrelle {

enum class OutputFormat { jpeg, webp, avif, png };

// The ranges of the output settings, the same for the settings file and the
// command line. A long edge of 0 keeps the base mockup's own size.
inline constexpr long long kLongEdgeMin = 64;
inline constexpr long long kLongEdgeMax = 20000;
inline constexpr long long kQualityMin = 1;
inline constexpr long long kQualityMax = 100;
// The lowest quality a size limit brings a lossy format down to, in steps.
inline constexpr int kQualityFloor = 50;
inline constexpr int kQualityStep = 5;

struct OutputEncoding {
    OutputFormat format = OutputFormat::jpeg;
    int quality = 95;         // 1 to 100; PNG ignores it
    int long_edge = 0;        // 0: the base mockup's size
    long long max_bytes = 0;  // 0: no limit
};

// "jpeg", "webp", "avif", "png": the names of the settings file and the
// command line.
std::string_view output_format_name(OutputFormat format);
std::optional<OutputFormat> output_format_named(std::string_view name);
// ".jpg", ".webp", ".avif", ".png".
std::string_view output_extension(OutputFormat format);

// "jpeg, webp, avif or png" and "0 or 64 to 20000".
std::string output_format_choices();
std::string long_edge_range();
bool long_edge_in_range(long long long_edge);

// `bgr` reduced (area-averaged) so that its long edge is `long_edge`, the
// aspect kept; `bgr` itself when the setting is 0 or not smaller.
cv::Mat fit_long_edge(const cv::Mat& bgr, int long_edge);

// The size fit_long_edge gives a picture of width x height.
cv::Size fitted_size(int width, int height, int long_edge);

// `bgr` (8-bit blue-green-red, sRGB) in `format` at `quality`, with the sRGB
// profile. Throws std::runtime_error (or cv::Exception) when it cannot be
// encoded.
std::vector<unsigned char> encode_output(const cv::Mat& bgr, OutputFormat format, int quality);

// The memory encoding a picture of `size` in `format` takes besides the
// picture itself: the codec's working memory and the file it makes, with
// room to spare over encode_bench's peaks on a 12-megapixel room.
std::size_t encoding_bytes(cv::Size size, OutputFormat format);

struct EncodedOutput {
    std::vector<unsigned char> bytes;
    int quality = 0;          // the quality used
    bool over_limit = false;  // larger than max_bytes even so
};

// Encodes at the encoding's quality; over max_bytes, a lossy format is
// encoded again kQualityStep lower each time until it fits, never below
// kQualityFloor, and the last try is kept when nothing fits.
EncodedOutput encode_output_within(const cv::Mat& bgr, const OutputEncoding& encoding);

}  // namespace ostrelle
