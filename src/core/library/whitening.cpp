#include "core/library/whitening.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <optional>

namespace ostrelle {

namespace {

// The white reaches this far past the painted area.
constexpr int kWhiteMargin = 1;
// Colours closer than this (per channel, as a length) cannot be told apart
// in a blend.
constexpr double kLeastContrast = 40.0;
// Shares below this are an object's grain, not a blend.
constexpr double kShareFloor = 0.15;

double distance(cv::Point2d a, cv::Point2d b) { return std::hypot(a.x - b.x, a.y - b.y); }

// A part of a frame's inside this many pixels or more, unpainted, is
// something standing in front of it: JPEG pinholes and a brush's rounded
// corner are smaller.
constexpr int kOccluderPixels = 32;
// The fitted line may lie this far inside the paint's edge; what is unpainted
// within it is the edge's own blend, not an object.
constexpr int kShapeInset = 2;
// An object found inside is followed this many pixels out to the shape's
// soft edge.
constexpr int kOccluderReach = kWhiteMargin + 3;
// A brush rounds a corner over up to this share of the frame's shorter side
// (or this many pixels).
constexpr double kCornerRounding = 0.05;
constexpr double kLeastCornerRounding = 6.0;

cv::Mat square(int radius) {
    return cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * radius + 1, 2 * radius + 1));
}

// Whether an unpainted part lies wholly near one of the corners (a brush's
// rounding, not an object): within a share of the shorter side of the
// corners' polygon, or a few pixels.
bool in_a_corner(const cv::Rect& part, const std::vector<cv::Point2d>& corners) {
    if (corners.size() != 4) return false;
    double shorter = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < 4; ++i) {
        shorter = std::min(shorter, distance(corners[i], corners[(i + 1) % 4]));
    }
    const double near = std::max(kLeastCornerRounding, kCornerRounding * shorter);
    return std::any_of(corners.begin(), corners.end(), [&](cv::Point2d corner) {
        return part.x >= corner.x - near && part.x + part.width - 1 <= corner.x + near &&
               part.y >= corner.y - near && part.y + part.height - 1 <= corner.y + near;
    });
}

// The unpainted parts of `inside` (the geometry's pixels, shrunk by `inset`)
// large enough to be an object in front, followed out to the rim of `reach`.
cv::Mat occluders(const cv::Mat& inside, const cv::Mat& painted, int inset, const cv::Mat& reach,
                  const std::vector<cv::Point2d>& corners) {
    cv::Mat core;
    cv::erode(inside, core, square(inset), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
              cv::Scalar(0));
    const cv::Mat unpainted = ~painted;
    const cv::Mat seeds = core & unpainted;
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(seeds, labels, stats, centroids, 8, CV_32S);
    cv::Mat found = cv::Mat::zeros(inside.size(), CV_8U);
    bool any = false;
    for (int i = 1; i < count; ++i) {
        if (stats.at<int>(i, cv::CC_STAT_AREA) < kOccluderPixels) continue;
        const cv::Rect part(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                            stats.at<int>(i, cv::CC_STAT_WIDTH),
                            stats.at<int>(i, cv::CC_STAT_HEIGHT));
        if (in_a_corner(part, corners)) continue;
        found.setTo(cv::Scalar(255), labels == i);
        any = true;
    }
    if (!any) return cv::Mat();
    const cv::Mat room = unpainted & reach;
    for (int step = 0; step < inset + kOccluderReach; ++step) {
        cv::Mat grown;
        cv::dilate(found, grown, square(1));
        found = grown & room;
    }
    return found;
}

// Paints white what is painted and `shape_white` says (0..255) outside the
// objects in front; the pixels just past the paint lose only the paint's share
// of their colour, so an object's edge stays soft where the paint met it.
void whiten_where(cv::Mat& area, cv::Mat white, const cv::Mat& painted, const cv::Mat& occluded) {
    white.setTo(cv::Scalar(0), occluded);
    white.setTo(cv::Scalar(255), painted);
    cv::Mat rim;
    cv::dilate(painted, rim, square(kWhiteMargin));
    rim &= ~painted & occluded;
    if (cv::countNonZero(rim) > 0) {
        cv::Mat others;
        cv::dilate(painted, others, square(kWhiteMargin));
        others = ~others;
        std::vector<cv::Point> rim_pixels;
        cv::findNonZero(rim, rim_pixels);
        for (const cv::Point& at : rim_pixels) {
            const std::optional<cv::Vec3d> paint = mean_around(area, painted, at);
            const std::optional<cv::Vec3d> wall = mean_around(area, others, at);
            if (!paint || !wall) {
                white.at<unsigned char>(at) = 255;
                continue;
            }
            cv::Vec3b& pixel = area.at<cv::Vec3b>(at);
            const double share = mixed_share(cv::Vec3d(pixel), *paint, *wall);
            for (int c = 0; c < 3; ++c) {
                pixel[c] =
                    cv::saturate_cast<unsigned char>(pixel[c] + share * (255.0 - (*paint)[c]));
            }
        }
    }
    for (int y = 0; y < area.rows; ++y) {
        const unsigned char* w = white.ptr<unsigned char>(y);
        unsigned char* b = area.ptr<unsigned char>(y);
        for (int x = 0; x < area.cols; ++x, b += 3) {
            const int weight = w[x];
            if (weight == 0) continue;
            for (int c = 0; c < 3; ++c) {
                b[c] =
                    static_cast<unsigned char>((255 * weight + b[c] * (255 - weight) + 127) / 255);
            }
        }
    }
}

