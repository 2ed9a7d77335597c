#include "core/library/frame_shape.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <optional>

namespace ostrelle {

namespace {

// Painted pixels filling this share of the bounding rectangle make a rectangle,
// whatever its corners look like (a brush that rounded them, a ragged edge).
constexpr double kRectangleFill = 0.99;
// How far, in pixels, a corner may be from the rectangle's and still count as
// on it, and how far the painted outline may stray from a quadrilateral's sides.
constexpr double kCornerTolerance = 2.0;
// Corners are looked for with this tolerance per pixel of the perimeter.
constexpr double kCornerSearch = 0.02;
// A fitted shape is taken when nine in ten edge pixels lie within this share
// of the frame's mean side, or within kLeastFitPixels, whichever is more:
// sides that bow by a percent of their length are still straight.
constexpr double kFitShare = 0.015;
constexpr double kLeastFitPixels = 1.5;
constexpr double kFitQuantile = 0.9;
// A fitted quadrilateral whose corners all lie this share of its size (or
// kCornerTolerance) from the bounding rectangle's is that rectangle.
constexpr double kUprightShare = 0.01;
// Edge pixels this share of a side from its ends belong to the corners, which
// a brush rounds, not to the side.
constexpr double kCornerTrim = 0.12;
// An ellipse is kept as a polygon with a point every this many pixels of its edge.
constexpr double kEllipseStep = 5.0;
// Other shapes: their edge averaged over this many pixels, then kept to
// kOutlineTolerance.
constexpr int kSmoothing = 5;
constexpr double kOutlineTolerance = 0.5;
// An object in front may hide at most this share of a frame's edge; the rest
// must fit as well as a whole edge would.
constexpr double kMostHidden = 0.4;
// Of each side, at least this share of its length in pixels must be seen.
constexpr double kLeastSeenSide = 0.3;
// Straight runs of the edge are joined when their directions are this close
// (the cosine of about 6 degrees), and this many of the longest are tried as sides.
constexpr double kSameDirection = 0.995;
constexpr std::size_t kCandidateLines = 8;
// Fitted coordinates keep this many decimals, as many as the sidecar keeps,
// so that a shape pastes the same whether found now or read back.
constexpr double kStoredPrecision = 100.0;

const FrameShape kRectangle{};

double distance(cv::Point2d a, cv::Point2d b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The four corners from top-left clockwise (y grows downwards): ordered by
// their angle about the centre, starting at the one nearest the top-left.
std::vector<cv::Point> ordered_corners(std::vector<cv::Point> corners) {
    cv::Point2d centre(0.0, 0.0);
    for (const cv::Point& p : corners) centre += cv::Point2d(p.x, p.y) * 0.25;
    std::sort(corners.begin(), corners.end(), [&](cv::Point a, cv::Point b) {
        return std::atan2(a.y - centre.y, a.x - centre.x) <
               std::atan2(b.y - centre.y, b.x - centre.x);
    });
    const auto top_left =
        std::min_element(corners.begin(), corners.end(),
                         [](cv::Point a, cv::Point b) { return a.x + a.y < b.x + b.y; });
    std::rotate(corners.begin(), top_left, corners.end());
    return corners;
}

double filled_pixels(const std::vector<cv::Point>& outline, const cv::Rect& box) {
    cv::Mat area = cv::Mat::zeros(box.size(), CV_8U);
    cv::drawContours(area, std::vector<std::vector<cv::Point>>{outline}, 0, cv::Scalar(255),
                     cv::FILLED, cv::LINE_8, cv::noArray(), INT_MAX, -box.tl());
    return cv::countNonZero(area);
}

// The rectangle test the program always made on exact paint: four convex
// corners that follow the outline and lie on the bounding rectangle's.
bool corners_on_box(const std::vector<cv::Point>& outline, const cv::Rect& box) {
    std::vector<cv::Point> corners;
    cv::approxPolyDP(outline, corners, kCornerSearch * cv::arcLength(outline, true), true);
    if (corners.size() != 4 || !cv::isContourConvex(corners)) return false;
    corners = ordered_corners(std::move(corners));
    const bool follows = std::all_of(outline.begin(), outline.end(), [&](cv::Point p) {
        return std::abs(cv::pointPolygonTest(corners, p, true)) <= kCornerTolerance;
    });
    if (!follows) return false;
    const int right = box.x + box.width - 1;
    const int bottom = box.y + box.height - 1;
    const std::array<cv::Point, 4> box_corners = {cv::Point(box.x, box.y), cv::Point(right, box.y),
                                                  cv::Point(right, bottom),
                                                  cv::Point(box.x, bottom)};
    for (std::size_t i = 0; i < 4; ++i) {
        if (distance(corners[i], box_corners[i]) > kCornerTolerance) return false;
    }
    return true;
}

// Every pixel along the outline, whose runs cv::CHAIN_APPROX_SIMPLE compressed.
std::vector<cv::Point2f> edge_pixels(const std::vector<cv::Point>& outline) {
    std::vector<cv::Point2f> edge;
    for (std::size_t i = 0; i < outline.size(); ++i) {
        const cv::Point a = outline[i];
        const cv::Point b = outline[(i + 1) % outline.size()];
        const int steps = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
        for (int k = 0; k < std::max(steps, 1); ++k) {
            const double t = steps == 0 ? 0.0 : static_cast<double>(k) / steps;
            edge.emplace_back(static_cast<float>(a.x + (b.x - a.x) * t),
                              static_cast<float>(a.y + (b.y - a.y) * t));
        }
    }
    return edge;
}

std::vector<cv::Point2f> to_float(const std::vector<cv::Point2d>& points) {
    return std::vector<cv::Point2f>(points.begin(), points.end());
}

// How far most edge pixels lie from the polygon.
double deviation(const std::vector<cv::Point2f>& edge, const std::vector<cv::Point2d>& polygon) {
    const std::vector<cv::Point2f> contour = to_float(polygon);
    std::vector<double> distances;
    distances.reserve(edge.size());
    for (const cv::Point2f& p : edge) {
        distances.push_back(std::abs(cv::pointPolygonTest(contour, p, true)));
    }
    const auto at =
        distances.begin() +
        static_cast<std::ptrdiff_t>(kFitQuantile * static_cast<double>(distances.size() - 1));
    std::nth_element(distances.begin(), at, distances.end());
    return *at;
}

double mean_side(const std::vector<cv::Point2d>& polygon) {
    double sum = 0.0;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        sum += distance(polygon[i], polygon[(i + 1) % polygon.size()]);
    }
    return sum / 4.0;
}

// Where the lines through p (direction d) and q (direction e) meet.
std::optional<cv::Point2d> meeting(cv::Vec4f first, cv::Vec4f second) {
    const cv::Point2d d(first[0], first[1]), p(first[2], first[3]);
    const cv::Point2d e(second[0], second[1]), q(second[2], second[3]);
    const double cross = d.x * e.y - d.y * e.x;
    if (std::abs(cross) < 1e-6) return std::nullopt;
    const cv::Point2d w = q - p;
    const double t = (w.x * e.y - w.y * e.x) / cross;
    return p + d * t;
}

// The straight line between the ends of a side, from the side's edge pixels
// (a and b its rough ends): offsets from a-b fitted as a line plus a bow, so
// that a lens's slight bend moves neither end; pixels far off the first fit
// (JPEG noise, a brush stroke) are left out of the second.
std::optional<cv::Vec4f> side_chord(const std::vector<cv::Point2f>& pixels, cv::Point2d a,
                                    cv::Point2d b) {
    if (pixels.size() < 6) return std::nullopt;
    const double length = distance(a, b);
    const cv::Point2d along = (b - a) * (1.0 / length);
    const cv::Point2d across(-along.y, along.x);
    std::vector<double> u, v;
    for (const cv::Point2f& p : pixels) {
        const cv::Point2d d = cv::Point2d(p) - a;
        u.push_back(d.dot(along) / length);
        v.push_back(d.dot(across));
    }
    std::vector<bool> used(u.size(), true);
    cv::Vec3d fit(0.0, 0.0, 0.0);
    for (int round = 0; round < 2; ++round) {
        cv::Matx33d normal = cv::Matx33d::zeros();
        cv::Vec3d right(0.0, 0.0, 0.0);
        int count = 0;
        for (std::size_t k = 0; k < u.size(); ++k) {
            if (!used[k]) continue;
            const cv::Vec3d basis(1.0, u[k], u[k] * (1.0 - u[k]));
            normal += basis * basis.t();
            right += basis * v[k];
            ++count;
        }
        if (count < 6 || !cv::solve(normal, right, fit, cv::DECOMP_SVD)) return std::nullopt;
        std::vector<double> residuals;
        for (std::size_t k = 0; k < u.size(); ++k) {
            residuals.push_back(
                std::abs(v[k] - fit[0] - fit[1] * u[k] - fit[2] * u[k] * (1.0 - u[k])));
        }
        std::vector<double> sorted = residuals;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const double limit = std::max(1.0, 2.5 * sorted[sorted.size() / 2]);
        for (std::size_t k = 0; k < u.size(); ++k) used[k] = residuals[k] <= limit;
    }
    const cv::Point2d start = a + across * fit[0];
    cv::Point2d direction = (b - a) + across * fit[1];
    direction *= 1.0 / cv::norm(direction);
    return cv::Vec4f(static_cast<float>(direction.x), static_cast<float>(direction.y),
                     static_cast<float>(start.x), static_cast<float>(start.y));
}

// Four straight lines fitted to the edge pixels nearest each side of the
// edge's rough four-cornered hull, robust to JPEG noise; the corners are
// where neighbouring lines meet.
std::optional<std::vector<cv::Point2d>> fitted_quadrilateral(const std::vector<cv::Point2f>& edge) {
    std::vector<cv::Point2f> hull;
    cv::convexHull(edge, hull);
    std::vector<cv::Point2f> rough;
    const double perimeter = cv::arcLength(hull, true);
    for (double share = 0.005; share <= 0.1 && rough.size() != 4; share += 0.005) {
        cv::approxPolyDP(hull, rough, share * perimeter, true);
    }
    if (rough.size() != 4) return std::nullopt;
    if (!cv::isContourConvex(rough)) return std::nullopt;

    std::array<std::vector<cv::Point2f>, 4> sides;
    for (const cv::Point2f& p : edge) {
        double nearest = std::numeric_limits<double>::max();
        std::size_t side = 0;
        double along = 0.0;
        for (std::size_t i = 0; i < 4; ++i) {
            const cv::Point2d a = rough[i], b = rough[(i + 1) % 4];
            const cv::Point2d ab = b - a;
            const double t = std::clamp((cv::Point2d(p) - a).dot(ab) / ab.dot(ab), 0.0, 1.0);
            const double d = distance(cv::Point2d(p), a + ab * t);
            if (d < nearest) {
                nearest = d;
                side = i;
                along = t;
            }
        }
        if (along > kCornerTrim && along < 1.0 - kCornerTrim) sides[side].push_back(p);
    }
    std::array<cv::Vec4f, 4> lines;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::optional<cv::Vec4f> line = side_chord(sides[i], rough[i], rough[(i + 1) % 4]);
        if (!line) return std::nullopt;
        lines[i] = *line;
    }
    std::vector<cv::Point2d> corners;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::optional<cv::Point2d> corner = meeting(lines[(i + 3) % 4], lines[i]);
        // A corner far from the rough one means two nearly parallel sides.
        if (!corner || distance(*corner, cv::Point2d(rough[i])) > 0.25 * perimeter / 4.0) {
            return std::nullopt;
        }
        corners.push_back(*corner);
    }
    if (!cv::isContourConvex(to_float(corners))) return std::nullopt;
    return corners;
}

