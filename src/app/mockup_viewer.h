#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/background.h"
#include "core/compose/engine.h"

class QLabel;
class QPushButton;

namespace ostrelle {

// A picture scaled to fit its widget, the aspect kept; or a line of text
// while there is no picture.
class PictureView : public QWidget {
    Q_OBJECT

public:
    explicit PictureView(QWidget* parent);

    // A stand-in (a thumbnail) is shown as large as the page allows; the
    // picture itself never larger than its own pixels.
    void set_picture(QImage picture, bool stand_in = false);
    void set_message(const QString& message);
    const QImage& picture() const { return picture_; }
    const QString& message() const { return message_; }

signals:
    void double_clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QImage picture_;
    bool stand_in_ = false;
    QString message_;
};

// One mockup of the run, large: its picture fitted to the page, its caption,
// its place in the run, its size in pixels and bytes, and the ways to the
// previous and the next mockup and back to the gallery. The picture is read
// off the UI thread; meanwhile the thumbnail stands in for it.
class MockupViewer : public QWidget {
    Q_OBJECT

public:
    // The picture read for a mockup: the thumbnail of the gallery, or
    // nothing while it has none.
    using Thumbnail = std::function<QImage(int index)>;

    MockupViewer(std::vector<WrittenMockup> mockups, Thumbnail thumbnail, QWidget* parent);

    void show_mockup(int index);
    void show_previous();
    void show_next();
    int current() const { return current_; }
    // A rejected mockup: previous and next pass over it.
    void leave_out(int index);

    // What the page shows, for the tests.
    QString caption_text() const;
    QString position_text() const;
    QString size_text() const;
    // True until the mockup shown has been read (or could not be).
    bool loading() const { return loading_; }
    const PictureView& picture() const { return *picture_; }

signals:
    void back();
    void opened(int index);
    // The Reject button, for the mockup shown.
    void reject_asked(int index);

private:
    struct Loaded {
        QImage picture;
        int width = 0;  // the file's own size
        int height = 0;
        long long bytes = 0;
    };
    void load(int index);
    void loaded(int index, unsigned generation, Loaded result);
    void show_size(int width, int height, long long bytes);
    // The largest side worth reading: the screen's, in device pixels.
    int picture_side() const;
    // The nearest mockup not left out, `step` (-1 or 1) at a time; -1 when none.
    int neighbour(int index, int step) const;

    std::vector<WrittenMockup> mockups_;
    std::vector<bool> left_out_;
    Thumbnail thumbnail_;
    int current_ = -1;
    unsigned generation_ = 0;  // the load whose result is still wanted
    // The same, for the reads waiting on the pool.
    std::shared_ptr<std::atomic<unsigned>> wanted_ = std::make_shared<std::atomic<unsigned>>(0);
    bool loading_ = false;
    QLabel* caption_ = nullptr;
    QLabel* position_ = nullptr;
    QLabel* size_ = nullptr;
    PictureView* picture_ = nullptr;
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
    Background background_{this};
};

}  // namespace ostrelle
