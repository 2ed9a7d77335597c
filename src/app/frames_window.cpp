#include "app/frames_window.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <opencv2/imgproc.hpp>

#include "app/file_names.h"
#include "app/thumbnail_list.h"
#include "core/io/file_io.h"
#include "core/library/frame_shape.h"
#include "core/library/library_scan.h"
#include "core/library/sidecar.h"

namespace ostrelle {

namespace {

// The pictures below `folder` in folders named frame_not_found.
std::vector<std::string> quarantined_pictures(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> pictures;
    std::error_code error;
    for (fs::recursive_directory_iterator it(to_path(folder), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        if (from_path(it->path().parent_path().filename()) != "frame_not_found") continue;
        if (get_extension(from_path(it->path().filename())))
            pictures.push_back(from_path(it->path()));
    }
    std::sort(pictures.begin(), pictures.end());
    return pictures;
}

// The frame as it was found: its rectangle, or the corners or outline of its
// painted area.
void draw_frame(cv::Mat& thumbnail, const cv::Rect& area, const FrameShape& shape, double scale,
                const cv::Scalar& colour) {
    if (shape.kind == ShapeKind::rectangle) {
        cv::rectangle(thumbnail, area, colour, 2);
        return;
    }
    std::vector<cv::Point> points;
    points.reserve(shape.points.size());
    for (const cv::Point2d& p : shape.points) {
        points.emplace_back(static_cast<int>(std::lround(p.x * scale)),
                            static_cast<int>(std::lround(p.y * scale)));
    }
    cv::polylines(thumbnail, points, true, colour, 2, cv::LINE_AA);
}

// Outlines each frame and writes its number, 1 for the largest, inside it;
// painted areas too small to be frames get a dashed amber box and a "!".
ThumbnailList::Decorate outline(std::vector<Frame> frames, std::vector<FrameShape> shapes,
                                std::vector<Frame> small_areas) {
    return [frames, shapes, small_areas](cv::Mat& thumbnail, double scale) {
        const cv::Scalar amber(0, 170, 255);
        for (const Frame& f : small_areas) {
            const cv::Rect area(static_cast<int>(f.x * scale) - 2,
                                static_cast<int>(f.y * scale) - 2,
                                std::max(1, static_cast<int>(f.w * scale)) + 4,
                                std::max(1, static_cast<int>(f.h * scale)) + 4);
            // Dashed, so it is not taken for a frame.
            const std::array<cv::Point, 4> corners = {area.tl(), cv::Point(area.br().x, area.y),
                                                      area.br(), cv::Point(area.x, area.br().y)};
            for (std::size_t i = 0; i < 4; ++i) {
                const cv::Point a = corners[i], b = corners[(i + 1) % 4];
                const int length = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
                for (int at = 0; at < length; at += 6) {
                    const int to = std::min(length, at + 3);
                    cv::line(thumbnail, a + (b - a) * at / std::max(length, 1),
                             a + (b - a) * to / std::max(length, 1), amber, 2);
                }
            }
            cv::putText(thumbnail, "!", area.tl() + cv::Point(area.width + 3, area.height / 2 + 6),
                        cv::FONT_HERSHEY_SIMPLEX, 0.6, amber, 2);
        }
        const cv::Scalar red(40, 40, 230);
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const Frame& f = frames[k];
            const cv::Rect area(static_cast<int>(f.x * scale), static_cast<int>(f.y * scale),
                                std::max(1, static_cast<int>(f.w * scale)),
                                std::max(1, static_cast<int>(f.h * scale)));
            const FrameShape& shape = shape_at(shapes, k);
            draw_frame(thumbnail, area, shape, scale, red);
            // The top-left corner of the rectangle of an oval lies outside it.
            const cv::Point text_at = shape.kind == ShapeKind::rectangle
                                          ? area.tl() + cv::Point(4, 18)
                                          : (area.tl() + area.br()) / 2 + cv::Point(-6, 6);
            cv::putText(thumbnail, std::to_string(k + 1), text_at, cv::FONT_HERSHEY_SIMPLEX, 0.6,
                        red, 2);
        }
    };
}

}  // namespace

FramesWindow::FramesWindow(const std::vector<std::string>& base_mockups,
                           const std::string& base_folder, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window), dialogs_(dialogs) {
    setWindowTitle("Base mockups and their frames");
    setAccessibleName("Base mockups and their frames");
    resize(900, 640);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* layout = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setWidget(content);
    layout->addWidget(scroll);

    const auto open = [this](QListWidgetItem* item) {
        dialogs_.open_url(local_file_url(ThumbnailList::path_of(*item)));
    };

    column->addWidget(new QLabel(QString("%1 base mockups").arg(base_mockups.size()), content));
    auto* prepared = new ThumbnailList(content);
    prepared->setObjectName("prepared");
    prepared->setAccessibleName("Prepared base mockups");
    for (const std::string& path : base_mockups) {
        const SidecarData sidecar = read_sidecar(path);
        const std::size_t count = sidecar.frames.size();
        std::vector<Frame> small_areas = sidecar.small_areas;
        QString caption = path_text(file_name_part(path)) +
                          QString("\n%1 frame%2").arg(count).arg(count == 1 ? "" : "s");
        if (!small_areas.empty()) {
            caption += QString("\n%1 painted area%2 too small, staying pink")
                           .arg(small_areas.size())
                           .arg(small_areas.size() == 1 ? "" : "s");
        }
        prepared->add(path, caption,
                      outline(sidecar.frames, sidecar.shapes, std::move(small_areas)));
    }
    connect(prepared, &QListWidget::itemActivated, this, open);
    column->addWidget(prepared);

    const std::vector<std::string> quarantined = quarantined_pictures(base_folder);
    column->addWidget(new QLabel(
        QString("%1 pictures without frames, in frame_not_found").arg(quarantined.size()),
        content));
    if (!quarantined.empty()) {
        auto* apart = new ThumbnailList(content);
        apart->setObjectName("frame_not_found");
        apart->setAccessibleName("Pictures without frames");
        for (const std::string& path : quarantined)
            apart->add(path, path_text(file_name_part(path)));
        connect(apart, &QListWidget::itemActivated, this, open);
        column->addWidget(apart);
    }
    column->addStretch(1);
}

int FramesWindow::thumbnails_pending() const {
    int pending = 0;
    for (const ThumbnailList* list : findChildren<ThumbnailList*>()) pending += list->pending();
    return pending;
}

}  // namespace ostrelle
