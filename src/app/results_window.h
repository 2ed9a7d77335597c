#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "app/background.h"
#include "app/dialogs.h"
#include "core/compose/engine.h"

class QLabel;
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
    // Every mockup made so far (`all`, folder by folder), those the last run
    // wrote marked new, and what the last run could not make.
    ResultsWindow(std::vector<WrittenMockup> all, const RunTotals& last_run, Dialogs& dialogs,
                  QWidget* parent = nullptr);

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

    // Asks, then moves the mockup to the trash (or, when there is none and
    // the user agrees, deletes it), takes it out of its folder's records so
    // that the next run gives its artwork another room, and takes its tile
    // away. True when it was rejected.
    bool reject(int index);
    bool rejected(int index) const;

signals:
    // A mockup left the gallery and its folder.
    void mockup_rejected(const QString& path);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ResultsWindow(std::vector<WrittenMockup> mockups, const RunTotals& totals, bool all,
                  Dialogs& dialogs, QWidget* parent);
    // The mockup the keys act on: the one shown large, or the focused tile.
    int current_mockup() const;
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
    std::vector<QLabel*> counts_;  // each grid's "n mockups"
    QStackedWidget* pages_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    MockupViewer* viewer_ = nullptr;
    int pending_ = 0;
    std::vector<bool> rejected_;
    Background background_{this};
};

}  // namespace ostrelle