std::vector<cv::Point2d> ellipse_polygon(const cv::RotatedRect& ellipse) {
    const double a = ellipse.size.width / 2.0, b = ellipse.size.height / 2.0;
    // Ramanujan's perimeter.
    const double perimeter = CV_PI * (3.0 * (a + b) - std::sqrt((3.0 * a + b) * (a + 3.0 * b)));
    const int count = std::clamp(static_cast<int>(std::lround(perimeter / kEllipseStep)), 24, 720);
    const double angle = ellipse.angle * CV_PI / 180.0;
    const double c = std::cos(angle), s = std::sin(angle);
    std::vector<cv::Point2d> polygon;
    polygon.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double t = 2.0 * CV_PI * i / count;
        const double x = a * std::cos(t), y = b * std::sin(t);
        polygon.emplace_back(ellipse.center.x + x * c - y * s, ellipse.center.y + x * s + y * c);
    }
    return polygon;
}

// How an outline meets a fitted polygon when something may stand in front of
// the frame: paint that goes round an object turns inwards, away from the
// fitted edge, and such pixels are the object's, not the frame's.
struct SeenFit {
    double deviation = std::numeric_limits<double>::max();  // of the seen pixels, as deviation()
    double hidden = 1.0;  // the share of the edge pixels that turned inwards
};

