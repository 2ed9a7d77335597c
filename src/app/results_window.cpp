/*
 * Shows written mockups as a scrolling gallery of tiles, folder by folder, with a second page that
 * shows one of them large, and lets the user reject mockups. One index stands for a mockup in
 * mockups_, rejected_, tiles_ and the viewer, so a rejected one is marked and hidden but never
 * erased from these lists. Thumbnails are read in background jobs, started for the first tiles at
 * once and for others as scrolling or resizing brings them near the view. A reject starts from the
 * Delete key or the viewer's button, and ends with the gallery laid out again and the focus on a
 * mockup that is left.
 */
#include "app/results_window.h"

#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <unordered_set>
#include <utility>

#include "app/file_names.h"
#include "app/keys.h"
#include "app/mockup_tiles.h"
#include "app/mockup_viewer.h"
#include "core/io/file_io.h"
#include "core/io/image_io.h"
#include "core/plan/mockup_list.h"

namespace ostrelle {

namespace {

// Thumbnails are read this large, so that they stay sharp on tiles of twice
// the usual size or on a screen of twice the density.
constexpr int kThumbnailSide = 480;
// The first tiles are asked for at once, before the window has a size.
constexpr std::size_t kFirstThumbnails = 30;

// Needs a picture that is not empty, which the caller checks. The QImage built here only points
// into rgb's memory, so the copy is what lets it outlive this function. The step is passed because
// a row may be longer than its pixels.
QImage qt_image(const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return QImage(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step), QImage::Format_RGB888)
        .copy();
}

// Also used after a reject, when a folder's heading stays even at "0 mockups".
QString mockup_count(std::size_t count) {
    return count == 1 ? QString("1 mockup") : QString("%1 mockups").arg(count);
}

}  // namespace

// The mockups of one run: the list shown and the totals come from the same run.
ResultsWindow::ResultsWindow(const RunTotals& totals, Dialogs& dialogs, QWidget* parent)
    : ResultsWindow(totals.written, totals, false, dialogs, parent) {}

// A list that may reach beyond one run. The last run's totals then serve to mark its mockups as
// new and to list what it could not make.
ResultsWindow::ResultsWindow(std::vector<WrittenMockup> all, const RunTotals& last_run,
                             Dialogs& dialogs, QWidget* parent)
    : ResultsWindow(std::move(all), last_run, true, dialogs, parent) {}

// rejected_ takes its size from the member mockups_, not from the parameter, which has been moved
// from by then; mockups_ must therefore be declared before rejected_. Qt::Window makes this a
// window of its own even with a parent.
ResultsWindow::ResultsWindow(std::vector<WrittenMockup> mockups, const RunTotals& totals, bool all,
                             Dialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window),
      dialogs_(dialogs),
      mockups_(std::move(mockups)),
      rejected_(mockups_.size(), false) {
    const QString title = all ? "All mockups" : "Mockups of this run";
    setWindowTitle(title);
    setAccessibleName(title);
    // Most of the screen: the gallery is for looking at pictures.
    QSize size(1200, 800);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Each side is limited by itself: on a screen with 1280 x 720 available, 1200 x 800
        // becomes 1152 x 648.
        size = size.boundedTo(screen->availableSize() * 0.9);
    }
    resize(size);

    pages_ = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pages_);

    // One scroll area for the whole run, folder after folder.
    scroll_ = new QScrollArea(pages_);
    scroll_->setObjectName("gallery");
    scroll_->setAccessibleName("All mockups of this run");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content is as wide as the viewport and arrange() fits the tiles to that width, so there
    // is nothing to scroll sideways to.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget;
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(16, 12, 16, 16);
    column_->setSpacing(8);
    scroll_->setWidget(content_);
    // A resize reaches the viewport, not this window's own handlers, so the filter is what leads
    // to arrange().
    scroll_->viewport()->installEventFilter(this);
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &ResultsWindow::ask_visible_thumbnails);
    pages_->addWidget(scroll_);

    // tiles_ is still empty here. The callback looks a tile up only when it is called, so the
    // viewer must not ask for a thumbnail before the folders below are added.
    viewer_ = new MockupViewer(
        mockups_,
        [this](int index) { return tiles_[static_cast<std::size_t>(index)]->thumbnail(); }, pages_);
    connect(viewer_, &MockupViewer::back, this, &ResultsWindow::back_to_gallery);
    connect(viewer_, &MockupViewer::opened, this, &ResultsWindow::open_mockup);
    connect(viewer_, &MockupViewer::reject_asked, this, &ResultsWindow::reject);
    auto* delete_key = new QShortcut(QKeySequence::Delete, this);
    // The key works wherever the focus is within this window, on either page; current_mockup()
    // decides which mockup is meant, and with none nothing happens.
    delete_key->setContext(Qt::WidgetWithChildrenShortcut);
    connect(delete_key, &QShortcut::activated, this, [this] {
        if (const int index = current_mockup(); index >= 0) reject(index);
    });
    pages_->addWidget(viewer_);

    // Folder by folder, in the order the run wrote them.
    std::vector<std::pair<std::string, std::vector<int>>> folders;
    // Only neighbours are grouped: the folders a, a, b, a give three headings, a, b and a. This
    // keeps tiles_ in the order of mockups_, which each lookup of a tile by its mockup's index
    // depends on.
    for (std::size_t i = 0; i < mockups_.size(); ++i) {
        const std::string folder = folder_part(mockups_[i].path);
        if (folders.empty() || folders.back().first != folder)
            folders.emplace_back(folder, std::vector<int>{});
        folders.back().second.push_back(static_cast<int>(i));
    }
    if (folders.empty()) {
        column_->addWidget(
            new QLabel(all ? "No mockups made yet." : "This run made no mockups.", content_));
    }
    for (const auto& [folder, indices] : folders) add_folder(folder, indices);
    // Among all mockups, those of the last run are told apart by their path.
    if (all) {
        std::unordered_set<std::string> made_now;
        for (const WrittenMockup& mockup : totals.written) made_now.insert(mockup.path);
        for (MockupTile* tile : tiles_) tile->set_new(made_now.contains(tile->path()));
    }
    add_problems(totals);
    // Takes up the spare height, so that a short gallery stays at the top.
    column_->addStretch(1);

    for (std::size_t i = 0; i < tiles_.size() && i < kFirstThumbnails; ++i)
        ask_thumbnail(tiles_[i]);
    // The keyboard starts on the first mockup, not on a heading's button.
    if (!tiles_.empty()) tiles_.front()->setFocus();
    enter_presses_buttons(this);
    // Escape in the large view goes back to the gallery first (the viewer's own key).
    close_with_keys(this);
}

