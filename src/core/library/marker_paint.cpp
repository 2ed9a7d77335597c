#include "core/library/marker_paint.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <optional>

namespace ostrelle {

namespace {

// Rows converted at a time, so a large photograph never needs a float copy of itself.
constexpr int kStripRows = 256;
// The edge band reaches this many times the tolerance, and this many pixels
// past certain paint: enough for a soft brush or JPEG ringing, too little to
// creep along a pinkish wall.
constexpr double kEdgeBandFactor = 2.0;
constexpr int kEdgeBandReach = 3;
// Areas of certain paint smaller than this are specks (JPEG noise, a
// pinkish spot of the photograph) unless they touch a larger area's edge.
constexpr int kSpeckPixels = 12;
// Certain paint is found this many rows at a time, each strip read with this
// many rows on either side: the closing reaches 2 rows, and a speck, being
// smaller than kSpeckPixels, fewer than kSpeckPixels rows; a part that
// reaches further is no speck either way.
constexpr int kPaintStripRows = 512;
constexpr int kPaintStripContext = kSpeckPixels + 4;
// The wall around an area is sampled from 3 to this many pixels past its edge.
constexpr int kWallRing = 6;
// A wall whose luma differs this much from the marker colour's shows the edge by luma.
constexpr double kLeastLightnessStep = 20.0;
// Distances kept in bytes count quarters: up to 63.75, twice any sensible tolerance.
constexpr double kDistanceScale = 4.0;
// A region larger than any frame, or with no clear edge, is looked at again
// with this tolerance: where exact paint lies after JPEG, short of any wall
// a person would call pink.
constexpr double kTightTolerance = 4.0;
// Paint ends at an edge: the wall just outside lies at least this many times,
// and this much, farther from the marker colour than the paint inside.
constexpr double kEdgeContrast = 2.0;
constexpr double kLeastEdgeStep = 3.0;
// Paint is even: the middle 80 % of its distances to the marker colour span
// at most this much, a lit wall with a frame on it more.
constexpr double kEvenSpread = 4.0;
// Larger than any frame: a bounding box over this share of the picture.
constexpr double kLargestFrameShare = 0.25;
// A wall refused as paint is named when this many of its pixels are left.
constexpr int kNamedWallPixels = 64;
// Paint laid at this share of its strength or more lets a textured wall's
// lines show through it; its pixels lie between that share of the marker
// colour and that plus the rest of white, give or take JPEG's few levels.
constexpr double kLeastOpacity = 0.75;
constexpr double kOpacitySlack = 8.0;
// Pieces of such paint parted by lines are one area when the lines between
// them, inside their joint convex hull, cover at most this share of it, this
// share of their pixels could be paint over the wall, and they lie at most
// half as far from the marker colour as the wall around.
constexpr double kLinesShare = 0.1;
constexpr double kLinesPaint = 0.75;
// Pieces are tried together when their boxes come this share of the smaller
// one's longer side, or this many pixels, close.
constexpr double kLinesReach = 0.05;
constexpr int kLeastLinesReach = 8;
// Fewer pixels together between pieces or in a bite are no line.
constexpr int kLeastLinePixels = 2 * kSpeckPixels;
// The luma of red, green and blue, as JPEG computes it.
constexpr double kLuma[3] = {0.299, 0.587, 0.114};

cv::Vec3f lab_of(double red, double green, double blue) {
    cv::Mat pixel(1, 1, CV_32FC3,
                  cv::Scalar(blue / 255.0, green / 255.0, red / 255.0));  // BGR, 0..1
    cv::cvtColor(pixel, pixel, cv::COLOR_BGR2Lab);
    return pixel.at<cv::Vec3f>(0, 0);
}

cv::Vec3f marker_lab(const PreparationOptions& options) {
    const auto middle = [&](std::size_t c) {
        return (options.lower_bound[c] + options.upper_bound[c]) / 2.0;
    };
    return lab_of(middle(0), middle(1), middle(2));
}

cv::Mat exact_paint(const cv::Mat& bgr, const PreparationOptions& options) {
    const Rgb& low = options.lower_bound;
    const Rgb& high = options.upper_bound;
    cv::Mat mask;
    cv::inRange(bgr, cv::Scalar(low[2], low[1], low[0]), cv::Scalar(high[2], high[1], high[0]),
                mask);
    return mask;
}

// Keeps the 8-connected parts of the mask with at least `least` pixels.
cv::Mat without_specks(const cv::Mat& mask, int least) {
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    std::vector<unsigned char> keep(static_cast<std::size_t>(count), 0);
    for (int i = 1; i < count; ++i) keep[i] = stats.at<int>(i, cv::CC_STAT_AREA) >= least ? 255 : 0;
    cv::Mat kept(mask.size(), CV_8U);
    for (int y = 0; y < mask.rows; ++y) {
        const int* label = labels.ptr<int>(y);
        unsigned char* out = kept.ptr<unsigned char>(y);
        for (int x = 0; x < mask.cols; ++x) out[x] = keep[static_cast<std::size_t>(label[x])];
    }
    return kept;
}

// Closed with a 3 x 3 square. Padded, so that a closing never reaches out to the border.
cv::Mat closed(const cv::Mat& mask) {
    cv::Mat padded;
    cv::copyMakeBorder(mask, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::morphologyEx(padded, padded, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    return padded(cv::Rect(1, 1, mask.cols, mask.rows)).clone();
}

double median_of(std::vector<float>& values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The CIELAB distance of each pixel to the marker colour, and the difference
// of their luma, which JPEG keeps at full resolution (chroma it halves), as
// `type` (CV_32F, or CV_8U with the distance in kDistanceScale units and
// both cut at 255, so a large photograph's maps stay small).
void distances_to_marker(const cv::Mat& bgr, const PreparationOptions& options, int type,
                         cv::Mat& distance, cv::Mat& lightness) {
    const cv::Vec3f marker = marker_lab(options);
    const float marker_luma =
        static_cast<float>(kLuma[0] * (options.lower_bound[0] + options.upper_bound[0]) / 2.0 +
                           kLuma[1] * (options.lower_bound[1] + options.upper_bound[1]) / 2.0 +
                           kLuma[2] * (options.lower_bound[2] + options.upper_bound[2]) / 2.0);
    distance.create(bgr.size(), type);
    lightness.create(bgr.size(), type);
    const bool bytes = type == CV_8U;
    cv::Mat strip;
    for (int top = 0; top < bgr.rows; top += kStripRows) {
        const cv::Rect rows(0, top, bgr.cols, std::min(kStripRows, bgr.rows - top));
        bgr(rows).convertTo(strip, CV_32FC3, 1.0 / 255.0);
        cv::cvtColor(strip, strip, cv::COLOR_BGR2Lab);
        for (int y = 0; y < strip.rows; ++y) {
            const cv::Vec3f* lab = strip.ptr<cv::Vec3f>(y);
            const cv::Vec3b* pixel = bgr.ptr<cv::Vec3b>(top + y);
            for (int x = 0; x < strip.cols; ++x) {
                const cv::Vec3f d = lab[x] - marker;
                const float far = std::sqrt(d.dot(d));
                const float luma = static_cast<float>(
                    kLuma[0] * pixel[x][2] + kLuma[1] * pixel[x][1] + kLuma[2] * pixel[x][0]);
                const float step = std::abs(luma - marker_luma);
                if (bytes) {
                    distance.ptr<unsigned char>(top + y)[x] =
                        cv::saturate_cast<unsigned char>(far * kDistanceScale);
                    lightness.ptr<unsigned char>(top + y)[x] =
                        cv::saturate_cast<unsigned char>(step);
                } else {
                    distance.ptr<float>(top + y)[x] = far;
                    lightness.ptr<float>(top + y)[x] = step;
                }
            }
        }
    }
}

// The values of `map` in the ring from 3 to kWallRing pixels around the
// painted pixels: the wall just outside an area; without the pixels set in
// `skip` (of the map's size) when it is given.
std::vector<float> ring_values(const cv::Mat& map, const cv::Mat& painted, cv::Rect painted_box,
                               const cv::Mat& skip = cv::Mat()) {
    const int reach = kWallRing + 1;
    const cv::Rect around =
        (painted_box + cv::Size(2 * reach, 2 * reach) - cv::Point(reach, reach)) &
        cv::Rect(0, 0, map.cols, map.rows);
    cv::Mat inner = cv::Mat::zeros(around.size(), CV_8U);
    painted.copyTo(inner(painted_box - around.tl()));
    cv::Mat near_ring, far_ring;
    cv::dilate(inner, near_ring, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    cv::dilate(
        inner, far_ring,
        cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * kWallRing + 1, 2 * kWallRing + 1)));
    std::vector<float> wall;
    for (int y = 0; y < around.height; ++y) {
        const unsigned char* n = near_ring.ptr<unsigned char>(y);
        const unsigned char* f = far_ring.ptr<unsigned char>(y);
        const unsigned char* v = map.ptr<unsigned char>(around.y + y) + around.x;
        const unsigned char* s =
            skip.empty() ? nullptr : skip.ptr<unsigned char>(around.y + y) + around.x;
        for (int x = 0; x < around.width; ++x) {
            if (f[x] != 0 && n[x] == 0 && (s == nullptr || s[x] == 0)) wall.push_back(v[x]);
        }
    }
    return wall;
}

// The median of the values of `map` in the ring around the painted pixels.
double wall_median(const cv::Mat& map, const cv::Mat& painted, cv::Rect painted_box) {
    std::vector<float> wall = ring_values(map, painted, painted_box);
    return wall.empty() ? -1.0 : median_of(wall);
}

// How often each value of a byte map occurs under a mask: its median and
// percentiles without a list of the values, which for a wall the size of
// the photograph would be larger than the photograph.
struct ValueCounts {
    std::array<std::size_t, 256> counts{};
    std::size_t total = 0;

    // The value at `index` in sorted order.
    double at(std::size_t index) const {
        for (std::size_t value = 0; value < counts.size(); ++value) {
            if (index < counts[value]) return static_cast<double>(value);
            index -= counts[value];
        }
        return 255.0;
    }
    // As median_of would give it from the list.
    double median() const { return total == 0 ? 0.0 : at(total / 2); }
    double percentile(double share) const {
        return total == 0 ? 0.0
                          : at(static_cast<std::size_t>(static_cast<double>(total - 1) * share));
    }
};

// The values of `map` where `mask` is set, both of one size.
ValueCounts values_under(const cv::Mat& map, const cv::Mat& mask) {
    ValueCounts values;
    for (int y = 0; y < mask.rows; ++y) {
        const unsigned char* in = mask.ptr<unsigned char>(y);
        const unsigned char* v = map.ptr<unsigned char>(y);
        for (int x = 0; x < mask.cols; ++x) {
            if (in[x] != 0) {
                ++values.counts[v[x]];
                ++values.total;
            }
        }
    }
    return values;
}

// Whether the wall around an area whose paint lies `inside` (kDistanceScale
// units) from the marker colour is clearly farther from it along most of the
// area's edge: paint ends at an edge, a wall merely drifts away. Without any
// wall around it (the area fills the picture) `alone` is the answer.
bool has_clear_edge(const cv::Mat& distance, const cv::Mat& painted, cv::Rect painted_box,
                    double inside, bool alone) {
    const std::vector<float> wall = ring_values(distance, painted, painted_box);
    if (wall.empty()) return alone;
    const double step = std::max(kEdgeContrast * inside, inside + kLeastEdgeStep * kDistanceScale);
    const auto clear =
        std::count_if(wall.begin(), wall.end(), [&](float value) { return value >= step; });
    return 2 * static_cast<std::size_t>(clear) >= wall.size();
}

}  // namespace

cv::Mat over_paint(const cv::Mat& bgr, const PreparationOptions& options) {
    cv::Scalar low, high;
    for (int c = 0; c < 3; ++c) {
        const double marker = (options.lower_bound[2 - c] + options.upper_bound[2 - c]) / 2.0;
        low[c] = kLeastOpacity * marker - kOpacitySlack;
        high[c] = kLeastOpacity * marker + (1.0 - kLeastOpacity) * 255.0 + kOpacitySlack;
    }
    cv::Mat mask;
    cv::inRange(bgr, low, high, mask);
    return mask;
}

namespace {

// How close pieces of paint must come to be tried as one frame: as wide as a
// line across the smaller one could be. (Specks of a noisy wall, each near
// many others, are tried cheaply so.)
int lines_reach(cv::Rect first, cv::Rect second) {
    const int smaller =
        std::min(std::max(first.width, first.height), std::max(second.width, second.height));
    return std::max(kLeastLinesReach, static_cast<int>(kLinesReach * smaller));
}

// Paint laid thinly over a textured wall lets the wall's darker lines show
// through: where a line crosses a frame the paint falls into pieces, where
// one leaves it or runs along its border it bites into it. Pieces whose
// joint convex hull is paint but for a few such lines (`over`, from
// over_paint) are joined across them, and a piece's bites are filled: the
// lines' pixels are added to `region` and marked in `lines`, both covering
// `at` in `distance` and `over`. The wall around must be clearly farther
// from the marker colour than the lines, so a wall, an object or the gap
// between two frames keeps pieces apart. Whether anything was added.
bool join_across_lines(cv::Mat& region, cv::Mat& lines, cv::Rect at, const cv::Mat& distance,
                       const cv::Mat& over) {
    std::vector<std::vector<cv::Point>> pieces;
    cv::findContours(region.clone(), pieces, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    struct Group {
        std::vector<cv::Point> hull;  // of its pieces
        cv::Rect box;
        bool joined = false;  // into another group
    };
    std::vector<Group> groups;
    for (const std::vector<cv::Point>& piece : pieces) {
        const cv::Rect box = cv::boundingRect(piece);
        if (box.area() < kSpeckPixels) continue;
        std::vector<cv::Point> hull;
        cv::convexHull(piece, hull);
        groups.push_back({std::move(hull), box});
    }
    // Largest first: the frame gathers its pieces.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.box.area() > b.box.area(); });
    const cv::Rect whole(0, 0, region.cols, region.rows);

    // Fills the lines inside the hull of `points` and `near`, beyond the
    // hull `before` when one is given, when they are few and paint over the
    // wall; the hull when they are.
    const auto fill_lines = [&](const std::vector<cv::Point>& points,
                                const std::vector<cv::Point>* before,
                                cv::Rect near) -> std::optional<std::vector<cv::Point>> {
        std::vector<cv::Point> hull;
        cv::convexHull(points, hull);
        // What the hull adds to `before` lies within the hull's new corners
        // and their neighbours: a small piece beside a large one costs little.
        std::vector<cv::Point> added_corners = hull;
        if (before != nullptr) {
            added_corners.clear();
            const std::size_t n = hull.size();
            for (std::size_t i = 0; i < n; ++i) {
                if (std::find(before->begin(), before->end(), hull[i]) != before->end()) continue;
                added_corners.push_back(hull[(i + n - 1) % n]);
                added_corners.push_back(hull[i]);
                added_corners.push_back(hull[(i + 1) % n]);
            }
            if (added_corners.empty()) return std::nullopt;
        }
        const cv::Rect box = cv::boundingRect(added_corners) & near & whole;
        const auto filled = [&](const std::vector<cv::Point>& polygon) {
            std::vector<cv::Point> placed = polygon;
            for (cv::Point& p : placed) p -= box.tl();
            cv::Mat mask = cv::Mat::zeros(box.size(), CV_8U);
            cv::fillConvexPoly(mask, placed, cv::Scalar(255), cv::LINE_8, 0);
            return mask;
        };
        cv::Mat inside = filled(hull);
        if (before != nullptr) inside &= ~filled(*before);
        cv::Mat region_here = region(box);
        // Slivers a pixel or two thin, which pixels make along any slanted
        // side, are no lines. (Looked for only where there is any gap.)
        const cv::Mat open = inside & ~region_here;
        cv::Mat gap = cv::Mat::zeros(box.size(), CV_8U);
        const cv::Rect gaps = (cv::boundingRect(open) + cv::Size(2, 2) - cv::Point(1, 1)) &
                              cv::Rect(cv::Point(0, 0), box.size());
        if (!gaps.empty()) {
            cv::Mat thick;
            cv::morphologyEx(open(gaps), thick, cv::MORPH_OPEN,
                             cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
            without_specks(thick, kLeastLinePixels).copyTo(gap(gaps));
        }
        const int gap_pixels = cv::countNonZero(gap);
        // Pieces parted by a crack or two are one; a piece without lines stays as it is.
        if (gap_pixels == 0) return before != nullptr ? std::optional(hull) : std::nullopt;
        if (gap_pixels > kLinesShare * cv::contourArea(hull)) return std::nullopt;
        const cv::Rect in_maps = box + at.tl();
        const cv::Mat paint_over = gap & over(in_maps);
        if (cv::countNonZero(paint_over) < kLinesPaint * gap_pixels) return std::nullopt;
        std::vector<float> wall = ring_values(distance, inside, in_maps, over);
        if (wall.size() < static_cast<std::size_t>(kSpeckPixels) ||
            2.0 * values_under(distance(in_maps), gap).median() > median_of(wall)) {
            return std::nullopt;
        }
        cv::bitwise_or(region_here, paint_over, region_here);
        cv::Mat lines_here = lines(box);
        cv::bitwise_or(lines_here, paint_over, lines_here);
        return hull;
    };

    bool added = false;
    for (bool joined_any = true; joined_any;) {
        joined_any = false;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            Group& first = groups[i];
            if (first.joined) continue;
            // A larger piece gathers a smaller one, never the other way round:
            // each pair is looked at once a round, around the smaller piece.
            for (std::size_t j = i + 1; j < groups.size(); ++j) {
                Group& second = groups[j];
                if (second.joined) continue;
                const int reach = lines_reach(first.box, second.box);
                const cv::Rect near =
                    first.box + cv::Size(2 * reach, 2 * reach) - cv::Point(reach, reach);
                if ((near & second.box).empty()) continue;
                std::vector<cv::Point> both = first.hull;
                both.insert(both.end(), second.hull.begin(), second.hull.end());
                // The lines between them lie near the piece joined: looked
                // for there, a frame of many pieces costs about its size.
                std::optional<std::vector<cv::Point>> hull = fill_lines(
                    both, &first.hull,
                    second.box + cv::Size(2 * reach, 2 * reach) - cv::Point(reach, reach));
                if (!hull) continue;
                first.hull = std::move(*hull);
                first.box |= second.box;
                second.joined = true;
                joined_any = added = true;
            }
        }
    }
    for (const Group& group : groups) {
        if (!group.joined && fill_lines(group.hull, nullptr, whole)) added = true;
    }
    return added;
}

}  // namespace

std::optional<int> pixels_apart(const PaintedArea& first, const PaintedArea& second) {
    const int reach = lines_reach(first.painted_box, second.painted_box);
    const auto grown = [&](cv::Rect box) {
        return box + cv::Size(2 * reach, 2 * reach) - cv::Point(reach, reach);
    };
    // Pixels of either within reach of the other lie in both grown boxes.
    const cv::Rect zone = grown(first.painted_box) & grown(second.painted_box);
    if (zone.empty()) return std::nullopt;
    const auto placed = [&](const PaintedArea& area) {
        cv::Mat mask = cv::Mat::zeros(zone.size(), CV_8U);
        const cv::Rect shared = area.painted_box & zone;
        if (!shared.empty()) {
            area.painted(shared - area.painted_box.tl()).copyTo(mask(shared - zone.tl()));
        }
        return mask;
    };
    const cv::Mat from = placed(first);
    const cv::Mat to = placed(second);
    if (cv::countNonZero(from) == 0 || cv::countNonZero(to) == 0) return std::nullopt;
    cv::Mat away;
    cv::distanceTransform(~from, away, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    double nearest = 0.0;
    cv::minMaxLoc(away, &nearest, nullptr, nullptr, nullptr, to);
    if (nearest > reach) return std::nullopt;
    return std::max(0, static_cast<int>(std::ceil(nearest)) - 1);
}

cv::Mat distance_to_marker(const cv::Mat& bgr, const PreparationOptions& options) {
    cv::Mat distance, lightness;
    distances_to_marker(bgr, options, CV_32F, distance, lightness);
    return distance;
}

std::vector<PaintedArea> find_painted_areas(const cv::Mat& bgr, const PreparationOptions& options,
                                            std::vector<cv::Rect>* refused) {
    const auto scaled = [](double value) { return std::min(value * kDistanceScale, 254.0); };
    // Certain paint, as one solid region per painted area (JPEG leaves
    // pinholes and cracks), specks left out: worked out a strip of rows at a
    // time, each with enough rows around it that its own rows come out as
    // from the whole picture, so a large photograph needs no map of its size
    // but this one.
    cv::Mat certain(bgr.size(), CV_8U);
    for (int top = 0; top < bgr.rows; top += kPaintStripRows) {
        const int bottom = std::min(bgr.rows, top + kPaintStripRows);
        const int from = std::max(0, top - kPaintStripContext);
        const cv::Rect rows(0, from, bgr.cols,
                            std::min(bgr.rows, bottom + kPaintStripContext) - from);
        cv::Mat distance, lightness;
        distances_to_marker(bgr(rows), options, CV_8U, distance, lightness);
        const cv::Mat exact = exact_paint(bgr(rows), options);
        cv::Mat strip = closed((distance <= scaled(options.marker_tolerance)) | exact);
        strip = without_specks(strip, kSpeckPixels) | exact;
        const cv::Rect own(0, top - from, bgr.cols, bottom - top);
        strip(own).copyTo(certain.rowRange(top, bottom));
    }

    // Everything else happens near that paint, on maps cut down to it with
    // room for the growth, the closings and the wall ring.
    std::vector<cv::Point> certain_pixels;
    cv::findNonZero(certain, certain_pixels);
    if (certain_pixels.empty()) return {};
    constexpr int kMargin = kWallRing + kEdgeBandReach + 4;
    const cv::Rect reach = (cv::boundingRect(certain_pixels) + cv::Size(2 * kMargin, 2 * kMargin) -
                            cv::Point(kMargin, kMargin)) &
                           cv::Rect(0, 0, bgr.cols, bgr.rows);
    certain_pixels = {};
    certain = certain(reach).clone();
    // In bytes: distances in kDistanceScale units, luma steps as they are.
    cv::Mat distance, lightness;
    distances_to_marker(bgr(reach), options, CV_8U, distance, lightness);
    const cv::Mat band = (distance <= scaled(kEdgeBandFactor * options.marker_tolerance)) |
                         exact_paint(bgr(reach), options);

    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    // Grown into the edge band, a few pixels at most.
    cv::Mat region = certain.clone();
    for (int step = 0; step < kEdgeBandReach; ++step) {
        cv::Mat grown;
        cv::dilate(region, grown, square);
        region = grown & band;
    }
    region = closed(region);
    const cv::Mat over = over_paint(bgr(reach), options);
    cv::Mat lines = cv::Mat::zeros(region.size(), CV_8U);
    join_across_lines(region, lines, cv::Rect(cv::Point(0, 0), region.size()), distance, over);
    region = closed(region);

    // An area from the outer outline of a region of paint and the paint
    // certain in it, both in `reach`'s coordinates.
    const auto area_of = [&](const std::vector<cv::Point>& outer,
                             const cv::Mat& sure) -> std::optional<PaintedArea> {
        PaintedArea area;
        area.painted_box = cv::boundingRect(outer);
        area.painted = cv::Mat::zeros(area.painted_box.size(), CV_8U);
        cv::drawContours(area.painted, std::vector<std::vector<cv::Point>>{outer}, 0,
                         cv::Scalar(255), cv::FILLED, cv::LINE_8, cv::noArray(), INT_MAX,
                         -area.painted_box.tl());

        // The edge lies where the colour is half paint, half wall, judged
        // against the wall just around the area: by lightness where the two
        // differ in it, which JPEG keeps sharp, else by colour.
        const double wall_lightness = wall_median(lightness, area.painted, area.painted_box);
        cv::Mat edge;
        if (wall_lightness >= kLeastLightnessStep) {
            edge = lightness(area.painted_box) <= wall_lightness / 2.0;
        } else {
            const double wall =
                wall_median(distance, area.painted, area.painted_box) / kDistanceScale;
            const double half_way = std::clamp(wall / 2.0, options.marker_tolerance,
                                               kEdgeBandFactor * options.marker_tolerance);
            edge = distance(area.painted_box) <= scaled(half_way);
        }
        // Only near the area's border is the edge in question: inside it, the
        // lines of a wall under thin paint are paint too.
        cv::Mat interior;
        cv::erode(area.painted, interior,
                  cv::getStructuringElement(
                      cv::MORPH_RECT, cv::Size(2 * kEdgeBandReach + 3, 2 * kEdgeBandReach + 3)),
                  cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
        edge = (edge | sure(area.painted_box) | lines(area.painted_box) | interior) & area.painted;
        edge = closed(edge);
        // Where such a line runs along the border, it parts the edge as it parted the paint.
        cv::Mat edge_lines = cv::Mat::zeros(edge.size(), CV_8U);
        if (join_across_lines(edge, edge_lines, area.painted_box, distance, over)) {
            edge = closed(edge) & area.painted;
        }
        std::vector<std::vector<cv::Point>> found;
        cv::findContours(edge, found, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE,
                         area.painted_box.tl());
        if (found.empty()) return std::nullopt;
        area.outline = *std::max_element(
            found.begin(), found.end(),
            [](const auto& a, const auto& b) { return cv::contourArea(a) < cv::contourArea(b); });
        area.box = cv::boundingRect(area.outline);

        cv::Mat inside = cv::Mat::zeros(area.box.size(), CV_8U);
        cv::drawContours(inside, std::vector<std::vector<cv::Point>>{area.outline}, 0,
                         cv::Scalar(255), cv::FILLED, cv::LINE_8, cv::noArray(), INT_MAX,
                         -area.box.tl());
        inside &= sure(area.box);
        area.typical_distance = values_under(distance(area.box), inside).median() / kDistanceScale;
        return area;
    };

    std::vector<PaintedArea> painted;
    // The paint grown from `part_sure` (in `part_box`) into the edge band, no
    // further than `limit` from the marker colour; what is taken is marked in
    // `taken`, which covers `box`.
    const auto take_grown = [&](const cv::Mat& part_sure, cv::Rect part_box, double limit,
                                cv::Mat& taken, cv::Rect box) {
        cv::Mat sure = cv::Mat::zeros(certain.size(), CV_8U);
        part_sure.copyTo(sure(part_box));
        constexpr int kRoom = kEdgeBandReach + 2;
        const cv::Rect window =
            (part_box + cv::Size(2 * kRoom, 2 * kRoom) - cv::Point(kRoom, kRoom)) &
            cv::Rect(0, 0, certain.cols, certain.rows);
        const cv::Mat near_band = band(window) & (distance(window) <= limit);
        cv::Mat grown = sure(window).clone();
        for (int step = 0; step < kEdgeBandReach; ++step) {
            cv::Mat wider;
            cv::dilate(grown, wider, square);
            grown = wider & near_band;
        }
        grown = closed(grown);
        std::vector<std::vector<cv::Point>> outers;
        cv::findContours(grown, outers, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, window.tl());
        for (const std::vector<cv::Point>& outer : outers) {
            // A speck of the seeds grown is no paint.
            if (cv::countNonZero(sure(cv::boundingRect(outer))) < kSpeckPixels) {
                continue;
            }
            std::optional<PaintedArea> area = area_of(outer, sure);
            if (!area) continue;
            const cv::Rect shared = area->painted_box & box;
            cv::Mat taken_here = taken(shared - box.tl());
            cv::bitwise_or(taken_here, area->painted(shared - area->painted_box.tl()), taken_here);
            painted.push_back(std::move(*area));
        }
    };

    // A region that may be a wall near the marker colour rather than paint:
    // only the exact paint in it that ends at a clear edge is taken, grown
    // no further than half way to the wall around it. The rest is left.
    const auto only_exact_paint = [&](const cv::Mat& filled, cv::Rect box) {
        cv::Mat tight =
            ((distance(box) <= scaled(kTightTolerance)) | exact_paint(bgr(reach)(box), options)) &
            filled;
        // (Specks are left out below, part by part: a map of labels the
        // size of a wall would be four times the size of the wall.)
        tight = closed(tight) & filled;
        std::vector<std::vector<cv::Point>> parts;
        cv::findContours(tight.clone(), parts, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE,
                         box.tl());
        cv::Mat taken = cv::Mat::zeros(box.size(), CV_8U);
        for (const std::vector<cv::Point>& part : parts) {
            const cv::Rect part_box = cv::boundingRect(part);
            cv::Mat part_filled = cv::Mat::zeros(part_box.size(), CV_8U);
            cv::drawContours(part_filled, std::vector<std::vector<cv::Point>>{part}, 0,
                             cv::Scalar(255), cv::FILLED, cv::LINE_8, cv::noArray(), INT_MAX,
                             -part_box.tl());
            const cv::Mat part_sure = part_filled & tight(part_box - box.tl());
            if (cv::countNonZero(part_sure) < kSpeckPixels) continue;
            const double typical = values_under(distance(part_box), part_sure).median();
            if (!has_clear_edge(distance, part_filled, part_box, typical, true)) continue;
            const double wall = wall_median(distance, part_filled, part_box);
            const double limit = wall < 0.0 ? scaled(kTightTolerance) : (typical + wall) / 2.0;

            take_grown(part_sure, part_box, limit, taken, box);
        }
        if (refused == nullptr) return;
        cv::dilate(taken, taken, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7)));
        const cv::Mat left = filled & ~taken;
        if (cv::countNonZero(left) < kNamedWallPixels) return;
        refused->push_back(cv::boundingRect(left) + box.tl() + reach.tl());
    };

    std::vector<std::vector<cv::Point>> regions;
    cv::findContours(region, regions, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    const double picture = static_cast<double>(bgr.cols) * bgr.rows;
    for (const std::vector<cv::Point>& outer : regions) {
        // A region the size of a frame is paint when it ends at a clear
        // edge and, when larger than any frame or filling a corner of the
        // picture, is as even as paint (in a corner, as close to the marker
        // colour, too).
        const cv::Rect box = cv::boundingRect(outer);
        if (box.area() > options.shape_detection_threshold * picture) {
            cv::Mat filled = cv::Mat::zeros(box.size(), CV_8U);
            cv::drawContours(filled, std::vector<std::vector<cv::Point>>{outer}, 0, cv::Scalar(255),
                             cv::FILLED, cv::LINE_8, cv::noArray(), INT_MAX, -box.tl());
            const ValueCounts inside = values_under(distance(box), filled & certain(box));
            const double typical = inside.median();
            const double spread = inside.percentile(0.9) - inside.percentile(0.1);
            const cv::Rect at = box + reach.tl();
            const int borders =
                (at.x == 0) + (at.y == 0) + (at.br().x == bgr.cols) + (at.br().y == bgr.rows);
            const bool larger_than_frames =
                at.area() > kLargestFrameShare * picture || borders >= 2;
            const bool even = spread <= kEvenSpread * kDistanceScale &&
                              (borders < 2 || typical <= scaled(kTightTolerance));
            if (!has_clear_edge(distance, filled, box, typical, false) ||
                (larger_than_frames && !even)) {
                only_exact_paint(filled, box);
                continue;
            }
            // A wall within the edge band's reach: the paint is grown no
            // further than half way to it, so the wall stays out.
            const double wall = wall_median(distance, filled, box);
            if (wall >= 0.0 && wall <= scaled(kEdgeBandFactor * options.marker_tolerance)) {
                const double limit = (typical + wall) / 2.0;
                const cv::Mat sure = filled & certain(box) & (distance(box) <= limit);
                cv::Mat taken = cv::Mat::zeros(box.size(), CV_8U);
                take_grown(sure, box, limit, taken, box);
                continue;
            }
        }
        if (std::optional<PaintedArea> area = area_of(outer, certain)) {
            painted.push_back(std::move(*area));
        }
    }
    // Back to the photograph's coordinates.
    for (PaintedArea& area : painted) {
        area.painted_box += reach.tl();
        area.box += reach.tl();
        for (cv::Point& point : area.outline) point += reach.tl();
    }
    // Largest first; equal areas in the order found.
    std::vector<double> areas(painted.size());
    for (std::size_t i = 0; i < painted.size(); ++i) areas[i] = cv::contourArea(painted[i].outline);
    std::vector<std::size_t> order(painted.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return areas[a] > areas[b]; });
    std::vector<PaintedArea> sorted;
    sorted.reserve(painted.size());
    for (const std::size_t i : order) sorted.push_back(std::move(painted[i]));
    return sorted;
}

}  // namespace ostrelle

namespace ostrelle {

namespace {

// Off-colour paint is looked for on a copy of at most this many pixels a side.
constexpr int kOffColourSide = 400;
// In the marker's hue: its a*, b* within the tolerance of the marker's, its
// lightness up to this far off (a darker or lighter pink).
constexpr double kOffColourLightness = 45.0;

// The pixels in the marker colour's hue that are too far from it to be paint.
cv::Mat off_colour_mask(const cv::Mat& bgr, const PreparationOptions& options) {
    cv::Mat lab;
    bgr.convertTo(lab, CV_32FC3, 1.0 / 255.0);
    cv::cvtColor(lab, lab, cv::COLOR_BGR2Lab);
    const cv::Vec3f marker = marker_lab(options);
    cv::Mat mask = cv::Mat::zeros(bgr.size(), CV_8U);
    for (int y = 0; y < lab.rows; ++y) {
        const cv::Vec3f* row = lab.ptr<cv::Vec3f>(y);
        for (int x = 0; x < lab.cols; ++x) {
            const double da = row[x][1] - marker[1];
            const double db = row[x][2] - marker[2];
            const double dl = std::abs(row[x][0] - marker[0]);
            const double far = std::sqrt(da * da + db * db + dl * dl);
            if (std::sqrt(da * da + db * db) <= options.marker_tolerance &&
                dl <= kOffColourLightness && far > options.marker_tolerance) {
                mask.at<unsigned char>(y, x) = 255;
            }
        }
    }
    return mask;
}

}  // namespace

std::optional<OffColourPaint> find_off_colour_paint(const cv::Mat& bgr,
                                                    const PreparationOptions& options) {
    if (bgr.empty()) return std::nullopt;
    const double scale =
        std::min(1.0, static_cast<double>(kOffColourSide) / std::max(bgr.cols, bgr.rows));
    cv::Mat small;
    cv::resize(bgr, small, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::Mat mask = off_colour_mask(small, options);
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8);
    int best = 0;
    for (int i = 1; i < count; ++i) {
        if (best == 0 || stats.at<int>(i, cv::CC_STAT_AREA) > stats.at<int>(best, cv::CC_STAT_AREA))
            best = i;
    }
    if (best == 0) return std::nullopt;
    const cv::Rect box(stats.at<int>(best, cv::CC_STAT_LEFT), stats.at<int>(best, cv::CC_STAT_TOP),
                       stats.at<int>(best, cv::CC_STAT_WIDTH),
                       stats.at<int>(best, cv::CC_STAT_HEIGHT));
    const double share = static_cast<double>(box.area()) / (small.cols * small.rows);
    if (share <= options.shape_detection_threshold) return std::nullopt;

    // The typical colour: the median of each channel over the area.
    const cv::Mat in_area = labels == best;
    std::array<std::vector<unsigned char>, 3> channels;
    for (int y = box.y; y < box.y + box.height; ++y) {
        for (int x = box.x; x < box.x + box.width; ++x) {
            if (!in_area.at<unsigned char>(y, x)) continue;
            const cv::Vec3b& pixel = small.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) channels[c].push_back(pixel[c]);
        }
    }
    OffColourPaint found;
    for (int c = 0; c < 3; ++c) {
        auto middle = channels[c].begin() + static_cast<long>(channels[c].size() / 2);
        std::nth_element(channels[c].begin(), middle, channels[c].end());
        found.bgr[c] = *middle;
    }
    const cv::Vec3f d = lab_of(found.bgr[2], found.bgr[1], found.bgr[0]) - marker_lab(options);
    found.distance = std::sqrt(d.dot(d));
    // Measured again in the picture's own pixels, around where the copy found it.
    const double back = 1.0 / scale;
    const int margin = static_cast<int>(std::ceil(back)) + 1;
    const cv::Rect near =
        cv::Rect(cvFloor(box.x * back) - margin, cvFloor(box.y * back) - margin,
                 cvCeil(box.width * back) + 2 * margin, cvCeil(box.height * back) + 2 * margin) &
        cv::Rect(0, 0, bgr.cols, bgr.rows);
    const cv::Rect exact = cv::boundingRect(off_colour_mask(bgr(near), options));
    found.box = exact.area() > 0 ? exact + near.tl() : near;
    return found;
}

}  // namespace ostrelle
