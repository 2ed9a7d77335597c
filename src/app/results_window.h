#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "app/background.h"
#include "app/dialogs.h"
#include "core/compose/engine.h"

class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace ostrelle {

class MockupTile;
class MockupViewer;
class TileGrid;

// The mockups of one run as pictures: a gallery of every folder the run
// wrote to, with headings and what could not be made and why, and a page that
// shows one mockup large. Thumbnails are read off the UI thread as they come
// into view. A click shows a mockup large; a double-click or Enter opens it in
// the system's viewer, and a heading's button opens its folder.
class ResultsWindow : public QWidget {
    Q_OBJECT

public:
    ResultsWindow(const RunTotals& totals, Dialogs& dialogs, QWidget* parent = nullptr);

    // Thumbnails asked for and not read yet; a test waits for none.
    int thumbnails_pending() const { return pending_; }

    // The gallery's tiles, in the run's order.
    const std::vector<MockupTile*>& tiles() const { return tiles_; }
    MockupViewer& viewer() const { return *viewer_; }
    bool viewing() const;

    // Shows the mockup at `index` large; back_to_gallery() shows them all
    // again, with that mockup's tile in view.
    void view_mockup(int index);
    void back_to_gallery();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void add_folder(const std::string& folder, const std::vector<int>& indices);
    void add_problems(const RunTotals& totals);
    void open_mockup(int index);
    // Moves the focus from a tile to the one an arrow key points at.
    void step_focus(int index, int key);
    void arrange();
    // Asks for the thumbnails of the tiles in view or a page from it.
    void ask_visible_thumbnails();
    void ask_thumbnail(MockupTile* tile);

    Dialogs& dialogs_;
    std::vector<WrittenMockup> mockups_;
    std::vector<MockupTile*> tiles_;
    std::vector<TileGrid*> grids_;
    QStackedWidget* pages_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    MockupViewer* viewer_ = nullptr;
    int pending_ = 0;
    Background background_{this};
};

}  // namespace ostrelle