// `painted` (placed at `painted_at`) copied into a mask covering `box`; an
// empty mask gives none.
cv::Mat painted_in(cv::Rect box, const cv::Mat& painted, cv::Point painted_at) {
    cv::Mat mask = cv::Mat::zeros(box.size(), CV_8U);
    if (painted.empty()) return mask;
    const cv::Rect placed = cv::Rect(painted_at, painted.size()) & box;
    if (!placed.empty()) painted(placed - painted_at).copyTo(mask(placed - box.tl()));
    return mask;
}

}  // namespace

std::optional<cv::Vec3d> mean_around(const cv::Mat& bgr, const cv::Mat& where, cv::Point at) {
    cv::Vec3d sum(0.0, 0.0, 0.0);
    int count = 0;
    for (int y = std::max(0, at.y - 2); y <= std::min(bgr.rows - 1, at.y + 2); ++y) {
        for (int x = std::max(0, at.x - 2); x <= std::min(bgr.cols - 1, at.x + 2); ++x) {
            if (where.at<unsigned char>(y, x) == 0) continue;
            sum += cv::Vec3d(bgr.at<cv::Vec3b>(y, x));
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return sum / count;
}

double mixed_share(const cv::Vec3d& pixel, const cv::Vec3d& pure, const cv::Vec3d& background) {
    const cv::Vec3d span = pure - background;
    const double length = span.dot(span);
    // Too alike to tell apart: all of it is taken as the pure colour.
    if (length < kLeastContrast * kLeastContrast) return 1.0;
    const double share = (pixel - background).dot(span) / length;
    // The grain of a textured object is no share of anything.
    return std::clamp((share - kShareFloor) / (1.0 - kShareFloor), 0.0, 1.0);
}

void whiten_painted_area(cv::Mat& bgr, const FrameShape& shape, const cv::Mat& painted,
                         cv::Point painted_at, const cv::Mat& paint_like) {
    const cv::Rect image(0, 0, bgr.cols, bgr.rows);
    cv::Rect reach(painted_at, painted.size());
    for (const cv::Point2d& p : shape.points) {
        reach |=
            cv::Rect(static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y)), 2, 2);
    }
    const int margin = kWhiteMargin + 2;
    const cv::Rect box =
        (reach + cv::Size(2 * margin, 2 * margin) - cv::Point(margin, margin)) & image;
    if (box.empty()) return;

    // How white each pixel becomes: the painted pixels and one around them
    // wholly, the fitted shape and one pixel past its edge anti-aliased, but
    // for what stands in front of the frame.
    const cv::Mat paint = painted_in(box, painted, painted_at);
    cv::Mat white;
    cv::dilate(paint, white, square(kWhiteMargin));
    cv::Mat occluded = cv::Mat::zeros(box.size(), CV_8U);
    if (shape.points.size() >= 3) {
        const std::vector<std::vector<cv::Point>> polygon = {fixed_point(shape.points, box.tl())};
        cv::Mat geometry = cv::Mat::zeros(box.size(), CV_8U);
        cv::fillPoly(geometry, polygon, cv::Scalar(255), cv::LINE_AA, kFixedPointShift);
        cv::polylines(geometry, polygon, true, cv::Scalar(255), 2 * kWhiteMargin, cv::LINE_AA,
                      kFixedPointShift);
        std::vector<cv::Point2d> corners;
        if (shape.kind == ShapeKind::quadrilateral) {
            for (const cv::Point2d& p : shape.points) corners.push_back(p - cv::Point2d(box.tl()));
        }
        const cv::Mat found =
            occluders(geometry == 255, paint | painted_in(box, paint_like, painted_at), kShapeInset,
                      geometry > 0, corners);
        if (!found.empty()) occluded = found;
        white = cv::max(white, geometry);
    }
    cv::Mat area = bgr(box);
    whiten_where(area, white, paint, occluded);
}

bool whiten_around_occluders(cv::Mat& bgr, const cv::Rect& rect, const cv::Mat& painted,
                             cv::Point painted_at, const cv::Mat& paint_like) {
    const cv::Rect image(0, 0, bgr.cols, bgr.rows);
    const int margin = kWhiteMargin + 2;
    const cv::Rect box = ((rect | cv::Rect(painted_at, painted.size())) +
                          cv::Size(2 * margin, 2 * margin) - cv::Point(margin, margin)) &
                         image;
    if (box.empty()) return false;
    const cv::Mat paint = painted_in(box, painted, painted_at);
    // The rectangle as it is always whitened: one column and one row past it.
    cv::Mat geometry = cv::Mat::zeros(box.size(), CV_8U);
    geometry(cv::Rect(rect.tl() - box.tl(), rect.size() + cv::Size(1, 1)) &
             cv::Rect(cv::Point(), box.size()))
        .setTo(cv::Scalar(255));
    cv::Mat inside = cv::Mat::zeros(box.size(), CV_8U);
    inside((rect - box.tl()) & cv::Rect(cv::Point(), box.size())).setTo(cv::Scalar(255));
    const cv::Rect at = rect - box.tl();
    const double right = at.x + at.width - 1, bottom = at.y + at.height - 1;
    const cv::Mat found =
        occluders(inside, paint | painted_in(box, paint_like, painted_at), 1, geometry,
                  {cv::Point2d(at.x, at.y), cv::Point2d(right, at.y), cv::Point2d(right, bottom),
                   cv::Point2d(at.x, bottom)});
    if (found.empty()) return false;
    cv::Mat area = bgr(box);
    whiten_where(area, geometry, paint, found);
    return true;
}

}  // namespace ostrelle