// Adds a heading and a grid of tiles for one folder. The indices point into mockups_, and the
// tiles are appended to tiles_ in the same order, so the folders must be added in the order of the
// list.
void ResultsWindow::add_folder(const std::string& folder, const std::vector<int>& indices) {
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* title = new QLabel(path_text(folder), content_);
    title->setObjectName("folder_title");
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    title->setToolTip(path_text(folder));
    // A long path gives way to the button, never the other way round.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title->setMinimumWidth(80);
    header->addWidget(title, 1);
    auto* count = new QLabel(mockup_count(indices.size()), content_);
    count->setObjectName("folder_count");
    header->addWidget(count);
    auto* open = new QPushButton("Open folder", content_);
    open->setObjectName("open_folder_btn");
    open->setAccessibleName("Open folder " + path_text(folder));
    // The folder is captured by copy: the reference belongs to a list local to the constructor,
    // which is gone when the button is clicked.
    connect(open, &QPushButton::clicked, this,
            [this, folder] { dialogs_.open_url(local_file_url(folder)); });
    header->addWidget(open);
    // Space goes between folders, not above the first one.
    if (!grids_.empty()) column_->addSpacing(12);
    column_->addLayout(header);

    auto* grid = new TileGrid(content_);
    grid->setAccessibleName("Mockups in " + path_text(folder));
    for (int index : indices) {
        auto* tile = new MockupTile(index, mockups_[static_cast<std::size_t>(index)], grid);
        // The two signals differ: chosen shows the mockup large in this window, opened hands its
        // file to the dialogs' open_url.
        connect(tile, &MockupTile::chosen, this, &ResultsWindow::view_mockup);
        connect(tile, &MockupTile::opened, this, &ResultsWindow::open_mockup);
        connect(tile, &MockupTile::stepped, this, &ResultsWindow::step_focus);
        grid->add(tile);
        tiles_.push_back(tile);
    }
    // A width to start with, since the viewport has no final size yet; its first resize brings the
    // real one.
    grid->arrange(tile_layout(900));
    column_->addWidget(grid);
    grids_.push_back(grid);
    // Added together with the grid, so the same place in grids_ and counts_ belongs to one folder.
    // reject() relies on this to update the right count.
    counts_.push_back(count);
}

// Adds one text under the last folder, with a line for each failure, or nothing if there was none.
// A folder with three unwritten files reads "folder: 3 mockups could not be written (reason)".
void ResultsWindow::add_problems(const RunTotals& totals) {
    if (totals.failures.empty() && totals.write_failures.empty()) return;
    QString text = "Not made:";
    for (const JobOutcome& failure : totals.failures) {
        text += "\n" + path_text(failure.folder) + ": " + QString::fromStdString(failure.error);
    }
    for (const WriteFailures& failure : totals.write_failures) {
        text += QString("\n%1: %2 mockups could not be written (%3)")
                    .arg(path_text(failure.folder))
                    .arg(failure.count)
                    .arg(QString::fromStdString(failure.reason));
    }
    auto* label = new QLabel(text, content_);
    label->setObjectName("problems");
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column_->addSpacing(12);
    column_->addWidget(label);
}