// Edge pixels further inside the polygon than `allowed` are hidden; the rest is seen.
SeenFit seen_fit(const std::vector<cv::Point2f>& edge, const std::vector<cv::Point2d>& polygon,
                 double allowed) {
    const std::vector<cv::Point2f> contour = to_float(polygon);
    std::vector<double> seen;
    seen.reserve(edge.size());
    for (const cv::Point2f& p : edge) {
        const double inside = cv::pointPolygonTest(contour, p, true);
        if (inside <= allowed) seen.push_back(std::abs(inside));
    }
    SeenFit fit;
    fit.hidden = 1.0 - static_cast<double>(seen.size()) / static_cast<double>(edge.size());
    if (seen.size() < 8) return fit;
    const auto at = seen.begin() + static_cast<std::ptrdiff_t>(
                                       kFitQuantile * static_cast<double>(seen.size() - 1));
    std::nth_element(seen.begin(), at, seen.end());
    fit.deviation = *at;
    return fit;
}

bool acceptable(const SeenFit& fit, double allowed) {
    return fit.hidden <= kMostHidden && fit.deviation <= allowed;
}

// An ellipse fitted to the edge where it meets the wall: pixels that turn
// inwards round an object are left out, a few rounds, each fit the truer.
std::optional<cv::RotatedRect> seen_ellipse(const std::vector<cv::Point2f>& edge, double allowed) {
    std::vector<cv::Point2f> seen = edge;
    cv::RotatedRect ellipse;
    for (int round = 0; round < 4; ++round) {
        if (seen.size() < 8) return std::nullopt;
        ellipse = cv::fitEllipseDirect(seen);
        if (!(ellipse.size.width > 0 && ellipse.size.height > 0) ||
            !std::isfinite(ellipse.center.x) || !std::isfinite(ellipse.center.y)) {
            return std::nullopt;
        }
        const std::vector<cv::Point2f> contour = to_float(ellipse_polygon(ellipse));
        std::vector<cv::Point2f> kept;
        for (const cv::Point2f& p : edge) {
            if (cv::pointPolygonTest(contour, p, true) <= allowed) kept.push_back(p);
        }
        if (kept.size() == seen.size()) break;
        seen = std::move(kept);
    }
    return ellipse;
}

