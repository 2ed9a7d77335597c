#include "core/compose/shaped_paste.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/library/frame_shape.h"
#include "core/library/whitening.h"

namespace ostrelle {

namespace {

// The bleed of rectangle frames, one percent about the centre.
constexpr double kBleed = 1.01;
// Preparation whitens one pixel past the painted area. A stroke this thick
// along the outline covers that pixel whole (its soft edge reaches a pixel
// further), so small frames, whose one percent is less, show no white either.
constexpr int kLeastBleedStroke = 2;
// How far past the outline the stroke can reach.
constexpr int kLeastBleedReach = 2;
// Preparation whitens the paint's whole soft edge, which may bulge past a
// fitted shape by a share of its size (a lens's bow, a brush) and a pixel.
// Pixels this light so near the shape are that white and get the artwork too.
constexpr double kWhiteBulgeShare = 0.015;
constexpr int kWhiteLevel = 230;

std::vector<cv::Point2d> enlarged(const std::vector<cv::Point2d>& points, cv::Point2d centre,
                                  double scale) {
    std::vector<cv::Point2d> result;
    result.reserve(points.size());
    for (const cv::Point2d& p : points) result.push_back(centre + (p - centre) * scale);
    return result;
}

// The artwork scaled to cover fit_columns x fit_rows and cropped to it about its centre.
cv::Mat cover_fit(const cv::Mat& artwork, int fit_columns, int fit_rows, PasteBuffers& buffers) {
    const Frame box{0, 0, fit_columns, fit_rows};
    const Placement placement = place_artwork(box, artwork.cols, artwork.rows);
    cv::resize(artwork, buffers.fitted, cv::Size(placement.target_width, placement.target_height));
    const int x = (placement.target_width - std::min(placement.target_width, fit_columns)) / 2;
    const int y = (placement.target_height - std::min(placement.target_height, fit_rows)) / 2;
    return buffers.fitted(cv::Rect(x, y, std::min(placement.target_width, fit_columns),
                                   std::min(placement.target_height, fit_rows)));
}

// Pixels with a channel this dark were clearly not whitened.
constexpr int kClearlyNotWhite = 200;
// A dark part of a whitened inside this large, or larger, is an object in
// front of the frame; JPEG's ringing makes smaller ones.
constexpr int kObjectPixels = 24;
// The inside of a frame whose whitened share is less was never whitened (a
// sidecar written by hand): there is nothing to tell an object by.
constexpr double kWhitenedShare = 0.5;
// How far inside a frame's edge an object is looked for: a shape's fitted
// edge may lie a pixel or two off the paint, a rectangle is whitened to its edge.
constexpr int kShapeInset = 2;
constexpr int kRectangleInset = 1;
// The white strips that a rectangle's paste is grown over (compositor.cpp).
constexpr int kLongestWhiteStrip = 2;

// How far past a shape its artwork and the whitened soft edge it covers reach.
int white_reach_of(const Frame& frame) {
    return kLeastBleedReach + 1 +
           static_cast<int>(std::ceil(kWhiteBulgeShare * std::max(frame.w, frame.h)));
}

cv::Mat square(int radius) {
    return cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * radius + 1, 2 * radius + 1));
}

cv::Mat darkest_channel(const cv::Mat& bgr) {
    std::vector<cv::Mat> channels;
    cv::split(bgr, channels);
    cv::Mat darkest = cv::min(channels[0], channels[1]);
    return cv::min(darkest, channels[2]);
}

int darkest_of(const cv::Vec3b& pixel) { return std::min({pixel[0], pixel[1], pixel[2]}); }

