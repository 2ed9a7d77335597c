/*
 * Shows one mockup at a time, large, with buttons and keys to page through a list. show_mockup
 * fills the labels, puts up a thumbnail or a loading message, and has load read the file in the
 * background; loaded then swaps in the picture that was read. Paging can outrun the reads, so each
 * load takes a new generation number and results with an older one are dropped. Opening, rejecting
 * and going back are only signalled. leave_out marks a mockup without removing it, so indexes stay
 * valid, and neighbour steps over the marked ones.
 */
#include "app/mockup_viewer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/imgproc.hpp>

#include "app/file_names.h"
#include "app/mockup_tiles.h"
#include "app/size_text.h"
#include "core/io/file_io.h"
#include "core/io/image_io.h"

namespace ostrelle {

namespace {

constexpr int kMinPictureSide = 1024;
constexpr int kMaxPictureSide = 4096;

QImage qt_image(const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    // This QImage only points at rgb's buffer, which is freed on return, so copy() gives the
    // result its own pixels. The row length is passed because QImage otherwise assumes rows padded
    // to 4 bytes, while a 5-pixel row here takes 15.
    return QImage(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step), QImage::Format_RGB888)
        .copy();
}

}  // namespace

PictureView::PictureView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(200, 150);
}

void PictureView::set_picture(QImage picture, bool stand_in) {
    picture_ = std::move(picture);
    stand_in_ = stand_in;
    message_.clear();
    update();
}

void PictureView::set_message(const QString& message) {
    // paintEvent draws the message only while there is no picture, so the old one has to go.
    picture_ = QImage();
    message_ = message;
    update();
}

void PictureView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (picture_.isNull()) {
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(rect(), Qt::AlignCenter, message_);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Fitted; a small mockup is shown pixel for pixel rather than blurred,
    // while a stand-in thumbnail is better large and soft than small.
    const QSize own = (QSizeF(picture_.size()) / devicePixelRatioF()).toSize();
    QSize size = own.scaled(this->size(), Qt::KeepAspectRatio);
    if (!stand_in_ && size.width() > own.width()) size = own;
    const QRect target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(),
                       size.height());
    painter.drawImage(target, picture_);
}

void PictureView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit double_clicked();
}