// The straight runs of the edge as lines (direction, point) with the pixels
// they rest on; runs along one line (a side that an object splits) joined.
struct Run {
    cv::Vec4f line;
    std::vector<cv::Point2f> pixels;
};

double line_distance(const cv::Vec4f& line, cv::Point2f p) {
    return std::abs((p.x - line[2]) * line[1] - (p.y - line[3]) * line[0]);
}

std::vector<Run> straight_runs(const std::vector<cv::Point2f>& edge, double allowed) {
    std::vector<cv::Point2f> corners;
    cv::approxPolyDP(edge, corners, allowed, true);
    // Where each corner lies along the edge, which they follow round from
    // wherever the first one is.
    std::vector<std::size_t> at;
    std::size_t from = 0;
    for (const cv::Point2f& c : corners) {
        for (std::size_t step = 0; step < edge.size(); ++step) {
            const std::size_t k = (from + step) % edge.size();
            if (edge[k] == c) {
                at.push_back(k);
                from = k + 1;
                break;
            }
        }
    }
    std::vector<Run> runs;
    for (std::size_t i = 0; i < at.size(); ++i) {
        const std::size_t begin = at[i];
        std::size_t end = at[(i + 1) % at.size()];
        if (end <= begin) end += edge.size();
        Run run;
        for (std::size_t k = begin; k <= end; ++k) run.pixels.push_back(edge[k % edge.size()]);
        if (run.pixels.size() < 6) continue;
        cv::fitLine(run.pixels, run.line, cv::DIST_L2, 0, 0.01, 0.01);
        runs.push_back(std::move(run));
    }
    // Joined: along the same line, within the tolerance at both ends.
    std::sort(runs.begin(), runs.end(),
              [](const Run& a, const Run& b) { return a.pixels.size() > b.pixels.size(); });
    std::vector<Run> lines;
    for (Run& run : runs) {
        bool joined = false;
        for (Run& line : lines) {
            const double cosine = std::abs(line.line[0] * run.line[0] + line.line[1] * run.line[1]);
            if (cosine < kSameDirection ||
                line_distance(line.line, run.pixels.front()) > 2.0 * allowed ||
                line_distance(line.line, run.pixels.back()) > 2.0 * allowed) {
                continue;
            }
            line.pixels.insert(line.pixels.end(), run.pixels.begin(), run.pixels.end());
            cv::fitLine(line.pixels, line.line, cv::DIST_HUBER, 0, 0.01, 0.01);
            joined = true;
            break;
        }
        if (!joined) lines.push_back(std::move(run));
    }
    std::sort(lines.begin(), lines.end(),
              [](const Run& a, const Run& b) { return a.pixels.size() > b.pixels.size(); });
    if (lines.size() > kCandidateLines) lines.resize(kCandidateLines);
    return lines;
}