bool ResultsWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize) arrange();
    // The event is only watched, not consumed, so the viewport still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

// Gives each grid the same layout, so columns line up across folders. A viewport 1000 wide, less
// margins of 16 on both sides, leaves 968 for the tiles.
void ResultsWindow::arrange() {
    const QMargins margins = column_->contentsMargins();
    const int width = scroll_->viewport()->width() - margins.left() - margins.right();
    const TileLayout layout = tile_layout(width);
    for (TileGrid* grid : grids_) grid->arrange(layout);
    // The grids' new places are known once the layout has had its pass.
    QTimer::singleShot(0, this, &ResultsWindow::ask_visible_thumbnails);
}

void ResultsWindow::ask_visible_thumbnails() {
    QWidget* viewport = scroll_->viewport();
    // The tiles in view and those a page below, so scrolling finds them ready.
    const QRect wanted = viewport->rect().adjusted(0, 0, 0, viewport->height());
    for (MockupTile* tile : tiles_) {
        // isHidden() is true for a rejected tile, but not for one that is merely scrolled out of
        // view; the check of its place deals with those.
        if (tile->thumbnail_asked() || tile->isHidden()) continue;
        const QRect place(tile->mapTo(viewport, QPoint(0, 0)), tile->size());
        if (place.intersects(wanted)) ask_thumbnail(tile);
    }
}

void ResultsWindow::ask_thumbnail(MockupTile* tile) {
    // Marked before the job starts, so that scrolling on while it runs does not ask for the same
    // tile again.
    tile->mark_asked();
    ++pending_;
    // The first function reads and converts the picture and gets its own copy of the path, so it
    // does not touch the tile. The second takes the result to the tile. A file that cannot be read
    // gives a null image: the tile stays as it is, and pending_ still goes down.
    background_.run<QImage>(
        [path = tile->path()](const JobContext&) {
            const cv::Mat bgr = read_thumbnail(path, kThumbnailSide);
            return bgr.empty() ? QImage() : qt_image(bgr);
        },
        [this, tile](QImage image) {
            if (!image.isNull()) tile->set_thumbnail(std::move(image));
            --pending_;
        });
}

bool ResultsWindow::viewing() const { return pages_->currentWidget() == viewer_; }

void ResultsWindow::view_mockup(int index) {
    if (index < 0 || index >= static_cast<int>(mockups_.size())) return;
    pages_->setCurrentWidget(viewer_);
    viewer_->show_mockup(index);
    // The focus leaves the tile, so that key presses go to the viewer.
    viewer_->setFocus();
}

void ResultsWindow::back_to_gallery() {
    pages_->setCurrentWidget(scroll_);
    // The mockup last looked at is where the user comes back to.
    const int index = viewer_->current();
    // The viewer's index is -1 until it has shown a mockup.
    if (index < 0 || index >= static_cast<int>(tiles_.size())) return;
    MockupTile* tile = tiles_[static_cast<std::size_t>(index)];
    scroll_->ensureWidgetVisible(tile);
    tile->setFocus();
}

// Moves the focus from the tile at index by an arrow key. Left and Right follow the list, Down
// looks below, and any other key is taken as Up. With nothing in that direction the focus stays;
// it does not wrap round.
void ResultsWindow::step_focus(int index, int key) {
    const int count = static_cast<int>(tiles_.size());
    MockupTile* to = nullptr;
    if (key == Qt::Key_Left || key == Qt::Key_Right) {
        // Along the run, from one folder's last tile to the next one's first.
        const int step = key == Qt::Key_Left ? -1 : 1;
        // With 3 and 4 rejected, Right from 2 goes on to 5. rejected() is false outside the list,
        // so the loop stops at -1 or at count, and the check after it then finds no tile.
        int next = index + step;
        while (rejected(next)) next += step;
        if (next >= 0 && next < count) to = tiles_[static_cast<std::size_t>(next)];
    } else {
        // The nearest row above or below, across folders, and in it the tile
        // nearest in line with this one.
        const bool down = key == Qt::Key_Down;
        // Places are taken within content_, the one widget that holds all the grids, so tiles of
        // different folders can be compared.
        const QPoint from = tiles_[static_cast<std::size_t>(index)]->mapTo(content_, QPoint());
        // Starts beyond any real place, so the first fitting row replaces it. From y 300 with rows
        // at 40, 300 and 560, Down ends at 560 and Up at 40. If no row fits, the value stays and
        // the second pass finds no tile.
        int row = down ? INT_MAX : INT_MIN;
        for (const MockupTile* tile : tiles_) {
            if (tile->isHidden()) continue;
            const int y = tile->mapTo(content_, QPoint()).y();
            if (down ? y > from.y() && y < row : y < from.y() && y > row) row = y;
        }
        int nearest = INT_MAX;
        for (MockupTile* tile : tiles_) {
            if (tile->isHidden()) continue;
            const QPoint at = tile->mapTo(content_, QPoint());
            // From x 400, tiles at 16, 256 and 496 are 384, 144 and 96 away, so the last is taken.
            // Of two equally near, the earlier one wins.
            if (at.y() == row && std::abs(at.x() - from.x()) < nearest) {
                nearest = std::abs(at.x() - from.x());
                to = tile;
            }
        }
    }
    if (!to) return;
    to->setFocus(Qt::OtherFocusReason);
    scroll_->ensureWidgetVisible(to);
}

