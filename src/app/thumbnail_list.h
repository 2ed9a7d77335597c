#pragma once

#include <QListWidget>
#include <QTimer>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "app/background.h"

namespace ostrelle {

// A list of pictures shown as thumbnails under wrapped captions. The
// thumbnails grow with the list's width and are made for the screen's pixel
// ratio, each off the UI thread; one appears when it is ready.
class ThumbnailList : public QListWidget {
    Q_OBJECT

public:
    // Draws on a thumbnail (8-bit blue-green-red) that is `scale` times the
    // picture's size; `ratio` is the screen's device pixels per point, by
    // which lines and text grow to look the same at every scale. Runs off
    // the UI thread.
    using Decorate = std::function<void(cv::Mat& thumbnail, double scale, double ratio)>;

    // The width of a thumbnail's box (three quarters as high), in points: about kColumnWidth wide
    // columns sharing the list's width, low enough for a row and its caption
    // to show whole in its height, from kMinSide to kMaxSide.
    static constexpr int kSide = 160;  // before the list is laid out
    static constexpr int kMinSide = 96;
    static constexpr int kMaxSide = 480;
    static constexpr int kColumnWidth = 300;
    int side_for(int width, int height) const;

    explicit ThumbnailList(QWidget* parent);

    // An item captioned `caption` for the picture at `path` (kept whole, as
    // bytes, in the item's Qt::UserRole data); activating it is the caller's
    // business. A screen reader reads the caption as the item's name.
    QListWidgetItem* add(const std::string& path, const QString& caption, Decorate decorate = {});

    // The path of the picture an item of such a list shows.
    static std::string path_of(const QListWidgetItem& item);

    // Thumbnails still being made.
    int pending() const { return pending_; }
    // The width of the thumbnails' box now, in points.
    int side() const { return side_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Entry {
        QListWidgetItem* item;
        std::string path;
        Decorate decorate;
    };
    void set_side(int side);
    int caption_height() const;
    void make_thumbnail(const Entry& entry);
    // Device pixels a thumbnail needs at the current side and screen.
    int pixels_needed() const;

    std::vector<Entry> entries_;
    int side_ = kSide;
    int made_pixels_ = 0;  // the side the thumbnails were last made at, in device pixels
    int pending_ = 0;
    // A window dragged wider remakes the thumbnails once it rests.
    QTimer remake_;
    Background background_{this};
};

}  // namespace ostrelle