// The quadrilateral of four of the lines, in their order about the centre.
std::optional<std::vector<cv::Point2d>> quadrilateral_of(std::array<const Run*, 4> sides,
                                                         cv::Point2d centre) {
    const auto angle = [&](const Run* run) {
        cv::Point2d mean(0.0, 0.0);
        for (const cv::Point2f& p : run->pixels) mean += cv::Point2d(p);
        mean *= 1.0 / static_cast<double>(run->pixels.size());
        return std::atan2(mean.y - centre.y, mean.x - centre.x);
    };
    std::sort(sides.begin(), sides.end(),
              [&](const Run* a, const Run* b) { return angle(a) < angle(b); });
    std::vector<cv::Point2d> corners;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::optional<cv::Point2d> corner = meeting(sides[(i + 3) % 4]->line, sides[i]->line);
        if (!corner) return std::nullopt;
        corners.push_back(*corner);
    }
    if (!cv::isContourConvex(to_float(corners))) return std::nullopt;
    return corners;
}

// The pixels of the edge within `allowed` of each side of the quadrilateral,
// fitted again as lines; the corners where they meet.
std::optional<std::vector<cv::Point2d>> refitted(const std::vector<cv::Point2f>& edge,
                                                 const std::vector<cv::Point2d>& quad,
                                                 double allowed) {
    std::array<std::vector<cv::Point2f>, 4> sides;
    for (const cv::Point2f& p : edge) {
        for (std::size_t i = 0; i < 4; ++i) {
            const cv::Point2d a = quad[i], b = quad[(i + 1) % 4];
            const cv::Point2d ab = b - a;
            const double t = (cv::Point2d(p) - a).dot(ab) / ab.dot(ab);
            if (t < kCornerTrim / 2.0 || t > 1.0 - kCornerTrim / 2.0) continue;
            if (distance(cv::Point2d(p), a + ab * t) <= allowed) sides[i].push_back(p);
        }
    }
    std::array<cv::Vec4f, 4> lines;
    for (std::size_t i = 0; i < 4; ++i) {
        const double length = distance(quad[i], quad[(i + 1) % 4]);
        // A side must be seen along a good part of it.
        if (static_cast<double>(sides[i].size()) < kLeastSeenSide * length) return std::nullopt;
        cv::fitLine(sides[i], lines[i], cv::DIST_HUBER, 0, 0.01, 0.01);
    }
    std::vector<cv::Point2d> corners;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::optional<cv::Point2d> corner = meeting(lines[(i + 3) % 4], lines[i]);
        if (!corner) return std::nullopt;
        corners.push_back(*corner);
    }
    if (!cv::isContourConvex(to_float(corners))) return std::nullopt;
    return corners;
}

