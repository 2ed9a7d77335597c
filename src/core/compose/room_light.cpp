#include "core/compose/room_light.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace ostrelle {

namespace {

// Smoothing of the two looks at an edge; how much more the second one
// spreads it tells how spread it was already.
constexpr double kFineScale = 0.8;
constexpr double kCoarseScale = 1.6;
// Pixels at a part's border see the border, not the picture.
constexpr int kMeasureBorder = 6;
constexpr int kTile = 160;
constexpr std::size_t kLeastEdgeSamples = 20;

// The ring read around a frame: a margin for the moulding, then the wall.
constexpr double kRingMarginShare = 0.06;
constexpr double kRingWidthShare = 0.08;
constexpr int kSectors = 12;
constexpr std::size_t kLeastSectorPixels = 24;
constexpr std::size_t kRingSampleBudget = 40000;
// A wall of this reflectance under the brightest light of the ring would be
// paper white; a dim room is dimmed only partly, as the eye adapts. That is
// the guess when the room shows nothing white near the frame.
constexpr double kWallReflectance = 0.8;
constexpr double kAdaptation = 0.7;
constexpr double kLeastGain = 0.35;
constexpr double kMostGain = 1.1;
// The room's white: the brightest even, near-neutral patch within a short
// side of the ring. A white print shows at least as bright as it and at most
// a little brighter, however dark the wall right around the frame is.
constexpr double kWhiteReachShare = 1.0;
constexpr int kWhiteCellsAcross = 12;  // cells on the frame's short side
constexpr std::size_t kWhiteSampleBudget = 60000;
constexpr double kNeutralChroma = 20.0;  // CIELAB C*, a white under a mild cast
constexpr double kEvenSpread = 0.12;     // of a cell's luminance, relative
constexpr double kWhiteHeadroom = 8.0;   // CIELAB L*
// The darkest the light across a frame may make it, against the print's white.
constexpr double kLeastShare = 0.4;
// The wall's colour is its paint as much as its light: the print takes a
// gentle share of it, and no more than that of a clearly tinted light (a
// channel a third off grey).
constexpr double kCastShare = 0.2;
constexpr double kStrongestCast = 1.0 / 3.0;

// The shadow along the inner edge.
constexpr double kShadowWidthShare = 0.01;
constexpr double kShadowStrength = 0.25;
constexpr double kShadowAmbient = 0.3;  // the share every edge gets, whatever the light
// A light falling off this much across the frame's short side gives the
// shadow its full direction.
constexpr double kClearSlope = 0.1;
// The shadow's reach in steps of the distance map it is read from.
constexpr float kShadowReachInSteps = 4.0f;

const std::array<float, 256>& linear_of_level() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> values{};
        for (int i = 0; i < 256; ++i) {
            const double v = i / 255.0;
            values[static_cast<std::size_t>(i)] =
                static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
        }
        return values;
    }();
    return table;
}

constexpr int kEncodeSteps = 1 << 14;

const std::vector<unsigned char>& level_of_linear() {
    static const std::vector<unsigned char> table = [] {
        std::vector<unsigned char> values(kEncodeSteps + 1);
        for (int i = 0; i <= kEncodeSteps; ++i) {
            const double v = static_cast<double>(i) / kEncodeSteps;
            const double encoded =
                v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            values[static_cast<std::size_t>(i)] =
                static_cast<unsigned char>(std::clamp(std::lround(encoded * 255.0), 0L, 255L));
        }
        return values;
    }();
    return table;
}

unsigned char encode(float linear, const std::vector<unsigned char>& table) {
    const float index = std::clamp(linear, 0.0f, 1.0f) * kEncodeSteps + 0.5f;
    return table[static_cast<std::size_t>(index)];
}

double luminance(double b, double g, double r) { return 0.0722 * b + 0.7152 * g + 0.2126 * r; }