MockupViewer::MockupViewer(std::vector<WrittenMockup> mockups, Thumbnail thumbnail, QWidget* parent)
    : QWidget(parent), mockups_(std::move(mockups)), thumbnail_(std::move(thumbnail)) {
    setAccessibleName("Mockup");

    auto* back = new QPushButton("Back to all mockups", this);
    back->setObjectName("back_btn");
    back->setAccessibleName("Back to all mockups");
    connect(back, &QPushButton::clicked, this, &MockupViewer::back);
    caption_ = new QLabel(this);
    caption_->setObjectName("viewer_caption");
    QFont bold = caption_->font();
    bold.setBold(true);
    // A font sized in pixels reports a point size of -1, and scaling that would ask for an invalid
    // size.
    if (bold.pointSizeF() > 0) bold.setPointSizeF(bold.pointSizeF() * 1.15);
    caption_->setFont(bold);
    caption_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long caption gives way; the whole of it is in the tool tip.
    caption_->setMinimumWidth(100);
    caption_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    position_ = new QLabel(this);
    position_->setObjectName("viewer_position");
    auto* top = new QHBoxLayout;
    top->addWidget(back);
    top->addSpacing(12);
    top->addWidget(caption_, 1);
    top->addWidget(position_);

    picture_ = new PictureView(this);
    picture_->setObjectName("viewer_picture");
    picture_->setAccessibleName("Mockup picture");
    connect(picture_, &PictureView::double_clicked, this, [this] {
        // A negative current_ means there is no mockup to name in the signal; the reject button
        // and the Return and Enter keys make the same check.
        if (current_ >= 0) emit opened(current_);
    });

    previous_ = new QPushButton(QString(QChar(0x2190)) + " Previous", this);
    previous_->setObjectName("previous_btn");
    previous_->setAccessibleName("Previous mockup");
    connect(previous_, &QPushButton::clicked, this, &MockupViewer::show_previous);
    next_ = new QPushButton(QString("Next ") + QChar(0x2192), this);
    next_->setObjectName("next_btn");
    next_->setAccessibleName("Next mockup");
    connect(next_, &QPushButton::clicked, this, &MockupViewer::show_next);
    size_ = new QLabel(this);
    size_->setObjectName("viewer_size");
    size_->setAlignment(Qt::AlignCenter);
    auto* reject = new QPushButton("Reject" + QString(QChar(0x2026)), this);
    reject->setObjectName("reject_btn");
    reject->setAccessibleName("Reject this mockup");
    reject->setToolTip(
        "Moves this mockup to the trash; the next run gives its artwork another "
        "room (Delete)");
    connect(reject, &QPushButton::clicked, this, [this] {
        if (current_ >= 0) emit reject_asked(current_);
    });
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(previous_);
    bottom->addWidget(size_, 1);
    bottom->addWidget(reject);
    bottom->addSpacing(12);
    bottom->addWidget(next_);

    // The page's buttons are its main controls: large enough to hit at a glance.
    for (QPushButton* button : {back, previous_, reject, next_}) {
        button->setMinimumSize(std::max(button->sizeHint().width() + 24, 130), 34);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(10);
    layout->addLayout(top);
    layout->addWidget(picture_, 1);
    layout->addLayout(bottom);

    // The keys work wherever the focus is on this page.
    const auto key = [this](QKeySequence sequence, auto action) {
        auto* shortcut = new QShortcut(sequence, this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, action);
    };
    key(Qt::Key_Left, &MockupViewer::show_previous);
    key(Qt::Key_Right, &MockupViewer::show_next);
    key(Qt::Key_Escape, &MockupViewer::back);
    const auto open = [this] {
        if (current_ >= 0) emit opened(current_);
    };
    key(Qt::Key_Return, open);
    key(Qt::Key_Enter, open);
}

QString MockupViewer::caption_text() const { return caption_->text(); }
QString MockupViewer::position_text() const { return position_->text(); }
QString MockupViewer::size_text() const { return size_->text(); }

// An index outside the list is ignored and the present mockup stays. A left-out mockup can still
// be shown by its index; only neighbour passes it over.
void MockupViewer::show_mockup(int index) {
    if (index < 0 || index >= static_cast<int>(mockups_.size())) return;
    current_ = index;
    const WrittenMockup& mockup = mockups_[static_cast<std::size_t>(index)];
    caption_->setText(mockup_caption(mockup));
    caption_->setToolTip(path_text(mockup.path));
    // Counts from 1 over the whole list, left-out mockups included: index 2 of 10 reads "3 of 10".
    position_->setText(QString("%1 of %2").arg(index + 1).arg(mockups_.size()));
    previous_->setEnabled(neighbour(index, -1) >= 0);
    next_->setEnabled(neighbour(index, 1) >= 0);
    if (mockup.width > 0 && mockup.height > 0) {
        show_size(mockup.width, mockup.height, static_cast<long long>(mockup.bytes));
    } else {
        // Keeps the previous mockup's size from lingering; loaded fills in the file's own once it
        // is read.
        size_->clear();
    }
    const QImage stand_in = thumbnail_ ? thumbnail_(index) : QImage();
    if (stand_in.isNull()) {
        picture_->set_message("Loading" + QString(QChar(0x2026)));
    } else {
        picture_->set_picture(stand_in, true);
    }
    load(index);
}

void MockupViewer::show_previous() {
    // At the end of the list neighbour gives -1 and nothing happens. The check matters for the
    // arrow keys, whose shortcuts are not disabled along with the buttons.
    if (const int index = neighbour(current_, -1); index >= 0) show_mockup(index);
}

void MockupViewer::show_next() {
    if (const int index = neighbour(current_, 1); index >= 0) show_mockup(index);
}

void MockupViewer::leave_out(int index) {
    if (index < 0 || index >= static_cast<int>(mockups_.size())) return;
    left_out_.resize(mockups_.size(), false);
    left_out_[static_cast<std::size_t>(index)] = true;
}

// Walks in steps of 1 or -1 to the first mockup not left out, or returns -1. With five mockups and
// index 2 left out, neighbour(1, 1) is 3 and neighbour(4, 1) is -1. A negative index is refused
// first, as -1 + 1 would otherwise lead to the first mockup.
int MockupViewer::neighbour(int index, int step) const {
    if (index < 0) return -1;
    for (int i = index + step; i >= 0 && i < static_cast<int>(mockups_.size()); i += step) {
        // left_out_ has no entries until leave_out first sizes it, so an index beyond its end
        // counts as still in.
        if (static_cast<std::size_t>(i) >= left_out_.size() ||
            !left_out_[static_cast<std::size_t>(i)])
            return i;
    }
    return -1;
}

void MockupViewer::show_size(int width, int height, long long bytes) {
    size_->setText(picture_size_text(width, height, bytes));
}

int MockupViewer::picture_side() const {
    const QScreen* shown_on = screen();
    if (!shown_on) return kMinPictureSide;
    // Logical size times ratio gives device pixels: 1920 by 1080 at ratio 2 asks for 3840, while
    // 2560 by 1440 at ratio 2 gives 5120 and is held to 4096.
    const QSize size = shown_on->size() * shown_on->devicePixelRatio();
    return std::clamp(std::max(size.width(), size.height()), kMinPictureSide, kMaxPictureSide);
}

void MockupViewer::load(int index) {
    // The number is kept twice: loaded compares results with generation_, and waiting jobs read
    // *wanted_ through their own copy of the pointer, so they need no access to the viewer.
    const unsigned generation = ++generation_;
    *wanted_ = generation;
    loading_ = true;
    const std::string path = mockups_[static_cast<std::size_t>(index)].path;
    const int side = picture_side();
    // Paging quickly asks for several; only the last one's picture is shown,
    // and the reads that have not started by then are given up.
    background_.run<Loaded>(
        [path, side, generation, wanted = wanted_](const JobContext&) {
            Loaded result;
            // Checked once, before the slow read; a read already under way runs to its end. Either
            // way loaded drops the outdated result, so this empty one does not bring up the
            // message for an unreadable mockup.
            if (*wanted != generation) return result;
            double scale = 1.0;
            const cv::Mat bgr = read_thumbnail(path, side, &scale);
            if (bgr.empty()) return result;
            result.picture = qt_image(bgr);
            // Undoes the reduction to get the file's own size: 1500 columns read at scale 0.25
            // give 6000.
            result.width = static_cast<int>(std::lround(bgr.cols / scale));
            result.height = static_cast<int>(std::lround(bgr.rows / scale));
            std::error_code error;
            // With an error_code a failure does not throw; bytes is then left as it was and the
            // picture is still shown.
            const auto bytes = std::filesystem::file_size(to_path(path), error);
            if (!error) result.bytes = static_cast<long long>(bytes);
            return result;
        },
        [this, index, generation](Loaded result) { loaded(index, generation, std::move(result)); });
}

void MockupViewer::loaded(int index, unsigned generation, Loaded result) {
    if (generation != generation_) return;  // another mockup is shown by now
    // Cleared only after the check above, since an outdated result says nothing about the newest
    // read.
    loading_ = false;
    if (result.picture.isNull()) {
        picture_->set_message("This mockup cannot be read.");
        return;
    }
    picture_->set_picture(std::move(result.picture));
    const WrittenMockup& mockup = mockups_[static_cast<std::size_t>(index)];
    // A run that did not say the size is shown the file's own.
    if (mockup.width <= 0 || mockup.height <= 0)
        show_size(result.width, result.height, result.bytes);
}

}  // namespace ostrelle