// Four sides fitted to the edge where it is seen: of the longest straight
// runs, the four that make the quadrilateral the most of the edge lies on,
// the rest turning inwards round something in front of the frame. The corners
// are where the sides meet, behind the object too.
std::optional<std::vector<cv::Point2d>> seen_quadrilateral(const std::vector<cv::Point2f>& edge,
                                                           double allowed) {
    const std::vector<Run> lines = straight_runs(edge, allowed);
    if (lines.size() < 4) return std::nullopt;
    cv::Point2d centre(0.0, 0.0);
    for (const cv::Point2f& p : edge) centre += cv::Point2d(p);
    centre *= 1.0 / static_cast<double>(edge.size());
    const cv::Rect2f box = cv::boundingRect(edge);
    const double reach = std::max(box.width, box.height);

    std::optional<std::vector<cv::Point2d>> best;
    double least_hidden = std::numeric_limits<double>::max();
    const std::size_t n = lines.size();
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = a + 1; b < n; ++b) {
            for (std::size_t c = b + 1; c < n; ++c) {
                for (std::size_t d = c + 1; d < n; ++d) {
                    std::optional<std::vector<cv::Point2d>> quad =
                        quadrilateral_of({&lines[a], &lines[b], &lines[c], &lines[d]}, centre);
                    if (!quad) continue;
                    // Corners behind an object, but not far past the edge seen.
                    const bool near = std::all_of(quad->begin(), quad->end(), [&](cv::Point2d p) {
                        return p.x > box.x - reach / 2 && p.x < box.x + box.width + reach / 2 &&
                               p.y > box.y - reach / 2 && p.y < box.y + box.height + reach / 2;
                    });
                    if (!near) continue;
                    for (int round = 0; round < 2 && quad; ++round) {
                        quad = refitted(edge, *quad, allowed);
                    }
                    if (!quad) continue;
                    const SeenFit fit = seen_fit(edge, *quad, allowed);
                    if (acceptable(fit, allowed) && fit.hidden < least_hidden) {
                        least_hidden = fit.hidden;
                        best = std::move(quad);
                    }
                }
            }
        }
    }
    return best;
}

std::vector<cv::Point2d> smoothed_outline(const std::vector<cv::Point2f>& edge) {
    const int n = static_cast<int>(edge.size());
    std::vector<cv::Point2f> smooth;
    smooth.reserve(edge.size());
    for (int i = 0; i < n; ++i) {
        cv::Point2f sum(0.0f, 0.0f);
        for (int k = -kSmoothing / 2; k <= kSmoothing / 2; ++k) sum += edge[((i + k) % n + n) % n];
        smooth.push_back(sum * (1.0f / kSmoothing));
    }
    std::vector<cv::Point2f> polygon;
    cv::approxPolyDP(smooth, polygon, kOutlineTolerance, true);
    return std::vector<cv::Point2d>(polygon.begin(), polygon.end());
}

double stored(double value) { return std::round(value * kStoredPrecision) / kStoredPrecision; }

std::vector<cv::Point2d> stored(std::vector<cv::Point2d> points) {
    for (cv::Point2d& p : points) p = {stored(p.x), stored(p.y)};
    return points;
}

}  // namespace

std::vector<cv::Point> fixed_point(const std::vector<cv::Point2d>& points, cv::Point origin) {
    std::vector<cv::Point> result;
    result.reserve(points.size());
    for (const cv::Point2d& p : points) {
        result.emplace_back(
            static_cast<int>(std::lround((p.x - origin.x) * (1 << kFixedPointShift))),
            static_cast<int>(std::lround((p.y - origin.y) * (1 << kFixedPointShift))));
    }
    return result;
}

const FrameShape& shape_at(const std::vector<FrameShape>& shapes, std::size_t i) {
    return i < shapes.size() ? shapes[i] : kRectangle;
}

bool all_rectangles(const std::vector<FrameShape>& shapes) {
    return std::all_of(shapes.begin(), shapes.end(),
                       [](const FrameShape& shape) { return shape.kind == ShapeKind::rectangle; });
}

std::vector<cv::Point2d> upright_corners(std::vector<cv::Point2d> corners) {
    cv::Point2d centre(0.0, 0.0);
    for (const cv::Point2d& p : corners) centre += p * 0.25;
    std::sort(corners.begin(), corners.end(), [&](cv::Point2d a, cv::Point2d b) {
        return std::atan2(a.y - centre.y, a.x - centre.x) <
               std::atan2(b.y - centre.y, b.x - centre.x);
    });
    // Clockwise on screen, a side from a to b faces outwards along (dy, -dx).
    std::size_t top = 0;
    double most_upward = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const cv::Point2d side = corners[(i + 1) % corners.size()] - corners[i];
        const double upward = -side.x / std::max(std::hypot(side.x, side.y), 1e-9);
        if (upward < most_upward) {
            most_upward = upward;
            top = i;
        }
    }
    std::rotate(corners.begin(), corners.begin() + static_cast<std::ptrdiff_t>(top), corners.end());
    return corners;
}