double median(std::vector<float>& values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

double percentile(std::vector<float> values, double share) {
    if (values.empty()) return 0.0;
    const auto at = values.begin() +
                    static_cast<std::ptrdiff_t>(share * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// At most `most` tiles of about kTile pixels spread evenly over `area`.
std::vector<cv::Rect> tiles_of(const cv::Rect& area, std::size_t most) {
    std::vector<cv::Rect> tiles;
    if (area.width <= 0 || area.height <= 0) return tiles;
    const int across = std::max(1, area.width / kTile);
    const int down = std::max(1, area.height / kTile);
    const int tile_w = area.width / across;
    const int tile_h = area.height / down;
    const std::size_t count = static_cast<std::size_t>(across) * static_cast<std::size_t>(down);
    const std::size_t step = std::max<std::size_t>(1, (count + most - 1) / most);
    for (std::size_t k = 0; k < count; k += step) {
        const int column = static_cast<int>(k % static_cast<std::size_t>(across));
        const int row = static_cast<int>(k / static_cast<std::size_t>(across));
        tiles.emplace_back(area.x + column * tile_w, area.y + row * tile_h, tile_w, tile_h);
    }
    return tiles;
}

struct SoftnessSamples {
    std::vector<float> edge_sigmas;  // one per edge point, with its strength
    std::vector<float> edge_strengths;
    std::vector<float> flatness;   // coarse gradient of every pixel read
    std::vector<float> residuals;  // |high-pass| of the same pixels
};

void sample_softness(const cv::Mat& picture, const cv::Rect& part, const cv::Mat& keep,
                     SoftnessSamples& samples) {
    const cv::Rect inside = part & cv::Rect(0, 0, picture.cols, picture.rows);
    if (inside.width <= 2 * kMeasureBorder + 2 || inside.height <= 2 * kMeasureBorder + 2) return;
    cv::Mat gray;
    cv::cvtColor(picture(inside), gray, cv::COLOR_BGR2GRAY);
    gray.convertTo(gray, CV_32F);

    const auto gradient = [&gray](double scale) {
        cv::Mat smooth, dx, dy, magnitude;
        cv::GaussianBlur(gray, smooth, cv::Size(0, 0), scale, scale, cv::BORDER_REFLECT);
        cv::Sobel(smooth, dx, CV_32F, 1, 0, 1, 0.5);
        cv::Sobel(smooth, dy, CV_32F, 0, 1, 1, 0.5);
        cv::magnitude(dx, dy, magnitude);
        return magnitude;
    };
    const cv::Mat fine = gradient(kFineScale);
    const cv::Mat coarse = gradient(kCoarseScale);
    cv::Mat peaks;
    cv::dilate(coarse, peaks, cv::Mat());
    // The noise is read through a kernel blind to planes and ramps; white
    // noise of sigma s comes out with sigma 6 s.
    const cv::Mat high_pass_kernel = (cv::Mat_<float>(3, 3) << 1, -2, 1, -2, 4, -2, 1, -2, 1);
    cv::Mat residual;
    cv::filter2D(gray, residual, CV_32F, high_pass_kernel, cv::Point(-1, -1), 0,
                 cv::BORDER_REFLECT);

    cv::Mat usable;
    if (keep.empty()) {
        usable = cv::Mat(inside.size(), CV_8U, cv::Scalar(255));
    } else {
        cv::compare(keep(inside), 255, usable, cv::CMP_EQ);
        cv::erode(usable, usable, cv::Mat(), cv::Point(-1, -1), kMeasureBorder);
    }
    const double a2 = kFineScale * kFineScale;
    const double b2 = kCoarseScale * kCoarseScale;
    for (int y = kMeasureBorder; y < inside.height - kMeasureBorder; ++y) {
        const unsigned char* ok = usable.ptr<unsigned char>(y);
        const float* f = fine.ptr<float>(y);
        const float* c = coarse.ptr<float>(y);
        const float* p = peaks.ptr<float>(y);
        const float* r = residual.ptr<float>(y);
        for (int x = kMeasureBorder; x < inside.width - kMeasureBorder; ++x) {
            if (ok[x] == 0) continue;
            samples.flatness.push_back(c[x]);
            samples.residuals.push_back(std::abs(r[x]));
            if (c[x] < p[x] || c[x] <= 0.0f) continue;
            // A step spread by s shows slopes in the ratio
            // sqrt(s^2 + b^2) / sqrt(s^2 + a^2) under the two smoothings.
            const double ratio2 = std::pow(static_cast<double>(f[x]) / c[x], 2.0);
            const double sigma2 = ratio2 > 1.0001 ? (b2 - ratio2 * a2) / (ratio2 - 1.0) : 2500.0;
            samples.edge_sigmas.push_back(
                static_cast<float>(std::sqrt(std::clamp(sigma2, 0.0, 2500.0))));
            samples.edge_strengths.push_back(c[x]);
        }
    }
}

Softness softness_of(SoftnessSamples& samples) {
    Softness softness;
    if (!samples.edge_strengths.empty()) {
        const double threshold = std::max(2.0, 0.3 * percentile(samples.edge_strengths, 0.95));
        std::vector<float> sigmas;
        for (std::size_t i = 0; i < samples.edge_sigmas.size(); ++i) {
            if (samples.edge_strengths[i] >= threshold) sigmas.push_back(samples.edge_sigmas[i]);
        }
        // The sharpest edges near the frame are those in its plane, the
        // wall's; a blurred background behind does not soften the artwork.
        if (sigmas.size() >= kLeastEdgeSamples) softness.blur_sigma = percentile(sigmas, 0.25);
    }
    if (!samples.flatness.empty()) {
        const double flat = percentile(samples.flatness, 0.25);
        std::vector<float> residuals;
        for (std::size_t i = 0; i < samples.flatness.size(); ++i) {
            if (samples.flatness[i] <= flat) residuals.push_back(samples.residuals[i]);
        }
        softness.noise_sigma = 1.4826 * median(residuals) / 6.0;
    }
    return softness;
}

cv::Rect grown(const cv::Rect& r, int by) {
    return cv::Rect(r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by);
}

// The distance of the frame's inner edge the paste may reach past the frame:
// the bleed and the whitened margin of shapes, with a few pixels to spare.
int reach_of(const cv::Rect& frame) {
    return static_cast<int>(std::ceil(0.02 * std::max(frame.width, frame.height))) + 4;
}

struct Sector {
    std::vector<float> levels;
    std::array<std::vector<float>, 3> channels;
    double sum_x = 0.0;
    double sum_y = 0.0;
};

// Least squares of level = a + b u + c v over the sectors' centres.
bool fit_plane(const std::vector<std::array<double, 3>>& points, double& a, double& b, double& c) {
    cv::Mat design(static_cast<int>(points.size()), 3, CV_64F);
    cv::Mat values(static_cast<int>(points.size()), 1, CV_64F);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const int row = static_cast<int>(i);
        design.at<double>(row, 0) = 1.0;
        design.at<double>(row, 1) = points[i][0];
        design.at<double>(row, 2) = points[i][1];
        values.at<double>(row, 0) = points[i][2];
    }
    cv::Mat solution;
    if (!cv::solve(design, values, solution, cv::DECOMP_SVD)) return false;
    a = solution.at<double>(0);
    b = solution.at<double>(1);
    c = solution.at<double>(2);
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}

// CIELAB L* of a linear luminance, and back.
double lightness_of(double y) {
    return y > 216.0 / 24389.0 ? 116.0 * std::cbrt(y) - 16.0 : y * 24389.0 / 27.0;
}
double luminance_of(double lightness) {
    return lightness > 8.0 ? std::pow((lightness + 16.0) / 116.0, 3.0) : lightness * 27.0 / 24389.0;
}

// CIELAB C* of a colour in linear B, G, R.
double chroma_of(double b, double g, double r) {
    const auto f = [](double t) {
        return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
    };
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    return std::hypot(500.0 * (f(x) - f(y)), 200.0 * (f(y) - f(z)));
}

// The linear luminance of the brightest even, near-neutral patch in `zone`
// clear of the rectangles in `left_out`; 0 when there is none. The zone is
// read in cells, each sampled on a grid; a cell that any left-out rectangle
// reaches, or whose light varies (texture, an edge), is no patch.
double room_white(const cv::Mat& room, const cv::Rect& zone, int cell,
                  const std::vector<cv::Rect>& left_out) {
    const std::array<float, 256>& linear = linear_of_level();
    const int stride = std::max(
        1, static_cast<int>(std::sqrt(static_cast<double>(zone.area()) / kWhiteSampleBudget)));
    const int step = std::max(cell, 4 * stride);
    double white = 0.0;
    for (int cy = zone.y; cy + step <= zone.y + zone.height; cy += step) {
        for (int cx = zone.x; cx + step <= zone.x + zone.width; cx += step) {
            const cv::Rect area(cx, cy, step, step);
            if (std::any_of(left_out.begin(), left_out.end(),
                            [&area](const cv::Rect& out) { return !(out & area).empty(); })) {
                continue;
            }
            double b = 0.0, g = 0.0, r = 0.0, sum = 0.0, squares = 0.0;
            int count = 0;
            for (int y = cy + stride / 2; y < cy + step; y += stride) {
                const unsigned char* pixel = room.ptr<unsigned char>(y);
                for (int x = cx + stride / 2; x < cx + step; x += stride) {
                    const unsigned char* bgr = pixel + 3 * x;
                    const double pb = linear[bgr[0]], pg = linear[bgr[1]], pr = linear[bgr[2]];
                    const double level = luminance(pb, pg, pr);
                    b += pb;
                    g += pg;
                    r += pr;
                    sum += level;
                    squares += level * level;
                    ++count;
                }
            }
            if (count == 0) continue;
            const double mean = sum / count;
            if (mean <= white) continue;
            const double spread = std::sqrt(std::max(0.0, squares / count - mean * mean));
            if (spread > kEvenSpread * mean) continue;
            if (chroma_of(b / count, g / count, r / count) > kNeutralChroma) continue;
            white = mean;
        }
    }
    return white;
}

}  // namespace

Softness measure_softness(const cv::Mat& picture, const std::vector<cv::Rect>& parts,
                          const cv::Mat& keep) {
    SoftnessSamples samples;
    for (const cv::Rect& part : parts) sample_softness(picture, part, keep, samples);
    return softness_of(samples);
}

cv::Rect paste_reach(const cv::Rect& frame) { return grown(frame, reach_of(frame)); }

RoomLook measure_room(const cv::Mat& room, const cv::Rect& frame,
                      const std::vector<cv::Rect>& keep_out, bool shaped) {
    RoomLook look;
    look.picture = room.size();
    const int short_side = std::max(1, std::min(frame.width, frame.height));
    look.short_side = short_side;
    look.scale = short_side;
    look.centre =
        cv::Point2d(frame.x + (frame.width - 1) / 2.0, frame.y + (frame.height - 1) / 2.0);
    const cv::Rect picture(0, 0, room.cols, room.rows);
    const int margin =
        std::max(static_cast<int>(std::lround(kRingMarginShare * short_side)), reach_of(frame));
    const int width = std::max(4, static_cast<int>(std::lround(kRingWidthShare * short_side)));
    const cv::Rect inner = grown(frame, margin);
    const cv::Rect outer = grown(frame, margin + width) & picture;
    if (outer.empty()) return look;

    // What the ring leaves out: the moulding and paste of every frame.
    std::vector<cv::Rect> left_out = {inner & outer};
    for (const cv::Rect& other : keep_out) {
        const cv::Rect out = grown(other, reach_of(other)) & outer;
        if (!out.empty()) left_out.push_back(out);
    }
    const auto kept = [&left_out](cv::Point p) {
        return std::none_of(left_out.begin(), left_out.end(),
                            [p](const cv::Rect& out) { return out.contains(p); });
    };
    const std::size_t ring_pixels =
        static_cast<std::size_t>(outer.area() - left_out.front().area());
    if (ring_pixels == 0) return look;

    // The ring's softness: strips just outside the paste, moulding included.
    const int near =
        shaped ? reach_of(frame)
               : static_cast<int>(std::ceil(0.006 * std::max(frame.width, frame.height))) + 3;
    const int band = margin + width - near;
    const cv::Rect zone = grown(frame, margin + width);
    const std::array<cv::Rect, 4> strips = {
        cv::Rect(zone.x, zone.y, zone.width, band),
        cv::Rect(zone.x, frame.y + frame.height + near, zone.width, band),
        cv::Rect(zone.x, frame.y - near, band, frame.height + 2 * near),
        cv::Rect(frame.x + frame.width + near, frame.y - near, band, frame.height + 2 * near)};
    // Each tile is read where it is clear of the frame's paste and of the
    // other frames.
    SoftnessSamples samples;
    cv::Mat clear;
    for (const cv::Rect& strip : strips) {
        for (const cv::Rect& tile : tiles_of(strip & outer, 3)) {
            clear.create(tile.size(), CV_8U);
            clear.setTo(cv::Scalar(255));
            const auto leave_out = [&](const cv::Rect& out) {
                const cv::Rect part = out & tile;
                if (!part.empty()) clear(part - tile.tl()).setTo(cv::Scalar(0));
            };
            leave_out(grown(frame, near));
            for (std::size_t k = 1; k < left_out.size(); ++k) leave_out(left_out[k]);
            sample_softness(room(tile), cv::Rect(0, 0, tile.width, tile.height), clear, samples);
        }
    }
    look.softness = softness_of(samples);

    // The wall's light, sector by sector around the frame, read in linear light.
    const std::array<float, 256>& linear = linear_of_level();
    const int stride = std::max(
        1, static_cast<int>(std::sqrt(static_cast<double>(ring_pixels) / kRingSampleBudget)));
    const double half_w = frame.width / 2.0 + margin;
    const double half_h = frame.height / 2.0 + margin;
    std::array<Sector, kSectors> sectors;
    for (Sector& sector : sectors) {
        sector.levels.reserve(2 * kRingSampleBudget / kSectors);
        for (auto& channel : sector.channels) channel.reserve(2 * kRingSampleBudget / kSectors);
    }
    const cv::Rect hole = left_out.front();
    for (int y = 0; y < outer.height; y += stride) {
        const unsigned char* pixel = room.ptr<unsigned char>(outer.y + y) + 3 * outer.x;
        const int py = outer.y + y;
        const bool across_hole = py >= hole.y && py < hole.y + hole.height;
        for (int x = 0; x < outer.width; x += stride) {
            const int px = outer.x + x;
            // Rows across the frame are read only beside it.
            if (across_hole && px >= hole.x && px < hole.x + hole.width) {
                x += (hole.x + hole.width - 1 - px) / stride * stride;
                continue;
            }
            if (!kept(cv::Point(px, py))) continue;
            const double angle =
                std::atan2((py - look.centre.y) / half_h, (px - look.centre.x) / half_w);
            const int index = std::clamp(static_cast<int>((angle + CV_PI) / (2 * CV_PI) * kSectors),
                                         0, kSectors - 1);
            Sector& sector = sectors[static_cast<std::size_t>(index)];
            const unsigned char* bgr = pixel + 3 * x;
            const float b = linear[bgr[0]], g = linear[bgr[1]], r = linear[bgr[2]];
            sector.levels.push_back(static_cast<float>(luminance(b, g, r)));
            sector.channels[0].push_back(b);
            sector.channels[1].push_back(g);
            sector.channels[2].push_back(r);
            sector.sum_x += px;
            sector.sum_y += py;
        }
    }

    std::vector<std::array<double, 3>> points;
    std::array<std::vector<float>, 3> chroma;
    double brightest = 0.0;
    for (Sector& sector : sectors) {
        if (sector.levels.size() < kLeastSectorPixels) continue;
        const double n = static_cast<double>(sector.levels.size());
        const double level = median(sector.levels);
        points.push_back({(sector.sum_x / n - look.centre.x) / look.scale,
                          (sector.sum_y / n - look.centre.y) / look.scale, level});
        brightest = std::max(brightest, level);
        std::array<double, 3> channel{};
        for (std::size_t c = 0; c < 3; ++c) channel[c] = median(sector.channels[c]);
        const double own = luminance(channel[0], channel[1], channel[2]);
        if (own > 1e-4) {
            for (std::size_t c = 0; c < 3; ++c)
                chroma[c].push_back(static_cast<float>(channel[c] / own));
        }
    }
    if (points.empty() || brightest <= 1e-4) return look;

    look.level = 0.0;
    for (const auto& point : points) look.level += point[2];
    look.level /= static_cast<double>(points.size());
    // A plane needs sectors on more than one side of the frame.
    if (points.size() >= 4) {
        double a = 0.0, b = 0.0, c = 0.0;
        if (fit_plane(points, a, b, c)) {
            look.level = a;
            look.slope_x = b;
            look.slope_y = c;
        }
    }
    // A white print at the brightest of the ring, as the eye adapts to the
    // wall.
    look.reference_white =
        std::pow(brightest, kAdaptation) * std::pow(kWallReflectance, 1.0 - kAdaptation);
    const double adapted = brightest / look.reference_white;
    look.least_gain = kLeastGain;
    // When the room shows its own white, a white print in the middle of the
    // frame is as bright as that, and the wall's light varies round it: a
    // dark wall is dark paint, not dim light.
    const int reach = static_cast<int>(std::lround(kWhiteReachShare * short_side));
    const cv::Rect near_frame = grown(frame, margin + width + reach) & picture;
    std::vector<cv::Rect> pasted = {inner};
    for (const cv::Rect& other : keep_out) pasted.push_back(grown(other, reach_of(other)));
    const double white =
        room_white(room, near_frame, std::max(4, short_side / kWhiteCellsAcross), pasted);
    if (white > 0.0) {
        const double highest = std::max(white, luminance_of(lightness_of(white) + kWhiteHeadroom));
        const double print_white = std::min(kMostGain, std::clamp(adapted, white, highest));
        look.reference_white = std::max(look.level, 0.25 * brightest) / print_white;
        look.least_gain = std::min(kLeastGain, kLeastShare * print_white);
    }

    if (!chroma[0].empty()) {
        // How far each channel strays from grey, scaled down as a whole when
        // strong so the cast keeps its hue.
        cv::Vec3d cast;
        for (int c = 0; c < 3; ++c) cast[c] = median(chroma[static_cast<std::size_t>(c)]) - 1.0;
        const double strongest =
            std::max({std::abs(cast[0]), std::abs(cast[1]), std::abs(cast[2])});
        if (strongest > kStrongestCast) cast *= kStrongestCast / strongest;
        const cv::Vec3d gain = cv::Vec3d::all(1.0) + kCastShare * cast;
        const double own = luminance(gain[0], gain[1], gain[2]);
        look.cast_gain = gain / own;
    }
    look.lit = true;
    return look;
}

namespace {

// Sides of a paste cut by the picture's border: the frame goes on beyond
// them, so they have no edge and no shadow.
struct OpenSides {
    bool left = false, top = false, right = false, bottom = false;
};

OpenSides open_sides(const RoomLook& look, cv::Size layer, cv::Point origin) {
    if (look.picture.empty()) return {};
    return {.left = origin.x <= 0,
            .top = origin.y <= 0,
            .right = origin.x + layer.width >= look.picture.width,
            .bottom = origin.y + layer.height >= look.picture.height};
}

// The soft shadow along the paste's inner edge. The moulding on the side of
// the light shades the artwork behind it: edges whose outward normal points
// at the light take it fully, every edge a share of it.
class EdgeShadow {
public:
    explicit EdgeShadow(const RoomLook& look)
        : reach_(static_cast<float>(2.0 * std::max(1.0, kShadowWidthShare * look.short_side))) {
        const double slope = std::hypot(look.slope_x, look.slope_y);
        const double clarity = look.lit && look.level > 1e-4
                                   ? std::clamp(slope / look.level / kClearSlope, 0.0, 1.0)
                                   : 0.0;
        if (slope > 0.0) {
            towards_light_ = cv::Point2f(static_cast<float>(look.slope_x / slope),
                                         static_cast<float>(look.slope_y / slope));
        }
        directed_ = static_cast<float>((1.0 - kShadowAmbient) * clarity);
    }

    // How far in from the edge it reaches, in pixels.
    float reach() const { return reach_; }
    // How much an edge with this outward normal faces the light, 0 to 1.
    float facing(cv::Point2f outward) const { return std::max(0.0f, outward.dot(towards_light_)); }
    // The factor at `depth` pixels in from an edge facing the light by `facing`.
    float shade(float depth, float facing) const {
        const float fade = 1.0f - depth / reach_;
        return 1.0f - static_cast<float>(kShadowStrength) *
                          (static_cast<float>(kShadowAmbient) + directed_ * facing) * fade * fade;
    }

private:
    float reach_;
    cv::Point2f towards_light_;
    float directed_ = 0.0f;
};

// A shape's edge, known from the distance to it on a grid of cells a
// quarter of the shadow's reach wide (single pixels for a narrow shadow):
// how deep each cell's centre lies and how much the edge nearest to it faces
// the light. Pixels are read between cell centres.
class ShapeEdges {
public:
    ShapeEdges(const cv::Mat& mask, const EdgeShadow& shadow, const OpenSides& open,
               RoomLightBuffers& buffers)
        : coarse_(std::max(1, static_cast<int>(shadow.reach() / kShadowReachInSteps))),
          cells_((mask.cols + coarse_ - 1) / coarse_, (mask.rows + coarse_ - 1) / coarse_),
          depth_(buffers.depth),
          facing_(buffers.facing) {
        cv::Mat& inside = buffers.inside;
        inside.create(cells_.height + 2, cells_.width + 2, CV_8U);
        inside.setTo(cv::Scalar(0));
        cv::Mat centre = inside(cv::Rect(1, 1, cells_.width, cells_.height));
        if (coarse_ == 1) {
            cv::compare(mask, 128, centre, cv::CMP_GE);
        } else {
            // A cell is inside where its middle pixel is.
            for (int y = 0; y < cells_.height; ++y) {
                const unsigned char* source =
                    mask.ptr<unsigned char>(std::min(y * coarse_ + coarse_ / 2, mask.rows - 1));
                unsigned char* cell = centre.ptr<unsigned char>(y);
                for (int x = 0; x < cells_.width; ++x) {
                    cell[x] =
                        source[std::min(x * coarse_ + coarse_ / 2, mask.cols - 1)] >= 128 ? 255 : 0;
                }
            }
        }
        if (open.left) inside.col(0).setTo(cv::Scalar(255));
        if (open.right) inside.col(inside.cols - 1).setTo(cv::Scalar(255));
        if (open.top) inside.row(0).setTo(cv::Scalar(255));
        if (open.bottom) inside.row(inside.rows - 1).setTo(cv::Scalar(255));
        cv::Mat distance;
        cv::distanceTransform(inside, distance, cv::DIST_L2, cv::DIST_MASK_5);
        depth_.create(cells_, CV_32F);
        facing_.create(cells_, CV_32F);
        for (int y = 0; y < cells_.height; ++y) {
            const float* above = distance.ptr<float>(y);
            const float* row = distance.ptr<float>(y + 1);
            const float* below = distance.ptr<float>(y + 2);
            float* depth = depth_.ptr<float>(y);
            float* facing = facing_.ptr<float>(y);
            for (int x = 0; x < cells_.width; ++x) {
                // A cell's centre lies half a cell inside the edge it is measured from.
                depth[x] = std::max(0.0f, (row[x + 1] - 0.5f) * static_cast<float>(coarse_));
                cv::Point2f outward(row[x] - row[x + 2], above[x + 1] - below[x + 1]);
                const float length = std::hypot(outward.x, outward.y);
                facing[x] = length > 0.0f ? shadow.facing(outward / length) : 0.0f;
            }
        }
        // No pixel of a cell lies more than a cell nearer the edge than its centre.
        clear_depth_ = shadow.reach() + static_cast<float>(coarse_);
    }

    // One row of pixels as seen by the grid.
    class Row {
    public:
        Row(const ShapeEdges& edges, int y) : edges_(edges) {
            const int coarse = edges.coarse_;
            const cv::Size cells = edges.cells_;
            const int cy = std::min(y / coarse, cells.height - 1);
            depth_ = edges.depth_.ptr<float>(cy);
            facing_ = edges.facing_.ptr<float>(cy);
            const double sy = std::clamp((y + 0.5) / coarse - 0.5, 0.0, cells.height - 1.0);
            const int y0 = static_cast<int>(sy);
            fy_ = static_cast<float>(sy - y0);
            above_ = edges.depth_.ptr<float>(y0);
            below_ = edges.depth_.ptr<float>(std::min(y0 + 1, cells.height - 1));
        }
        // The end of the run of cells from x on whose pixels all lie deeper
        // than the shadow reaches; x itself when its cell is near the edge.
        int clear_until(int x, int end) const {
            const int coarse = edges_.coarse_;
            while (x < end && depth_[x / coarse] >= edges_.clear_depth_)
                x = (x / coarse + 1) * coarse;
            return std::min(x, end);
        }
        // The end of x's cell.
        int cell_end(int x, int end) const {
            return std::min(end, (x / edges_.coarse_ + 1) * edges_.coarse_);
        }
        float depth(int x) const {
            const int coarse = edges_.coarse_;
            const double sx = std::clamp((x + 0.5) / coarse - 0.5, 0.0, edges_.cells_.width - 1.0);
            const int x0 = static_cast<int>(sx);
            const int x1 = std::min(x0 + 1, edges_.cells_.width - 1);
            const float fx = static_cast<float>(sx - x0);
            return (1 - fy_) * ((1 - fx) * above_[x0] + fx * above_[x1]) +
                   fy_ * ((1 - fx) * below_[x0] + fx * below_[x1]);
        }
        float facing(int x) const { return facing_[x / edges_.coarse_]; }

    private:
        const ShapeEdges& edges_;
        const float* depth_;
        const float* facing_;
        const float* above_;
        const float* below_;
        float fy_ = 0.0f;
    };

private:
    int coarse_;
    cv::Size cells_;
    cv::Mat& depth_;
    cv::Mat& facing_;
    float clear_depth_ = 0.0f;
};

// The room's light and cast over the layer: the light a plane, gain = base +
// step_x * x + step_y * y, applied in linear light through level tables, one
// per step of the gain, drawn up when first needed.
class Relighter {
public:
    Relighter(const RoomLook& look, cv::Point origin, std::vector<unsigned char>& tables)
        : least_(look.lit ? static_cast<float>(look.least_gain) : 1.0f),
          most_(look.lit ? static_cast<float>(kMostGain) : 1.0f),
          cast_{static_cast<float>(look.cast_gain[0]), static_cast<float>(look.cast_gain[1]),
                static_cast<float>(look.cast_gain[2])},
          tables_(tables),
          drawn_(static_cast<std::size_t>(kLastStep) + 1, 0) {
        if (look.lit) {
            const double white = look.reference_white;
            step_x_ = look.slope_x / look.scale / white;
            step_y_ = look.slope_y / look.scale / white;
            base_ = (look.level + look.slope_x * (origin.x - look.centre.x) / look.scale +
                     look.slope_y * (origin.y - look.centre.y) / look.scale) /
                    white;
        }
        tables_.resize(drawn_.size() * 768);
    }

    // Relights pixels [from, to) of row y, which take no shadow: where the
    // gain keeps its step along the row, the pixels share one table.
    void run(unsigned char* row, int y, int from, int to) {
        const double row_gain = base_ + step_y_ * y;
        for (int x = from; x < to;) {
            const int step = step_of(static_cast<float>(row_gain + step_x_ * x));
            int stop = to;
            if (std::abs(step_x_) >= 1e-12) {
                const double bound =
                    ((step + (step_x_ > 0 ? 0.5 : -0.5)) / kFactorSteps - row_gain) / step_x_;
                const double next = std::ceil(bound);
                if (next < to) stop = std::max(x + 1, static_cast<int>(next));
            }
            const unsigned char* table = table_at(step);
            for (unsigned char* pixel = row + 3 * x; x < stop; ++x, pixel += 3)
                relight(pixel, table);
        }
    }

    // Relights pixel x of row y, its gain times `shade`.
    void pixel(unsigned char* row, int x, int y, float shade) {
        const float gain = static_cast<float>(base_ + step_y_ * y + step_x_ * x);
        relight(row + 3 * x, table_at(step_of(gain * shade)));
    }

private:
    static constexpr double kFactorSteps = 1024.0;  // finer than a level at the top of the scale
    static constexpr int kLastStep = static_cast<int>(kMostGain * kFactorSteps) + 1;

    int step_of(float factor) const {
        return std::clamp(static_cast<int>(std::clamp(factor, least_, most_) * kFactorSteps + 0.5),
                          0, kLastStep);
    }
    const unsigned char* table_at(int step) {
        unsigned char* table = tables_.data() + static_cast<std::size_t>(step) * 768;
        if (drawn_[static_cast<std::size_t>(step)] == 0) {
            const std::array<float, 256>& linear = linear_of_level();
            const std::vector<unsigned char>& encoded = level_of_linear();
            const float f = static_cast<float>(step / kFactorSteps);
            for (int c = 0; c < 3; ++c) {
                for (int level = 0; level < 256; ++level) {
                    table[c * 256 + level] =
                        encode(linear[static_cast<std::size_t>(level)] * f * cast_[c], encoded);
                }
            }
            drawn_[static_cast<std::size_t>(step)] = 1;
        }
        return table;
    }
    static void relight(unsigned char* pixel, const unsigned char* table) {
        pixel[0] = table[pixel[0]];
        pixel[1] = table[256 + pixel[1]];
        pixel[2] = table[512 + pixel[2]];
    }

    double base_ = 1.0;
    double step_x_ = 0.0;
    double step_y_ = 0.0;
    float least_;
    float most_;
    float cast_[3];
    std::vector<unsigned char>& tables_;
    std::vector<unsigned char> drawn_;
};

void relight_shape(cv::Mat& layer, const cv::Mat& mask, const EdgeShadow& shadow,
                   const ShapeEdges& edges, Relighter& relighter) {
    for (int y = 0; y < layer.rows; ++y) {
        unsigned char* row = layer.ptr<unsigned char>(y);
        const unsigned char* shown = mask.ptr<unsigned char>(y);
        const ShapeEdges::Row cells(edges, y);
        for (int x = 0; x < layer.cols;) {
            // A run of cells deep inside, then the pixels of one cell near the edge.
            const int clear = cells.clear_until(x, layer.cols);
            if (clear > x) {
                relighter.run(row, y, x, clear);
                x = clear;
                continue;
            }
            for (const int end = cells.cell_end(x, layer.cols); x < end; ++x) {
                if (shown[x] == 0) continue;  // outside the shape, never seen
                const float depth = cells.depth(x);
                relighter.pixel(
                    row, x, y,
                    depth < shadow.reach() ? shadow.shade(depth, cells.facing(x)) : 1.0f);
            }
        }
    }
}

// A rectangle: the nearest side decides.
void relight_rectangle(cv::Mat& layer, const EdgeShadow& shadow, const OpenSides& open,
                       Relighter& relighter) {
    constexpr float kFar = 1e9f;
    const float reach = shadow.reach();
    const int reach_pixels = static_cast<int>(std::ceil(reach));
    for (int y = 0; y < layer.rows; ++y) {
        unsigned char* row = layer.ptr<unsigned char>(y);
        const float top = open.top ? kFar : static_cast<float>(y) + 0.5f;
        const float bottom = open.bottom ? kFar : static_cast<float>(layer.rows - y) - 0.5f;
        const auto shaded = [&](int x) {
            const float left = open.left ? kFar : static_cast<float>(x) + 0.5f;
            const float right = open.right ? kFar : static_cast<float>(layer.cols - x) - 0.5f;
            const float nearest = std::min(std::min(left, right), std::min(top, bottom));
            float shade = 1.0f;
            if (nearest < reach) {
                const cv::Point2f outward = nearest == left    ? cv::Point2f(-1, 0)
                                            : nearest == right ? cv::Point2f(1, 0)
                                            : nearest == top   ? cv::Point2f(0, -1)
                                                               : cv::Point2f(0, 1);
                shade = shadow.shade(nearest, shadow.facing(outward));
            }
            relighter.pixel(row, x, y, shade);
        };
        // Rows near the top or bottom are shaded all along; others only near the sides.
        int clear_from = layer.cols, clear_to = layer.cols;
        if (std::min(top, bottom) >= reach) {
            clear_from = open.left ? 0 : std::min(reach_pixels, layer.cols);
            clear_to = open.right ? layer.cols : std::max(clear_from, layer.cols - reach_pixels);
        }
        for (int x = 0; x < clear_from; ++x) shaded(x);
        relighter.run(row, y, clear_from, clear_to);
        for (int x = clear_to; x < layer.cols; ++x) shaded(x);
    }
}

// The room's grain, on the light alone as the room's JPEG mostly keeps it:
// each row reads a pool of normal noise from a place of its own, which costs
// a fraction of drawing every pixel's. Levels are whole numbers, so the noise
// is rounded once in the pool rather than at every pixel.
void add_grain(cv::Mat& layer, double sigma, std::uint64_t seed, RoomLightBuffers& buffers) {
    constexpr int kPool = 1 << 18;
    std::vector<float>& noise = buffers.grain;
    noise.resize(static_cast<std::size_t>(kPool) + static_cast<std::size_t>(layer.cols));
    cv::RNG random(seed);
    cv::Mat noise_view(1, static_cast<int>(noise.size()), CV_32F, noise.data());
    random.fill(noise_view, cv::RNG::NORMAL, 0.0, sigma);
    std::vector<short>& pool = buffers.grain_levels;
    pool.resize(noise.size() * 3);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        const short level = static_cast<short>(std::clamp(std::lround(noise[i]), -255L, 255L));
        pool[3 * i] = pool[3 * i + 1] = pool[3 * i + 2] = level;
    }
    const int width = layer.cols * 3;
    for (int y = 0; y < layer.rows; ++y) {
        unsigned char* pixel = layer.ptr<unsigned char>(y);
        const short* g = pool.data() + 3 * static_cast<std::size_t>(random.uniform(0, kPool));
        for (int i = 0; i < width; ++i)
            pixel[i] = static_cast<unsigned char>(std::clamp(pixel[i] + g[i], 0, 255));
    }
}

}  // namespace

