#pragma once

#include <QListWidget>
#include <functional>
#include <opencv2/core.hpp>
#include <string>

#include "app/background.h"

namespace ostrelle {

// A list of pictures shown as thumbnails. Each thumbnail is made off the UI
// thread and appears when it is ready.
class ThumbnailList : public QListWidget {
    Q_OBJECT

public:
    // Draws on a thumbnail (8-bit blue-green-red) that is `scale` times the
    // picture's size; runs off the UI thread.
    using Decorate = std::function<void(cv::Mat& thumbnail, double scale)>;

    static constexpr int kSide = 160;

    explicit ThumbnailList(QWidget* parent);

    // An item captioned `caption` for the picture at `path` (kept whole, as
    // bytes, in the item's Qt::UserRole data); activating it is the caller's
    // business.
    QListWidgetItem* add(const std::string& path, const QString& caption, Decorate decorate = {});

    // The path of the picture an item of such a list shows.
    static std::string path_of(const QListWidgetItem& item);

    // Thumbnails still being made.
    int pending() const { return pending_; }

private:
    int pending_ = 0;
    Background background_{this};
};

}  // namespace ostrelle
