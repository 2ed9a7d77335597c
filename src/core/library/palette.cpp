#include "core/library/palette.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/io/image_io.h"

// Modified median cut quantization: a coarse colour histogram is cut into boxes,
// always splitting the box that matters most at the median of its longest side.
// The first cuts go by pixel count alone, so that big colour masses get their
// own colours; the last ones weigh pixel count by box volume, so that a spread
// of less common colours still gets a share of the palette.
namespace ostrelle {

namespace {

constexpr int kSignificantBits = 5;
constexpr int kShift = 8 - kSignificantBits;
constexpr int kSide = 1 << kSignificantBits;
constexpr int kBins = kSide * kSide * kSide;
constexpr int kMaxIterations = 1000;
constexpr double kFractionByPopulation = 0.75;
// Mostly transparent and nearly white pixels say little about the picture.
constexpr int kMinAlpha = 125;
constexpr int kWhiteLimit = 250;

constexpr int bin_index(int r, int g, int b) {
    return (r << (2 * kSignificantBits)) | (g << kSignificantBits) | b;
}

// Per bin: the pixel count and the sums of the channel bits below the cell
// size, so that each palette colour is the exact average of its pixels, not a
// cell centre. The three low-bit sums share one 32-bit word (10 bits each) and
// move to a wide spill before any field can overflow: a bin record of 8 bytes
// keeps the whole histogram small enough to stay in cache while counting.
struct PackedBin {
    std::uint32_t count = 0;
    std::uint32_t low_sums = 0;
};

constexpr int kFieldBits = 10;
constexpr std::uint32_t kFieldMask = (1u << kFieldBits) - 1;
// 7 per pixel at most: 128 pixels fill a field to 896 < 2^10.
constexpr std::uint32_t kSpillEvery = 128;

struct Histogram {
    std::vector<PackedBin> bins = std::vector<PackedBin>(kBins);
    std::vector<std::array<std::uint64_t, 3>> spilled;  // allocated on first need
    std::uint64_t total = 0;

    std::uint64_t count(int index) const { return bins[index].count; }

    // The exact sum of one channel over the bin's pixels.
    std::uint64_t channel_sum(int index, int channel) const {
        const int cell = (index >> (kSignificantBits * (2 - channel))) & (kSide - 1);
        return (std::uint64_t(cell) << kShift) * bins[index].count + low_sum(index, channel);
    }

    void add(const unsigned char* p) {
        constexpr unsigned kLowMask = (1u << kShift) - 1;
        const int index = bin_index(p[0] >> kShift, p[1] >> kShift, p[2] >> kShift);
        PackedBin& bin = bins[index];
        bin.low_sums += (p[0] & kLowMask) | ((p[1] & kLowMask) << kFieldBits) |
                        ((p[2] & kLowMask) << (2 * kFieldBits));
        if (++bin.count % kSpillEvery == 0) spill(index);
        ++total;
    }

    void spill(int index) {
        if (spilled.empty()) spilled.resize(kBins);
        for (int c = 0; c < 3; ++c) {
            spilled[index][c] += (bins[index].low_sums >> (kFieldBits * c)) & kFieldMask;
        }
        bins[index].low_sums = 0;
    }

    std::uint64_t low_sum(int index, int channel) const {
        const std::uint64_t packed = (bins[index].low_sums >> (kFieldBits * channel)) & kFieldMask;
        return spilled.empty() ? packed : packed + spilled[index][channel];
    }
};

// An axis-aligned box of bins, bounds inclusive, always shrunk to the bins it
// actually holds pixels in.
struct Box {
    std::array<int, 3> lo{};
    std::array<int, 3> hi{};
    std::uint64_t count = 0;

