#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <string>
#include <vector>

#include "core/compose/engine.h"

namespace ostrelle {

// "poppies on living_room": the main artwork and the room, without folders
// or extensions. A mockup that does not say what it holds is named by its
// own file name.
QString mockup_caption(const WrittenMockup& mockup);

// The side of a thumbnail's square and the number of columns for a grid
// `width` pixels wide: about 240 pixels each, more columns as the width
// allows, and the tiles grown to share what is left.
struct TileLayout {
    int side = 0;
    int columns = 1;
};
TileLayout tile_layout(int width);

// One mockup in the gallery: its thumbnail and, under it, its caption. A
// click (or Space) chooses it; a double-click (or Enter) opens it; the arrow
// keys ask for a neighbour.
class MockupTile : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSpacing = 8;  // between tiles
    static constexpr int kPadding = 6;  // inside a tile, around its picture and caption

    MockupTile(int index, const WrittenMockup& mockup, QWidget* parent);

    int index() const { return index_; }
    const std::string& path() const { return path_; }
    const QString& caption() const { return caption_; }
    // The caption as the tile's width lets it show.
    QString shown_caption() const;

    // The height of a tile whose thumbnail square has this side.
    int height_for(int side) const;
    void set_side(int side);

    // Asked for once; the thumbnail arrives later, or never for a picture
    // that cannot be read.
    bool thumbnail_asked() const { return asked_; }
    void mark_asked() { asked_ = true; }
    const QImage& thumbnail() const { return thumbnail_; }
    void set_thumbnail(QImage thumbnail);

    // Made by the last run: marked "new" on its picture.
    bool is_new() const { return new_; }
    void set_new(bool on);

signals:
    void chosen(int index);
    void opened(int index);
    // An arrow key asks for the tile beside, above or below.
    void stepped(int index, int key);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    int index_;
    std::string path_;
    QString caption_;
    int side_ = 0;
    bool asked_ = false;
    bool hovered_ = false;
    bool new_ = false;
    // A double-click opens the mockup and must not also choose it: a click
    // chooses only once the time for a second one has passed.
    QTimer click_wait_;
    bool swallow_release_ = false;
    QImage thumbnail_;
    QPixmap shown_;  // the thumbnail at the tile's size
};

// The tiles of one folder, in rows as wide as the gallery.
class TileGrid : public QWidget {
    Q_OBJECT

public:
    explicit TileGrid(QWidget* parent) : QWidget(parent) {}

    void add(MockupTile* tile) { tiles_.push_back(tile); }
    // The tile leaves the rows; the caller hides it.
    void remove(MockupTile* tile) { std::erase(tiles_, tile); }
    const std::vector<MockupTile*>& tiles() const { return tiles_; }
    // Places the tiles and takes the height they need.
    void arrange(const TileLayout& layout);

private:
    std::vector<MockupTile*> tiles_;
};

}  // namespace ostrelle