FrameShape find_frame_shape(const std::vector<cv::Point>& outline) {
    const cv::Rect box = cv::boundingRect(outline);
    if (box.area() == 0) return kRectangle;
    if (filled_pixels(outline, box) >= kRectangleFill * box.area()) return kRectangle;
    if (corners_on_box(outline, box)) return kRectangle;

    const std::vector<cv::Point2f> edge = edge_pixels(outline);
    if (edge.size() < 8) return kRectangle;
    const double size = (box.width + box.height) / 2.0;
    const double allowed = std::max(kLeastFitPixels, kFitShare * size);

    std::optional<std::vector<cv::Point2d>> quad = fitted_quadrilateral(edge);
    const double quad_deviation =
        quad ? deviation(edge, *quad) : std::numeric_limits<double>::max();
    const cv::RotatedRect ellipse = cv::fitEllipseDirect(edge);
    std::vector<cv::Point2d> oval;
    double oval_deviation = std::numeric_limits<double>::max();
    if (ellipse.size.width > 0 && ellipse.size.height > 0 && std::isfinite(ellipse.center.x) &&
        std::isfinite(ellipse.center.y)) {
        oval = ellipse_polygon(ellipse);
        oval_deviation = deviation(edge, oval);
    }
    // An oval fitted where its edge meets the wall, not round what is in front.
    std::vector<cv::Point2d> seen_oval;
    if (const std::optional<cv::RotatedRect> seen = seen_ellipse(edge, allowed)) {
        seen_oval = ellipse_polygon(*seen);
        if (!acceptable(seen_fit(edge, seen_oval, allowed), allowed)) seen_oval.clear();
    }

    // Upright corners on the bounding rectangle's make that rectangle.
    const auto four_cornered = [&](std::vector<cv::Point2d> corners) {
        corners = upright_corners(std::move(corners));
        const double right = box.x + box.width - 1, bottom = box.y + box.height - 1;
        const std::array<cv::Point2d, 4> box_corners = {
            cv::Point2d(box.x, box.y), cv::Point2d(right, box.y), cv::Point2d(right, bottom),
            cv::Point2d(box.x, bottom)};
        const double upright = std::max(kCornerTolerance, kUprightShare * mean_side(corners));
        bool on_box = true;
        for (std::size_t i = 0; i < 4; ++i) {
            on_box = on_box && distance(corners[i], box_corners[i]) <= upright;
        }
        if (on_box) return kRectangle;
        return FrameShape{ShapeKind::quadrilateral, stored(std::move(corners))};
    };
    if (quad && quad_deviation <= allowed && quad_deviation <= oval_deviation) {
        return four_cornered(std::move(*quad));
    }
    if (!seen_oval.empty()) {
        return FrameShape{ShapeKind::outline, stored(std::move(seen_oval))};
    }
    if (!oval.empty() && oval_deviation <= allowed) {
        return FrameShape{ShapeKind::outline, stored(std::move(oval))};
    }
    // Something in front of a four-cornered frame.
    if (std::optional<std::vector<cv::Point2d>> seen = seen_quadrilateral(edge, allowed)) {
        return four_cornered(std::move(*seen));
    }
    std::vector<cv::Point2d> polygon = smoothed_outline(edge);
    if (polygon.size() < 3) return kRectangle;
    return FrameShape{ShapeKind::outline, stored(std::move(polygon))};
}

QuadrilateralSides quadrilateral_sides(const FrameShape& shape) {
    const std::vector<cv::Point2d>& q = shape.points;
    // Corners are pixel centres; the painted area reaches half a pixel past each.
    return {distance(q[0], q[1]) + 1.0, distance(q[1], q[2]) + 1.0, distance(q[3], q[2]) + 1.0,
            distance(q[0], q[3]) + 1.0};
}

double quadrilateral_aspect(const FrameShape& shape) {
    const QuadrilateralSides sides = quadrilateral_sides(shape);
    return sides.across() / sides.down();
}

}  // namespace ostrelle