    std::uint64_t volume() const {
        return std::uint64_t(hi[0] - lo[0] + 1) * std::uint64_t(hi[1] - lo[1] + 1) *
               std::uint64_t(hi[2] - lo[2] + 1);
    }
    bool splittable() const { return lo != hi; }
};

template <typename Visit>
void for_each_bin(const Box& box, Visit&& visit) {
    for (int r = box.lo[0]; r <= box.hi[0]; ++r) {
        for (int g = box.lo[1]; g <= box.hi[1]; ++g) {
            const int row = bin_index(r, g, 0);
            for (int b = box.lo[2]; b <= box.hi[2]; ++b) visit(r, g, b, row + b);
        }
    }
}

// Shrinks the box to its occupied bins and counts its pixels.
Box tighten(const Histogram& histogram, const Box& box) {
    Box tight;
    tight.lo = {kSide, kSide, kSide};
    tight.hi = {-1, -1, -1};
    for_each_bin(box, [&](int r, int g, int b, int index) {
        const std::uint64_t n = histogram.count(index);
        if (n == 0) return;
        tight.count += n;
        const std::array<int, 3> at{r, g, b};
        for (int axis = 0; axis < 3; ++axis) {
            tight.lo[axis] = std::min(tight.lo[axis], at[axis]);
            tight.hi[axis] = std::max(tight.hi[axis], at[axis]);
        }
    });
    return tight;
}

// Cuts a splittable box at the median of its longest side into two non-empty boxes.
std::pair<Box, Box> median_cut(const Histogram& histogram, const Box& box) {
    int axis = 0;
    for (int candidate = 1; candidate < 3; ++candidate) {
        if (box.hi[candidate] - box.lo[candidate] > box.hi[axis] - box.lo[axis]) axis = candidate;
    }
    std::array<std::uint64_t, kSide> plane{};
    for_each_bin(box, [&](int r, int g, int b, int index) {
        const std::array<int, 3> at{r, g, b};
        plane[at[axis]] += histogram.count(index);
    });
    // The first plane at which half of the pixels are reached. The box is tight,
    // so its first and last planes both hold pixels and neither half is empty.
    std::uint64_t running = 0;
    int cut = box.lo[axis];
    for (int i = box.lo[axis]; i <= box.hi[axis]; ++i) {
        running += plane[i];
        cut = i;
        if (2 * running >= box.count) break;
    }
    cut = std::min(cut, box.hi[axis] - 1);

    Box first = box;
    Box second = box;
    first.hi[axis] = cut;
    second.lo[axis] = cut + 1;
    return {tighten(histogram, first), tighten(histogram, second)};
}

// Splits the highest-priority boxes until `target` boxes exist. Boxes that
// cannot be split any more move to `finished`; ties go to the earlier box.
template <typename Priority>
void split_boxes(const Histogram& histogram, std::vector<Box>& open, std::vector<Box>& finished,
                 std::size_t target, Priority priority) {
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        if (open.empty() || open.size() + finished.size() >= target) return;
        const auto top =
            std::max_element(open.begin(), open.end(),
                             [&](const Box& a, const Box& b) { return priority(a) < priority(b); });
        const Box box = *top;
        open.erase(top);
        if (!box.splittable()) {
            finished.push_back(box);
            continue;
        }
        auto [first, second] = median_cut(histogram, box);
        open.push_back(first);
        open.push_back(second);
    }
}

Rgb average_color(const Histogram& histogram, const Box& box) {
    std::array<std::uint64_t, 3> sum{};
    for_each_bin(box, [&](int, int, int, int index) {
        if (histogram.count(index) == 0) return;
        for (int c = 0; c < 3; ++c) sum[c] += histogram.channel_sum(index, c);
    });
    Rgb rgb{};
    for (int c = 0; c < 3; ++c) {
        rgb[c] = static_cast<int>((sum[c] + box.count / 2) / box.count);
    }
    return rgb;
}

bool left_out(const unsigned char* p) {
    return p[3] < kMinAlpha || (p[0] > kWhiteLimit && p[1] > kWhiteLimit && p[2] > kWhiteLimit);
}

Histogram build_histogram(const cv::Mat& pixels, int step, bool filter, const cv::Mat& skip) {
    Histogram histogram;
    const std::size_t total = pixels.total();
    const auto stride = static_cast<std::size_t>(step);
    const unsigned char* data = pixels.ptr<unsigned char>();
    const unsigned char* skipped = skip.empty() ? nullptr : skip.ptr<unsigned char>();
    if (pixels.type() == CV_8UC3) {
        // Blue, green, red, all opaque.
        for (std::size_t i = 0; i < total; i += stride) {
            if (skipped && skipped[i] != 0) continue;
            const unsigned char* q = data + 3 * i;
            const unsigned char p[4] = {q[2], q[1], q[0], 255};
            if (!filter || !left_out(p)) histogram.add(p);
        }
        return histogram;
    }
    for (std::size_t i = 0; i < total; i += stride) {
        if (skipped && skipped[i] != 0) continue;
        const unsigned char* p = data + 4 * i;
        if (!filter || !left_out(p)) histogram.add(p);
    }
    return histogram;
}

}  // namespace