// Turns `where` (set where to look) into how much of each pixel is white (255
// all of it), the rest being the dark colour beside it: whitened pixels
// wholly, the soft edge between white and an object or moulding by its share.
// Worked out pixel by pixel, so a large frame needs no further maps.
void to_white_share(const cv::Mat& bgr, cv::Mat& where) {
    const cv::Vec3d full(255.0, 255.0, 255.0);
    const auto touches_white = [&](int x, int y) {
        for (int v = std::max(0, y - 1); v <= std::min(bgr.rows - 1, y + 1); ++v) {
            for (int u = std::max(0, x - 1); u <= std::min(bgr.cols - 1, x + 1); ++u) {
                if (darkest_of(bgr.at<cv::Vec3b>(v, u)) >= kWhiteLevel) return true;
            }
        }
        return false;
    };
    const auto dark_around = [&](int x, int y) -> std::optional<cv::Vec3d> {
        cv::Vec3d sum(0.0, 0.0, 0.0);
        int count = 0;
        for (int v = std::max(0, y - 2); v <= std::min(bgr.rows - 1, y + 2); ++v) {
            for (int u = std::max(0, x - 2); u <= std::min(bgr.cols - 1, x + 2); ++u) {
                const cv::Vec3b& pixel = bgr.at<cv::Vec3b>(v, u);
                if (darkest_of(pixel) >= kClearlyNotWhite) continue;
                sum += cv::Vec3d(pixel);
                ++count;
            }
        }
        if (count == 0) return std::nullopt;
        return sum / count;
    };
    for (int y = 0; y < bgr.rows; ++y) {
        unsigned char* w = where.ptr<unsigned char>(y);
        const cv::Vec3b* b = bgr.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgr.cols; ++x) {
            if (w[x] == 0) continue;
            if (darkest_of(b[x]) >= kWhiteLevel) {
                w[x] = 255;  // whitened: shows the artwork as it is
                continue;
            }
            w[x] = 0;
            if (!touches_white(x, y)) continue;
            const std::optional<cv::Vec3d> background = dark_around(x, y);
            if (!background) continue;
            const double part = mixed_share(cv::Vec3d(b[x]), full, *background);
            w[x] = static_cast<unsigned char>(std::min(254.0, std::round(part * 255.0)));
        }
    }
}

// Mixes the warped artwork into the base: `mask` of it over the pixel, and
// under the rest the pixel's white share (to_white_share) replaced by the artwork.
void blend(const cv::Mat& artwork, const cv::Mat& mask, const cv::Mat& share, cv::Mat base_area) {
    for (int row = 0; row < base_area.rows; ++row) {
        const unsigned char* a = artwork.ptr<unsigned char>(row);
        const unsigned char* m = mask.ptr<unsigned char>(row);
        const unsigned char* s = share.empty() ? nullptr : share.ptr<unsigned char>(row);
        unsigned char* b = base_area.ptr<unsigned char>(row);
        for (int column = 0; column < base_area.cols; ++column, a += 3, b += 3) {
            const int white = s == nullptr ? 0 : s[column];
            const int weight = white == 255 ? 255 : m[column];
            if (weight == 255) {
                b[0] = a[0];
                b[1] = a[1];
                b[2] = a[2];
                continue;
            }
            if (weight == 0 && white == 0) continue;
            for (int c = 0; c < 3; ++c) {
                const int under = std::clamp(b[c] + (white * (a[c] - 255) + 127) / 255, 0, 255);
                b[c] = static_cast<unsigned char>((a[c] * weight + under * (255 - weight) + 127) /
                                                  255);
            }
        }
    }
}

}  // namespace

FrontObjects objects_in_front(const Frame& frame, const FrameShape& shape, const cv::Mat& base) {
    const bool rectangle = shape.kind == ShapeKind::rectangle;
    // Out as far as the artwork reaches past the frame.
    const int reach = rectangle ? frame.w / 100 + kLongestWhiteStrip + 2 : white_reach_of(frame);
    const int inset = rectangle ? kRectangleInset : kShapeInset;
    cv::Rect bounds(frame.x, frame.y, frame.w, frame.h);
    if (!rectangle) {
        for (const cv::Point2d& p : shape.points) {
            bounds |= cv::Rect(static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y)),
                               2, 2);
        }
    }
    const int margin = reach + inset + 2;
    const cv::Rect region =
        (bounds + cv::Size(2 * margin, 2 * margin) - cv::Point(margin, margin)) &
        cv::Rect(0, 0, base.cols, base.rows);
    if (region.empty()) return {};
    // Where objects are looked for: the frame's inside, `inset` pixels in.
    // Counted first without a map of labels, which most rooms, having nothing
    // in front of their frames, never need.
    cv::Mat core = cv::Mat::zeros(region.size(), CV_8U);
    if (rectangle) {
        const cv::Rect inner(frame.x + inset, frame.y + inset, frame.w - 2 * inset,
                             frame.h - 2 * inset);
        if (inner.width <= 0 || inner.height <= 0) return {};
        core((inner & region) - region.tl()).setTo(cv::Scalar(255));
    } else {
        cv::Mat inside = cv::Mat::zeros(region.size(), CV_8U);
        cv::fillPoly(inside,
                     std::vector<std::vector<cv::Point>>{fixed_point(shape.points, region.tl())},
                     cv::Scalar(255), cv::LINE_AA, kFixedPointShift);
        cv::erode(inside == 255, core, square(inset), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                  cv::Scalar(0));
    }
    int cores = 0, dark = 0, white_count = 0;
    for (int y = 0; y < region.height; ++y) {
        const unsigned char* c = core.ptr<unsigned char>(y);
        const cv::Vec3b* b = base.ptr<cv::Vec3b>(region.y + y) + region.x;
        for (int x = 0; x < region.width; ++x) {
            if (c[x] == 0) continue;
            ++cores;
            const int darkest = darkest_of(b[x]);
            dark += darkest < kClearlyNotWhite;
            white_count += darkest >= kWhiteLevel;
        }
    }
    if (cores == 0 || dark < kObjectPixels || white_count < kWhitenedShare * cores) return {};
    const cv::Mat darkest = darkest_channel(base(region));
    const cv::Mat white = darkest >= kWhiteLevel;
    const cv::Mat seeds = core & (darkest < kClearlyNotWhite);
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(seeds, labels, stats, centroids, 8, CV_32S);
    cv::Mat found = cv::Mat::zeros(region.size(), CV_8U);
    bool any = false;
    for (int i = 1; i < count; ++i) {
        if (stats.at<int>(i, cv::CC_STAT_AREA) < kObjectPixels) continue;
        found.setTo(cv::Scalar(255), labels == i);
        any = true;
    }
    if (!any) return {};
    // Out to the object's soft edge and past the frame as far as the artwork reaches.
    const cv::Mat not_white = ~white;
    for (int step = 0; step < inset + reach; ++step) {
        cv::Mat grown;
        cv::dilate(found, grown, square(1));
        found = grown & not_white;
    }
    return {found, region.tl()};
}