// The mockup a key press is meant for: the one shown large, or else the tile with the focus. It is
// -1 when the focus is elsewhere, such as on a folder's button.
int ResultsWindow::current_mockup() const {
    if (viewing()) return viewer_->current();
    for (const MockupTile* tile : tiles_) {
        if (tile->hasFocus()) return tile->index();
    }
    return -1;
}

// An index outside the list counts as not rejected, which ends the search in step_focus().
bool ResultsWindow::rejected(int index) const {
    return index >= 0 && index < static_cast<int>(rejected_.size()) &&
           rejected_[static_cast<std::size_t>(index)];
}

// Returns true only once the file is gone and the gallery has dropped it. Until then a refused
// question or a failed delete leaves the window's state as it was.
bool ResultsWindow::reject(int index) {
    if (index < 0 || index >= static_cast<int>(mockups_.size()) || rejected(index)) return false;
    const WrittenMockup& mockup = mockups_[static_cast<std::size_t>(index)];
    const QString file = path_text(mockup.path);
    if (!dialogs_.question(
            this, "Reject mockup",
            "Move " + file + " to the trash? The next run gives its artwork another room.")) {
        return false;
    }
    // If the move fails, deleting for good needs a consent of its own, as it cannot be undone.
    if (!dialogs_.move_to_trash(file)) {
        if (!dialogs_.question(
                this, "Reject mockup",
                "There is no trash for " + file + ". Delete it for good? This cannot be undone.")) {
            return false;
        }
        if (!QFile::remove(file)) {
            dialogs_.warning(this, "Reject mockup", "Cannot delete " + file + ".");
            return false;
        }
    }
    // The history lives with the artworks, named mockups one folder below them.
    const std::string folder =
        folder_part(mockup.artworks.empty() ? mockup.path : mockup.artworks.front());
    // The file is already gone by now, so a failure to record the reject is only reported; the
    // gallery still has to drop the mockup.
    try {
        reject_mockup(folder, mockup.path);
    } catch (const std::exception& error) {
        dialogs_.warning(this, "Reject mockup",
                         file + " is in the trash, but " + QString::fromStdString(error.what()));
    }
    // Set before the new layout and the search for the next tile, as rejected() must already be
    // true for this one.
    rejected_[static_cast<std::size_t>(index)] = true;
    viewer_->leave_out(index);
    MockupTile* tile = tiles_[static_cast<std::size_t>(index)];
    // The tile does not say which grid holds it, so each grid is asked to remove it, and the one
    // whose number of tiles changes gets its count rewritten.
    for (std::size_t g = 0; g < grids_.size(); ++g) {
        TileGrid* grid = grids_[g];
        const std::size_t before = grid->tiles().size();
        grid->remove(tile);
        if (grid->tiles().size() != before) counts_[g]->setText(mockup_count(grid->tiles().size()));
    }
    tile->hide();
    // Going back puts the focus on the rejected mockup's own tile, which is hidden now; the loop
    // below then moves it on.
    if (viewing()) back_to_gallery();
    arrange();
    // The keyboard goes on with the next mockup still there.
    for (int i = index + 1, n = static_cast<int>(tiles_.size()); i < n + index; ++i) {
        // The search wraps round: after rejecting 4 of five tiles it tries 0, 1, 2 and 3, and
        // stops before coming back to 4. If none is left, the focus is not moved.
        if (!rejected(i % n)) {
            tiles_[static_cast<std::size_t>(i % n)]->setFocus();
            break;
        }
    }
    // Sent last, so that a receiver finds the window already without the mockup.
    emit mockup_rejected(file);
    return true;
}

// Serves both the tiles and the viewer. The index must lie within mockups_, as it is not checked
// here.
void ResultsWindow::open_mockup(int index) {
    dialogs_.open_url(local_file_url(mockups_[static_cast<std::size_t>(index)].path));
}

}  // namespace ostrelle