void apply_room_look(const RoomLook& look, cv::Mat& layer, const cv::Mat& mask, cv::Point origin,
                     std::uint64_t seed, RoomLightBuffers& buffers) {
    CV_Assert(layer.type() == CV_8UC3);
    CV_Assert(mask.empty() || (mask.type() == CV_8U && mask.size() == layer.size()));
    const Softness own =
        measure_softness(layer, tiles_of(cv::Rect(0, 0, layer.cols, layer.rows), 8), mask);

    const EdgeShadow shadow(look);
    const OpenSides open = open_sides(look, layer.size(), origin);
    Relighter relighter(look, origin, buffers.tables);
    if (mask.empty()) {
        relight_rectangle(layer, shadow, open, relighter);
    } else {
        relight_shape(layer, mask, shadow, ShapeEdges(mask, shadow, open, buffers), relighter);
    }

    // The room's softness, where the artwork is crisper than the room.
    if (look.softness.has_blur()) {
        const double crisp = own.has_blur() ? own.blur_sigma : 0.0;
        const double spread2 = look.softness.blur_sigma * look.softness.blur_sigma - crisp * crisp;
        if (spread2 > 0.09) {
            const double spread = std::sqrt(spread2);
            cv::GaussianBlur(layer, layer, cv::Size(0, 0), spread, spread, cv::BORDER_REPLICATE);
        }
    }
    // Then its grain, as much as the room has beyond the artwork's own.
    const double grain2 =
        look.softness.noise_sigma * look.softness.noise_sigma - own.noise_sigma * own.noise_sigma;
    if (grain2 > 0.04) add_grain(layer, std::sqrt(grain2), seed, buffers);
}

}  // namespace ostrelle
