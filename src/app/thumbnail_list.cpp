#include "app/thumbnail_list.h"

#include <QImage>
#include <QPixmap>
#include <opencv2/imgproc.hpp>

#include "app/file_names.h"
#include "core/io/image_io.h"

namespace ostrelle {

ThumbnailList::ThumbnailList(QWidget* parent) : QListWidget(parent) {
    setViewMode(QListView::IconMode);
    setIconSize(QSize(kSide, kSide));
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setWrapping(true);
    setGridSize(QSize(kSide + 40, kSide + 40));
    setMinimumHeight(kSide + 44);
}

QListWidgetItem* ThumbnailList::add(const std::string& path, const QString& caption,
                                    Decorate decorate) {
    auto* item = new QListWidgetItem(caption, this);
    item->setData(Qt::UserRole, QByteArray::fromStdString(path));
    item->setToolTip(path_text(path));
    ++pending_;
    background_.run<QImage>(
        [path, decorate](const JobContext&) {
            double scale = 1.0;
            cv::Mat bgr = read_thumbnail(path, kSide, &scale);
            if (bgr.empty()) return QImage();
            if (decorate) decorate(bgr, scale);
            cv::Mat rgb;
            cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
            return QImage(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step),
                          QImage::Format_RGB888)
                .copy();
        },
        [this, item](QImage image) {
            if (!image.isNull()) item->setIcon(QPixmap::fromImage(image));
            --pending_;
        });
    return item;
}

std::string ThumbnailList::path_of(const QListWidgetItem& item) {
    return item.data(Qt::UserRole).toByteArray().toStdString();
}

}  // namespace ostrelle