Palette extract_palette(const cv::Mat& rgba, int color_count, int quality,
                        const cv::Mat& left_out) {
    if (rgba.type() != CV_8UC4 && rgba.type() != CV_8UC3) {
        throw std::runtime_error("the palette needs an 8-bit RGBA or BGR image");
    }
    if (rgba.empty()) return {};
    const cv::Mat pixels = rgba.isContinuous() ? rgba : rgba.clone();
    const int step = std::max(quality, 1);
    const std::size_t wanted = static_cast<std::size_t>(std::max(color_count, 1));

    cv::Mat skip;
    if (!left_out.empty()) {
        if (left_out.size() != rgba.size() || left_out.type() != CV_8U) {
            throw std::runtime_error("the pixels left out of a palette need a mask of its size");
        }
        skip = left_out.isContinuous() ? left_out : left_out.clone();
    }
    Histogram histogram = build_histogram(pixels, step, true, skip);
    if (histogram.total == 0 && !skip.empty()) {
        histogram = build_histogram(pixels, step, false, skip);
    }
    if (histogram.total == 0) {
        // Everything was transparent, white or left out: better that than no palette.
        histogram = build_histogram(pixels, step, true, cv::Mat());
        if (histogram.total == 0) histogram = build_histogram(pixels, step, false, cv::Mat());
    }

    Box whole;
    whole.lo = {0, 0, 0};
    whole.hi = {kSide - 1, kSide - 1, kSide - 1};
    std::vector<Box> open{tighten(histogram, whole)};
    std::vector<Box> finished;

    const auto by_population =
        static_cast<std::size_t>(std::ceil(kFractionByPopulation * static_cast<double>(wanted)));
    split_boxes(histogram, open, finished, by_population,
                [](const Box& box) { return static_cast<double>(box.count); });
    split_boxes(histogram, open, finished, wanted, [](const Box& box) {
        return static_cast<double>(box.count) * static_cast<double>(box.volume());
    });

    std::vector<Box> boxes = std::move(finished);
    boxes.insert(boxes.end(), open.begin(), open.end());
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const Box& a, const Box& b) { return a.count > b.count; });

    Palette palette;
    palette.reserve(boxes.size());
    for (const Box& box : boxes) palette.push_back(average_color(histogram, box));
    return palette;
}

Palette artwork_palette(const std::vector<unsigned char>& bytes, int color_count,
                        std::optional<ImageSize> size) {
    if (is_jpeg(bytes)) {
        if (!size) size = image_size_of(bytes);
        if (size) {
            const long long pixels = static_cast<long long>(size->width) * size->height;
            int scale = 8;
            while (scale > 1 &&
                   pixels / (static_cast<long long>(scale) * scale) < kMinPalettePixels) {
                scale /= 2;
            }
            cv::Mat rgba;
            cv::cvtColor(decode_jpeg_reduced(bytes, scale), rgba, cv::COLOR_BGR2RGBA);
            return extract_palette(rgba, color_count, 1);
        }
    }
    return extract_palette(decode_rgba(bytes), color_count, 1);
}

}  // namespace ostrelle
