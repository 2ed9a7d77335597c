#include "app/thumbnail_list.h"

#include <QImage>
#include <QPixmap>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "app/file_names.h"
#include "core/io/image_io.h"

namespace ostrelle {

namespace {

// Room beside a thumbnail, and the caption's lines under it.
constexpr int kCellMargin = 24;
constexpr int kCaptionLines = 4;
constexpr int kRemakeDelayMs = 150;

}  // namespace

int ThumbnailList::side_for(int width, int height) const {
    // A few pixels spare, so that rounding never pushes the last column to the next row.
    constexpr int kSlack = 4;
    const int columns = std::max(1, width / kColumnWidth);
    const int by_width = (width - kSlack) / columns - kCellMargin;
    const int by_height = (height - caption_height() - kCellMargin) * 4 / 3;
    return std::clamp(std::min(by_width, by_height), kMinSide, kMaxSide);
}

int ThumbnailList::caption_height() const { return kCaptionLines * fontMetrics().lineSpacing(); }

ThumbnailList::ThumbnailList(QWidget* parent) : QListWidget(parent) {
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setWrapping(true);
    // A caption longer than its cell goes on to the next line instead of
    // being cut.
    setWordWrap(true);
    setTextElideMode(Qt::ElideNone);
    set_side(kSide);
    remake_.setSingleShot(true);
    remake_.setInterval(kRemakeDelayMs);
    connect(&remake_, &QTimer::timeout, this, [this] {
        if (pixels_needed() <= made_pixels_) return;
        made_pixels_ = pixels_needed();
        for (const Entry& entry : entries_) make_thumbnail(entry);
    });
}

void ThumbnailList::set_side(int side) {
    side_ = side;
    // Rooms are mostly photographed across: a portrait one is shown smaller.
    setIconSize(QSize(side, side * 3 / 4));
    setGridSize(QSize(side + kCellMargin, side * 3 / 4 + caption_height() + kCellMargin / 2));
    scheduleDelayedItemsLayout();
    // Low enough that the window's height goes to the list that needs it.
    setMinimumHeight(kMinSide / 2 + caption_height());
}

int ThumbnailList::pixels_needed() const {
    return static_cast<int>(std::ceil(side_ * devicePixelRatioF()));
}

void ThumbnailList::resizeEvent(QResizeEvent* event) {
    QListWidget::resizeEvent(event);
    // Measured as if the scroll bar were there, so that its coming and going
    // never changes the side.
    const int bar = verticalScrollBar()->isVisible()
                        ? 0
                        : style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const int side = side_for(viewport()->width() - bar, viewport()->height());
    if (side == side_) return;
    set_side(side);
    if (pixels_needed() > made_pixels_) remake_.start();
}

QListWidgetItem* ThumbnailList::add(const std::string& path, const QString& caption,
                                    Decorate decorate) {
    // A long file name breaks after its underscores and dashes rather than being cut.
    QString shown = caption;
    for (const QChar mark : {QChar('_'), QChar('-')})
        shown.replace(mark, QString(mark) + QChar(0x200B));
    auto* item = new QListWidgetItem(shown, this);
    item->setData(Qt::UserRole, QByteArray::fromStdString(path));
    QString name = caption;
    item->setData(Qt::AccessibleTextRole, name.replace('\n', ", "));
    item->setToolTip(path_text(path));
    made_pixels_ = std::max(made_pixels_, pixels_needed());
    entries_.push_back({item, path, std::move(decorate)});
    make_thumbnail(entries_.back());
    return item;
}

void ThumbnailList::make_thumbnail(const Entry& entry) {
    ++pending_;
    const double ratio = devicePixelRatioF();
    background_.run<QImage>(
        [path = entry.path, decorate = entry.decorate, pixels = made_pixels_,
         ratio](const JobContext&) {
            double scale = 1.0;
            cv::Mat bgr = read_thumbnail(path, pixels, &scale);
            if (bgr.empty()) return QImage();
            if (decorate) decorate(bgr, scale, ratio);
            cv::Mat rgb;
            cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
            QImage image = QImage(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step),
                                  QImage::Format_RGB888)
                               .copy();
            // Drawn at its side in points, sharp on a screen of any ratio.
            image.setDevicePixelRatio(ratio);
            return image;
        },
        [this, item = entry.item](QImage image) {
            if (!image.isNull()) item->setIcon(QPixmap::fromImage(image));
            --pending_;
            // Laid out again once, with the thumbnails that came meanwhile.
            scheduleDelayedItemsLayout();
        });
}

std::string ThumbnailList::path_of(const QListWidgetItem& item) {
    return item.data(Qt::UserRole).toByteArray().toStdString();
}

}  // namespace ostrelle
