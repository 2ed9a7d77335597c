/*
 * Draws the gallery's mockup tiles and places them in rows. tile_layout turns a width into a tile
 * side and a column count; TileGrid::arrange gives its tiles that side and their positions, and
 * paintEvent draws them from it. A thumbnail can arrive later through set_thumbnail, and until
 * then a plain square holds its place. Tiles turn mouse and key input into signals that carry
 * their index, and a single click is held back until a double-click is ruled out.
 */
#include "app/mockup_tiles.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyleHints>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/file_names.h"
#include "core/io/file_io.h"

namespace ostrelle {

namespace {

constexpr int kTargetSide = 240;
constexpr int kMinSide = 160;
constexpr int kCaptionGap = 6;
constexpr int kPadding = MockupTile::kPadding;

// "living_room.jpg" -> "living_room"; a leading dot is part of the name.
std::string without_extension(const std::string& name) {
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

QString bare_name(const std::string& path) {
    return path_text(without_extension(file_name_part(path)));
}

// A tile is an item of the gallery's list to a screen reader, named by its caption.
QAccessibleInterface* tile_accessible(const QString& key, QObject* object) {
    // Qt may offer a factory objects of other classes; nullptr leaves those to another factory.
    // The key is the class name with its namespace, as the meta object holds it.
    if (key != QLatin1String(MockupTile::staticMetaObject.className())) return nullptr;
    auto* tile = qobject_cast<MockupTile*>(object);
    return tile ? new QAccessibleWidget(tile, QAccessible::ListItem, tile->caption()) : nullptr;
}

}  // namespace

QString mockup_caption(const WrittenMockup& mockup) {
    if (mockup.artworks.empty() || mockup.room.empty()) return bare_name(mockup.path);
    return bare_name(mockup.artworks.front()) + " on " + bare_name(mockup.room);
}

TileLayout tile_layout(int width) {
    const int gap = MockupTile::kSpacing;
    const int frame = 2 * kPadding;
    // As many columns as tiles of about the target size fill, rounded to the
    // nearest, so a tile is never far from it.
    const double fit = static_cast<double>(width + gap) / (kTargetSide + frame + gap);
    // At 1000 pixels, (1000 + 8) / 260 = 3.88 rounds to 4 columns of (1000 - 24) / 4 - 12 = 232
    // pixels. A very narrow width rounds to 0, which max lifts to 1 so that side_for never divides
    // by zero.
    int columns = std::max(1, static_cast<int>(std::lround(fit)));
    const auto side_for = [&](int n) { return (width - gap * (n - 1)) / n - frame; };
    while (columns > 1 && side_for(columns) < kMinSide) --columns;
    // In a very narrow grid the side stops at 160 and the tile is wider than the grid: a width of
    // 100 leaves 88 but still gives 160.
    return {std::max(side_for(columns), kMinSide), columns};
}

MockupTile::MockupTile(int index, const WrittenMockup& mockup, QWidget* parent)
    : QWidget(parent), index_(index), path_(mockup.path), caption_(mockup_caption(mockup)) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    // The static initialiser runs for the first tile only, so the factory is installed once.
    static const bool accessible = (QAccessible::installFactory(tile_accessible), true);
    (void)accessible;
    setAccessibleName(caption_);
    setAccessibleDescription("Click to view, double-click to open");
    setToolTip(path_text(path_));
    click_wait_.setSingleShot(true);
    click_wait_.setInterval(QApplication::styleHints()->mouseDoubleClickInterval());
    connect(&click_wait_, &QTimer::timeout, this, [this] { emit chosen(index_); });
}

// With a side of 232 and a 16-pixel font this is 6 + 232 + 6 + 16 + 6 = 266. paintEvent places the
// picture and caption by the same sums, so change them together.
int MockupTile::height_for(int side) const {
    return kPadding + side + kCaptionGap + fontMetrics().height() + kPadding;
}

// Leaves shown_ alone: paintEvent notices that its size no longer fits and scales the thumbnail
// afresh.
void MockupTile::set_side(int side) {
    side_ = side;
    resize(side + 2 * kPadding, height_for(side));
    update();
}

void MockupTile::set_thumbnail(QImage thumbnail) {
    thumbnail_ = std::move(thumbnail);
    // paintEvent compares sizes only, so without this a new thumbnail of the same shape would go
    // on showing the old pixels.
    shown_ = QPixmap();
    update();
}

QString MockupTile::shown_caption() const {
    return fontMetrics().elidedText(caption_, Qt::ElideMiddle, side_);
}

void MockupTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPalette& colours = palette();
    if (hasFocus() || hovered_) {
        QColor fill = colours.color(QPalette::Highlight);
        fill.setAlpha(hasFocus() ? 60 : 30);
        painter.fillRect(rect(), fill);
    }
    if (hasFocus()) {
        painter.setPen(QPen(colours.color(QPalette::Highlight), 2));
        // A 2-pixel pen is centred on the line it follows; drawing one pixel in keeps the whole
        // stroke inside the tile.
        painter.drawRect(rect().adjusted(1, 1, -1, -1));
    }
    const QRect square(kPadding, kPadding, side_, side_);
    if (thumbnail_.isNull()) {
        painter.fillRect(square.adjusted(side_ / 8, side_ / 8, -side_ / 8, -side_ / 8),
                         colours.color(QPalette::AlternateBase));
    } else {
        // Scaled from the thumbnail as read to the tile's side in device
        // pixels, once per side: sharp as the gallery grows, and scrolling
        // only copies pixels.
        const QSize size = thumbnail_.size().scaled(square.size(), Qt::KeepAspectRatio);
        const qreal ratio = devicePixelRatioF();
        if (shown_.isNull() || shown_.deviceIndependentSize().toSize() != size) {
            shown_ = QPixmap::fromImage(
                thumbnail_.scaled(size * ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            // Makes 480 by 320 pixels at ratio 2 count as 240 by 160. Without it the size test
            // above would fail on such a screen and rescale at each paint.
            shown_.setDevicePixelRatio(ratio);
        }
        // Pictures stand on the caption's line, so a row of them lines up.
        painter.drawPixmap(square.x() + (side_ - size.width()) / 2,
                           square.bottom() + 1 - size.height(), shown_);
    }
    if (new_) {
        // On the picture's corner, in the highlight's colours so it reads in any theme.
        QRect picture = square;
        if (!thumbnail_.isNull()) {
            const QSize size = thumbnail_.size().scaled(square.size(), Qt::KeepAspectRatio);
            // Must match where the picture was drawn above, or the badge leaves its corner.
            // QRect::bottom() is the last row inside, hence the + 1: a 300 by 200 thumbnail at
            // side 240 is 160 high and starts at y 246 - 160 = 86.
            picture = QRect(square.x() + (side_ - size.width()) / 2,
                            square.bottom() + 1 - size.height(), size.width(), size.height());
        }
        const QString mark = "new";
        const QSize text = fontMetrics().size(Qt::TextSingleLine, mark);
        const QRect badge(picture.x() + 4, picture.y() + 4, text.width() + 10, text.height() + 2);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colours.color(QPalette::Highlight));
        painter.drawRoundedRect(badge, 4, 4);
        painter.setPen(colours.color(QPalette::HighlightedText));
        painter.drawText(badge, Qt::AlignCenter, mark);
    }
    painter.setPen(colours.color(QPalette::WindowText));
    const QRect caption(kPadding, kPadding + side_ + kCaptionGap, side_, fontMetrics().height());
    painter.drawText(caption, Qt::AlignHCenter | Qt::AlignVCenter, shown_caption());
}

void MockupTile::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) setFocus(Qt::MouseFocusReason);
    event->accept();
}

