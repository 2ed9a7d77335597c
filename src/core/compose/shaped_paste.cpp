#include "core/compose/shaped_paste.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "core/library/frame_shape.h"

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

// Mixes the warped artwork into the base where the mask says, 255 being all artwork.
void blend(const cv::Mat& artwork, const cv::Mat& mask, cv::Mat base_area) {
    for (int row = 0; row < base_area.rows; ++row) {
        const unsigned char* a = artwork.ptr<unsigned char>(row);
        const unsigned char* m = mask.ptr<unsigned char>(row);
        unsigned char* b = base_area.ptr<unsigned char>(row);
        for (int column = 0; column < base_area.cols; ++column, a += 3, b += 3) {
            const int weight = m[column];
            if (weight == 0) continue;
            if (weight == 255) {
                b[0] = a[0];
                b[1] = a[1];
                b[2] = a[2];
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                b[c] =
                    static_cast<unsigned char>((a[c] * weight + b[c] * (255 - weight) + 127) / 255);
            }
        }
    }
}

}  // namespace

cv::Rect paste_into_shape(const Frame& frame, const FrameShape& shape, const cv::Mat& artwork,
                          cv::Mat& base, PasteBuffers& buffers, const Retouch& retouch) {
    if (artwork.empty()) throw std::runtime_error("the artwork is empty");
    if (artwork.type() != CV_8UC3)
        throw std::runtime_error("the artwork is not an 8-bit colour image");
    const std::vector<cv::Point2d>& polygon = shape.points;
    const int white_reach =
        kLeastBleedReach + 1 +
        static_cast<int>(std::ceil(kWhiteBulgeShare * std::max(frame.w, frame.h)));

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
    // The whitened soft edge joined to the shape, wherever it bulges out.
    cv::Mat near_shape;
    cv::dilate(buffers.mask > 0, near_shape,
               cv::getStructuringElement(cv::MORPH_ELLIPSE,
                                         cv::Size(2 * white_reach + 1, 2 * white_reach + 1)));
    cv::Mat whitened;
    cv::inRange(base(area), cv::Scalar::all(kWhiteLevel), cv::Scalar::all(255), whitened);
    buffers.mask.setTo(cv::Scalar(255), whitened & near_shape);
    if (retouch) retouch(buffers.enlarged, buffers.mask, area.tl());
    blend(buffers.enlarged, buffers.mask, base(area));
    return area;
}

}  // namespace ostrelle
