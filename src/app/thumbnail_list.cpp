#include "app/thumbnail_list.h"

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <opencv2/imgproc.hpp>

#include "app/file_names.h"
#include "core/image_io.h"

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

ThumbnailList::~ThumbnailList() {
    // The tasks post to this list; none may outlive it.
    pool_.clear();
    pool_.waitForDone();
}

QListWidgetItem* ThumbnailList::add(const std::string& path, const QString& caption,
                                    Decorate decorate) {
    auto* item = new QListWidgetItem(caption, this);
    item->setData(Qt::UserRole, QByteArray::fromStdString(path));
    item->setToolTip(path_text(path));
    ++pending_;
    QPointer<ThumbnailList> self(this);
    pool_.start([self, item, path, decorate] {
        double scale = 1.0;
        cv::Mat bgr = read_thumbnail(path, kSide, &scale);
        QImage image;
        if (!bgr.empty()) {
            if (decorate) decorate(bgr, scale);
            cv::Mat rgb;
            cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
            image = QImage(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step),
                           QImage::Format_RGB888)
                        .copy();
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, item, image] {
                if (!self) return;
                if (!image.isNull()) item->setIcon(QPixmap::fromImage(image));
                --self->pending_;
            },
            Qt::QueuedConnection);
    });
    return item;
}

std::string ThumbnailList::path_of(const QListWidgetItem& item) {
    return item.data(Qt::UserRole).toByteArray().toStdString();
}

}  // namespace ostrelle