// Qt sends a double-click as press, release, double-click, release. The first release starts the
// wait and the double-click stops it; swallow_release_ then eats the last release, which would
// otherwise start the wait again and choose the mockup too. A release after dragging off the tile
// chooses nothing.
void MockupTile::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (std::exchange(swallow_release_, false)) return;
    if (rect().contains(event->position().toPoint())) click_wait_.start();
}

void MockupTile::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    click_wait_.stop();
    swallow_release_ = true;
    emit opened(index_);
}

void MockupTile::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            emit opened(index_);
            return;
        case Qt::Key_Space:
            emit chosen(index_);
            return;
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
            emit stepped(index_, event->key());
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

void MockupTile::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void MockupTile::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

void MockupTile::set_new(bool on) {
    new_ = on;
    setAccessibleDescription(on ? "new" : QString());
    update();
}

// Fills the rows from left to right in the order the tiles were added. layout.columns must be at
// least 1, as tile_layout ensures, because it is a divisor here.
void TileGrid::arrange(const TileLayout& layout) {
    // front() below needs a tile, and zero rows would work out to a height of -8.
    if (tiles_.empty()) {
        setFixedHeight(0);  // every mockup of the folder was rejected
        return;
    }
    const int cell_width = layout.side + 2 * kPadding;
    const int cell_height = tiles_.front()->height_for(layout.side);
    int i = 0;
    for (MockupTile* tile : tiles_) {
        const int row = i / layout.columns;
        const int column = i % layout.columns;
        tile->set_side(layout.side);
        // Four tiles of side 232 stand at x 0, 252, 504 and 756, and the last ends at exactly
        // 1000.
        tile->move(column * (cell_width + MockupTile::kSpacing),
                   row * (cell_height + MockupTile::kSpacing));
        ++i;
    }
    // Rounds up: 5 tiles in 4 columns give (5 + 3) / 4 = 2 rows, with one gap between them.
    const int rows = (static_cast<int>(tiles_.size()) + layout.columns - 1) / layout.columns;
    setFixedHeight(rows * cell_height + (rows - 1) * MockupTile::kSpacing);
}

}  // namespace ostrelle