void paste_in_front_of(const cv::Mat& artwork, cv::Mat mask, const FrontObjects& objects,
                       cv::Mat base_area, cv::Point origin) {
    const cv::Rect area(origin, base_area.size());
    cv::Mat in_front = cv::Mat::zeros(area.size(), CV_8U);
    const cv::Rect shared = cv::Rect(objects.at, objects.mask.size()) & area;
    if (!shared.empty()) objects.mask(shared - objects.at).copyTo(in_front(shared - origin));
    mask.setTo(cv::Scalar(0), in_front);
    cv::Mat where;
    cv::dilate(in_front, where, square(1));
    to_white_share(base_area, where);
    blend(artwork, mask, where, base_area);
}

cv::Rect paste_into_shape(const Frame& frame, const FrameShape& shape, const cv::Mat& artwork,
                          cv::Mat& base, PasteBuffers& buffers, const Retouch& retouch,
                          const FrontObjects& objects) {
    if (artwork.empty()) throw std::runtime_error("the artwork is empty");
    if (artwork.type() != CV_8UC3)
        throw std::runtime_error("the artwork is not an 8-bit colour image");
    const std::vector<cv::Point2d>& polygon = shape.points;
    const int white_reach = white_reach_of(frame);

    // Where the artwork's rectangle goes before the bleed, corners clockwise
    // from the top-left, and the size it is fitted to first.
    std::vector<cv::Point2d> target;
    cv::Point2d centre;
    int fit_columns = frame.w;
    int fit_rows = frame.h;
    if (shape.kind == ShapeKind::quadrilateral) {
        target = polygon;
        centre = (polygon[0] + polygon[1] + polygon[2] + polygon[3]) * 0.25;
        // As many pixels as the longer of each pair of opposite sides, in the
        // quadrilateral's own aspect, so the nearer side is not blurred.
        const QuadrilateralSides sides = quadrilateral_sides(shape);
        const double scale = std::max(std::max(sides.top, sides.bottom) / sides.across(),
                                      std::max(sides.left, sides.right) / sides.down());
        fit_columns = std::max(1, static_cast<int>(std::lround(sides.across() * scale)));
        fit_rows = std::max(1, static_cast<int>(std::lround(sides.down() * scale)));
    } else {
        // Pixel centres of the rectangle run from x to x + w - 1; its edges lie half a pixel out.
        const double left = frame.x - 0.5, top = frame.y - 0.5;
        const double right = frame.x + frame.w - 0.5, bottom = frame.y + frame.h - 0.5;
        target = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
        centre = cv::Point2d(frame.x + (frame.w - 1) / 2.0, frame.y + (frame.h - 1) / 2.0);
    }
    const std::vector<cv::Point2d> corners = enlarged(target, centre, kBleed);

    // Work only where the artwork can show: the enlarged corners and the
    // shape with its least bleed, with a pixel for the soft edge.
    double min_x = corners[0].x, max_x = corners[0].x, min_y = corners[0].y, max_y = corners[0].y;
    for (const std::vector<cv::Point2d>* points : {&corners, &polygon}) {
        for (const cv::Point2d& p : *points) {
            min_x = std::min(min_x, p.x - white_reach);
            max_x = std::max(max_x, p.x + white_reach);
            min_y = std::min(min_y, p.y - white_reach);
            max_y = std::max(max_y, p.y + white_reach);
        }
    }
    const cv::Point from(static_cast<int>(std::floor(min_x)) - 1,
                         static_cast<int>(std::floor(min_y)) - 1);
    const cv::Point to(static_cast<int>(std::ceil(max_x)) + 2,
                       static_cast<int>(std::ceil(max_y)) + 2);
    const cv::Rect area = cv::Rect(from, to) & cv::Rect(0, 0, base.cols, base.rows);
    if (area.empty()) throw OutsideBaseImage("the frame's shape lies outside the base image");

    const cv::Mat fitted = cover_fit(artwork, fit_columns, fit_rows, buffers);
    const double right = fitted.cols - 0.5, bottom = fitted.rows - 0.5;
    const std::array<cv::Point2f, 4> source = {
        cv::Point2f(-0.5f, -0.5f), cv::Point2f(static_cast<float>(right), -0.5f),
        cv::Point2f(static_cast<float>(right), static_cast<float>(bottom)),
        cv::Point2f(-0.5f, static_cast<float>(bottom))};
    std::array<cv::Point2f, 4> destination;
    for (std::size_t i = 0; i < 4; ++i) {
        destination[i] = cv::Point2f(static_cast<float>(corners[i].x - area.x),
                                     static_cast<float>(corners[i].y - area.y));
    }
    const cv::Mat transform = cv::getPerspectiveTransform(source.data(), destination.data());
    cv::warpPerspective(fitted, buffers.enlarged, transform, area.size(), cv::INTER_LINEAR,
                        cv::BORDER_REPLICATE);

    // What shows: the enlarged shape, its edge anti-aliased (for a
    // quadrilateral the same warp of a full mask), and at least the shape
    // grown by the least bleed. Anti-aliased drawing only ever raises the mask.
    const std::vector<std::vector<cv::Point>> shape_outline = {fixed_point(polygon, area.tl())};
    if (shape.kind == ShapeKind::quadrilateral) {
        buffers.mask_source.create(fitted.size(), CV_8U);
        buffers.mask_source.setTo(cv::Scalar(255));
        cv::warpPerspective(buffers.mask_source, buffers.mask, transform, area.size(),
                            cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    } else {
        buffers.mask.create(area.size(), CV_8U);
        buffers.mask.setTo(cv::Scalar(0));
        const std::vector<std::vector<cv::Point>> grown = {
            fixed_point(enlarged(polygon, centre, kBleed), area.tl())};
        cv::fillPoly(buffers.mask, grown, cv::Scalar(255), cv::LINE_AA, kFixedPointShift);
    }
    cv::fillPoly(buffers.mask, shape_outline, cv::Scalar(255), cv::LINE_AA, kFixedPointShift);
    cv::polylines(buffers.mask, shape_outline, true, cv::Scalar(255), kLeastBleedStroke,
                  cv::LINE_AA, kFixedPointShift);
    // Whatever stands in front of the frame stays in front.
    cv::Mat in_front;
    if (!objects.mask.empty()) {
        in_front = cv::Mat::zeros(area.size(), CV_8U);
        const cv::Rect shared = cv::Rect(objects.at, objects.mask.size()) & area;
        if (!shared.empty()) objects.mask(shared - objects.at).copyTo(in_front(shared - area.tl()));
        buffers.mask.setTo(cv::Scalar(0), in_front);
    }
    // The whitened soft edge joined to the shape, wherever it bulges out,
    // and the white share of the pixels at its edge and at an object's.
    cv::Mat near_shape;
    cv::dilate(buffers.mask > 0, near_shape,
               cv::getStructuringElement(cv::MORPH_ELLIPSE,
                                         cv::Size(2 * white_reach + 1, 2 * white_reach + 1)));
    if (!in_front.empty()) {
        cv::Mat edge;
        cv::dilate(in_front, edge, square(1));
        near_shape |= edge;
    }
    cv::Mat& share = near_shape;
    to_white_share(base(area), share);
    // What room light sees of the artwork: the share that shows.
    if (retouch) retouch(buffers.enlarged, cv::max(buffers.mask, share), area.tl());
    blend(buffers.enlarged, buffers.mask, share, base(area));
    return area;
}

}  // namespace ostrelle
