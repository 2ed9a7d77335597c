// The galleries: the mockups of a run with their captions, the large view
// that pages through the whole run, tiles that grow with the window, and
// pictures whose names are not UTF-8, as Linux allows.
#include <QtCore/qtestsupport_core.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleHints>
#include <QTest>
#include <filesystem>

#include "app/frames_window.h"
#include "app/mockup_tiles.h"
#include "app/mockup_viewer.h"
#include "app/results_window.h"
#include "app/size_text.h"
#include "app/thumbnail_list.h"
#include "app_support.h"
#include "core/plan/mockup_list.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

template <typename Window>
void wait_for_thumbnails(const Window& window) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.thumbnails_pending() == 0; }, 20000));
}

WrittenMockup written(std::string path, std::string room = {},
                      std::vector<std::string> artworks = {}) {
    WrittenMockup mockup;
    mockup.path = std::move(path);
    mockup.room = std::move(room);
    mockup.artworks = std::move(artworks);
    return mockup;
}

TEST(MockupCaption, ArtworkOnRoom) {
    const struct {
        WrittenMockup mockup;
        const char* caption;
    } cases[] = {
        {written("/out/poppies/mockup_1.jpg", "/bases/living_room.png",
                 {"/art/poppies.jpg", "/art/irises.jpg"}),
         "poppies on living_room"},
        // Only the last extension goes; a leading dot is part of the name.
        {written("/o/m.jpg", "/b/.hidden", {"/a/v1.2.final.tif"}), "v1.2.final on .hidden"},
        // A mockup that does not say what it holds keeps its file name.
        {written("/out/mockup_output3.webp"), "mockup_output3"},
    };
    for (const auto& c : cases) EXPECT_EQ(mockup_caption(c.mockup), c.caption);
}

// A screen reader finds every mockup tile as a list item named by its caption.
TEST(MockupTile, AccessibleByItsCaption) {
    test::app();
    QWidget grid;
    MockupTile tile(0, written("/out/m.jpg", "/b/living_room.png", {"/a/poppies.jpg"}), &grid);
    QAccessibleInterface* item = QAccessible::queryAccessibleInterface(&tile);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->role(), QAccessible::ListItem);
    EXPECT_EQ(item->text(QAccessible::Name), "poppies on living_room");
    QAccessibleInterface* parent = QAccessible::queryAccessibleInterface(&grid);
    ASSERT_TRUE(parent);
    ASSERT_EQ(parent->childCount(), 1);
    EXPECT_EQ(parent->child(0)->text(QAccessible::Name), "poppies on living_room");
}

// Check base mockups' thumbnails grow with the list, as many columns of
// about kColumnWidth as fit side by side, none pushed to the next row.
TEST(ThumbnailList, ColumnsFitAsTheListGrows) {
    test::app();
    ThumbnailList list(nullptr);
    list.show();
    const struct {
        int width, height;
    } sizes[] = {{300, 500}, {640, 500}, {900, 500}, {1366, 500}, {2560, 500}, {1366, 200}};
    for (const auto [width, height] : sizes) {
        list.resize(width, height);
        QCoreApplication::sendPostedEvents();
        const int room = list.viewport()->width() -
                         (list.verticalScrollBar()->isVisible()
                              ? 0
                              : list.style()->pixelMetric(QStyle::PM_ScrollBarExtent));
        const int columns = std::max(1, room / ThumbnailList::kColumnWidth);
        EXPECT_GE(list.side(), ThumbnailList::kMinSide) << width;
        // A row and its caption show whole.
        EXPECT_LE(list.gridSize().height(), list.viewport()->height()) << width;
        EXPECT_LE(list.side(), ThumbnailList::kMaxSide) << width;
        EXPECT_EQ(list.iconSize(), QSize(list.side(), list.side() * 3 / 4)) << width;
        if (list.side() > ThumbnailList::kMinSide) {
            EXPECT_LE(columns * list.gridSize().width(), room) << width;
        }
        if (width >= 900 && height >= 500) {
            EXPECT_GT(list.side(), ThumbnailList::kSide) << width;
        }
    }
}

TEST(TileLayout, AboutTwoHundredFortyAndGrowingWithTheWidth) {
    int last_span = 0;
    for (int width : {300, 600, 900, 1334, 1900, 3800}) {
        const TileLayout layout = tile_layout(width);
        SCOPED_TRACE(width);
        EXPECT_GE(layout.side, 160);
        // The tiles fill the width, gaps and padding counted.
        const int span = layout.columns * (layout.side + 2 * MockupTile::kPadding) +
                         (layout.columns - 1) * MockupTile::kSpacing;
        EXPECT_LE(span, std::max(width, 160 + 2 * MockupTile::kPadding));
        if (width >= 600) {
            EXPECT_GE(layout.side, 200);
            EXPECT_LE(layout.side, 300);
            EXPECT_GT(span, width - layout.columns);
        }
        EXPECT_GT(span, last_span);
        last_span = span;
    }
}

class ResultsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        // Two folders: three mockups, then one; large enough that the
        // thumbnails are read at their full size.
        const char* const names[][3] = {{"a", "poppies", "living_room"},
                                        {"a", "irises", "kitchen"},
                                        {"a", "a_very_long_artwork_name_that_cannot_fit", "hall"},
                                        {"b", "sunflowers", "study"}};
        int shade = 40;
        for (const auto& [folder, artwork, room] : names) {
            WrittenMockup mockup;
            mockup.path = dir.path() + "/" + folder + "/" + artwork + "_on_" + room + ".jpg";
            mockup.room = dir.path() + "/bases/" + room + ".png";
            mockup.artworks = {dir.path() + "/art/" + artwork + ".jpg"};
            mockup.width = 800;
            mockup.height = 600;
            test::save_image(mockup.path, test::flat_image(800, 600, shade, 120, 200 - shade));
            mockup.bytes = static_cast<std::size_t>(
                std::filesystem::file_size(std::filesystem::path(mockup.path)));
            totals.written.push_back(mockup);
            shade += 40;
        }
    }

    std::unique_ptr<ResultsWindow> shown_window(QSize size = {1366, 768}) {
        auto window = std::make_unique<ResultsWindow>(totals, dialogs);
        window->resize(size);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        wait_for_thumbnails(*window);
        return window;
    }

    test::TempDir dir;
    RunTotals totals;
    test::FakeDialogs dialogs;
};

// Tiles carry their captions, cut to fit with the path in the tool tip, and
// sharp thumbnails; each folder has its heading and its button.
TEST_F(ResultsWindowTest, TilesCaptionedUnderFolderHeadings) {
    auto window = shown_window();
    ASSERT_EQ(window->tiles().size(), 4u);
    const char* const captions[] = {"poppies on living_room", "irises on kitchen",
                                    "a_very_long_artwork_name_that_cannot_fit on hall",
                                    "sunflowers on study"};
    for (std::size_t i = 0; i < 4; ++i) {
        const MockupTile* tile = window->tiles()[i];
        EXPECT_EQ(tile->caption(), captions[i]);
        EXPECT_EQ(tile->accessibleName(), captions[i]);
        EXPECT_EQ(tile->toolTip().toStdString(), totals.written[i].path);
        // Read larger than the tile, so it stays sharp as the tile grows.
        EXPECT_EQ(tile->thumbnail().width(), 480) << i;
        EXPECT_LE(tile->fontMetrics().horizontalAdvance(tile->shown_caption()), tile->width());
    }
    EXPECT_EQ(window->tiles()[0]->shown_caption(), captions[0]);
    EXPECT_NE(window->tiles()[2]->shown_caption(), captions[2]);  // elided

    QStringList counts;
    for (QLabel* label : window->findChildren<QLabel*>("folder_count")) counts << label->text();
    EXPECT_EQ(counts, QStringList({"3 mockups", "1 mockup"}));
    const QList<QPushButton*> open = window->findChildren<QPushButton*>("open_folder_btn");
    ASSERT_EQ(open.size(), 2);
    EXPECT_EQ(open[1]->text(), "Open folder");
    open[1]->click();
    ASSERT_EQ(dialogs.urls.size(), 1u);
    EXPECT_EQ(dialogs.urls[0].toLocalFile().toStdString(), dir.path() + "/b");
}

// A wider window gives the tiles more columns or more size, never less.
TEST_F(ResultsWindowTest, ThumbnailsGrowWithTheWindow) {
    auto window = shown_window({900, 640});
    const MockupTile* first = window->tiles()[0];
    const int narrow_side = first->width();
    const int narrow_columns = window->tiles()[1]->y() == first->y() ? 2 : 1;
    EXPECT_GE(narrow_side, 200);
    window->resize(1900, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->width() != narrow_side; }, 5000));
    EXPECT_GT(first->width(), 200);
    // All three of the first folder stand in one row now.
    EXPECT_EQ(window->tiles()[2]->y(), first->y());
    EXPECT_GE(first->width() * 3, narrow_side * narrow_columns);
}

// A click shows the mockup large; Previous and Next (buttons or keys) go
// across the whole run, folders and all; Back and Escape return.
TEST_F(ResultsWindowTest, ViewerPagesThroughTheRun) {
    auto window = shown_window();
    MockupViewer& viewer = window->viewer();
    MockupTile* second = window->tiles()[1];
    QTest::mouseClick(second, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->viewing(); }, 5000));
    EXPECT_EQ(viewer.current(), 1);
    EXPECT_EQ(viewer.caption_text(), "irises on kitchen");
    EXPECT_EQ(viewer.position_text(), "2 of 4");
    EXPECT_EQ(viewer.size_text(),
              QString("800 ") + QChar(0x00D7) + " 600 pixels, " +
                  file_size_text(static_cast<long long>(totals.written[1].bytes)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !viewer.loading(); }, 20000));
    EXPECT_EQ(viewer.picture().picture().size(), QSize(800, 600));

    auto* previous = viewer.findChild<QPushButton*>("previous_btn");
    auto* next = viewer.findChild<QPushButton*>("next_btn");
    next->click();
    next->click();
    EXPECT_EQ(viewer.current(), 3);  // into the second folder
    EXPECT_EQ(viewer.caption_text(), "sunflowers on study");
    EXPECT_FALSE(next->isEnabled());
    QTest::keyClick(&viewer, Qt::Key_Right);  // the last stays
    EXPECT_EQ(viewer.current(), 3);
    for (int i = 0; i < 4; ++i) QTest::keyClick(&viewer, Qt::Key_Left);
    EXPECT_EQ(viewer.current(), 0);
    EXPECT_FALSE(previous->isEnabled());
    previous->click();
    EXPECT_EQ(viewer.current(), 0);
    QTest::keyClick(&viewer, Qt::Key_Right);
    EXPECT_EQ(viewer.position_text(), "2 of 4");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !viewer.loading(); }, 20000));
    EXPECT_EQ(viewer.picture().picture().size(), QSize(800, 600));

    // Enter opens the file in the system's viewer from here too.
    QTest::keyClick(&viewer, Qt::Key_Return);
    ASSERT_EQ(dialogs.urls.size(), 1u);
    EXPECT_EQ(dialogs.urls[0].toLocalFile().toStdString(), totals.written[1].path);

    QTest::keyClick(&viewer, Qt::Key_Escape);
    EXPECT_FALSE(window->viewing());
    EXPECT_TRUE(second->hasFocus());  // back where the user was
    window->view_mockup(2);
    viewer.findChild<QPushButton*>("back_btn")->click();
    EXPECT_FALSE(window->viewing());
    EXPECT_TRUE(window->tiles()[2]->hasFocus());
}

// Escape goes back from the large view first, then closes the gallery; Ctrl+W
// closes it from anywhere, and so it does the frames window. Enter presses a
// focused button.
TEST_F(ResultsWindowTest, EscapeAndCtrlWClose) {
    auto window = shown_window();
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    window->view_mockup(1);
    QTest::keyClick(&window->viewer(), Qt::Key_Escape);
    EXPECT_FALSE(window->viewing());
    EXPECT_TRUE(window->isVisible());
    QTest::keyClick(window->tiles()[1], Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());

    window = shown_window();
    QApplication::setActiveWindow(window.get());
    window->view_mockup(2);
    auto* back = window->viewer().findChild<QPushButton*>("back_btn");
    back->setFocus();
    QTest::keyClick(back, Qt::Key_Return);  // the button, not the viewer's Enter
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->viewing(); }, 5000));
    EXPECT_TRUE(dialogs.urls.empty());
    QTest::keyClick(window->tiles()[2], Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(window->isVisible());

    FramesWindow frames({}, dir.path(), dialogs);
    frames.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&frames));
    QApplication::setActiveWindow(&frames);
    QTest::keyClick(&frames, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(frames.isVisible());
    frames.show();
    QApplication::setActiveWindow(&frames);
    QTest::keyClick(frames.focusWidget() ? frames.focusWidget() : &frames, Qt::Key_Escape);
    EXPECT_FALSE(frames.isVisible());
}

// Without a trash, Reject asks before deleting for good; No keeps the file
// and its records. The viewer's button rejects the mockup it shows.
TEST_F(ResultsWindowTest, WithoutATrashRejectAsksBeforeDeleting) {
    MockupList list;
    for (const WrittenMockup& mockup : totals.written) {
        list.mockups.push_back({mockup.path, mockup.room, mockup.artworks});
    }
    std::filesystem::create_directories(dir.path() + "/art");
    write_mockup_list(dir.path() + "/art", list);
    dialogs.trash_available = false;
    for (const bool agreed : {false, true}) {
        SCOPED_TRACE(agreed ? "deleted" : "kept");
        auto window = shown_window();
        window->view_mockup(1);
        dialogs.answers = {true, agreed};
        window->viewer().findChild<QPushButton*>("reject_btn")->click();
        const std::string path = totals.written[1].path;
        EXPECT_EQ(dialogs.shown.back().text, "There is no trash for " +
                                                 QString::fromStdString(path) +
                                                 ". Delete it for good? This cannot be undone.");
        EXPECT_EQ(std::filesystem::exists(path), !agreed);
        EXPECT_EQ(window->rejected(1), agreed);
        EXPECT_EQ(read_mockup_list(dir.path() + "/art").find(path) == nullptr, agreed);
        EXPECT_EQ(window->viewing(), !agreed);  // back to the gallery once rejected
    }
}

// Enter and a double-click open the file as before, without the large view;
// the arrow keys go from tile to tile, across folders.
TEST_F(ResultsWindowTest, KeysAndDoubleClickOnTiles) {
    auto window = shown_window();
    const auto& tiles = window->tiles();
    EXPECT_TRUE(tiles[0]->hasFocus());
    const struct {
        int from;
        Qt::Key key;
        int to;
    } steps[] = {{0, Qt::Key_Right, 1}, {1, Qt::Key_Down, 3},  {3, Qt::Key_Up, 0},
                 {3, Qt::Key_Left, 2},  {3, Qt::Key_Right, 3}, {0, Qt::Key_Up, 0}};
    for (const auto& step : steps) {
        tiles[static_cast<std::size_t>(step.from)]->setFocus();
        QTest::keyClick(tiles[static_cast<std::size_t>(step.from)], step.key);
        EXPECT_TRUE(tiles[static_cast<std::size_t>(step.to)]->hasFocus())
            << step.from << " " << step.key;
    }

    MockupTile* tile = window->tiles()[3];
    tile->setFocus();
    QTest::keyClick(tile, Qt::Key_Enter);
    QTest::mouseDClick(window->tiles()[0], Qt::LeftButton);
    ASSERT_EQ(dialogs.urls.size(), 2u);
    EXPECT_EQ(dialogs.urls[0].toLocalFile().toStdString(), totals.written[3].path);
    EXPECT_EQ(dialogs.urls[1].toLocalFile().toStdString(), totals.written[0].path);
    // The double-click's first click chooses nothing once the second has come.
    QTest::qWait(QApplication::styleHints()->mouseDoubleClickInterval() + 100);
    EXPECT_FALSE(window->viewing());
}

// A long run reads the thumbnails of the tiles in view, and the others as
// they are scrolled to.
TEST(Galleries, ThumbnailsReadAsTheyComeIntoView) {
    test::app();
    test::TempDir dir;
    const std::string picture = dir.path() + "/m.png";
    test::save_image(picture, test::flat_image(60, 40, 90, 90, 90));
    RunTotals totals;
    for (int i = 0; i < 90; ++i) totals.written.push_back(written(picture));
    test::FakeDialogs dialogs;
    ResultsWindow window(totals, dialogs);
    window.resize(900, 640);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    wait_for_thumbnails(window);
    const MockupTile* last = window.tiles().back();
    EXPECT_TRUE(window.tiles().front()->thumbnail_asked());
    EXPECT_FALSE(last->thumbnail_asked());

    auto* scroll = window.findChild<QScrollArea*>("gallery");
    ASSERT_TRUE(scroll);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    wait_for_thumbnails(window);
    EXPECT_FALSE(last->thumbnail().isNull());
}

#ifndef _WIN32
// The file a file: URL names, in the file system's bytes.
std::string bytes_of(const QUrl& url) {
    EXPECT_TRUE(url.isLocalFile()) << url.toString().toStdString();
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
}

// Pictures whose names are not UTF-8 show and open.
TEST(Galleries, NonUtf8NamesShowAndOpen) {
    test::app();
    test::TempDir dir;
    const std::string folder = dir.path() + "/caf\xe9";  // Latin-1
    const std::string mockup = folder + "/mockup_output\xff.jpg";
    const std::string apart = dir.path() + "/bases/frame_not_found/room\xff\xfe.png";
    test::save_image(mockup, test::flat_image(60, 40, 200, 30, 30));
    test::save_image(apart, test::flat_image(60, 40, 30, 200, 30));

    test::FakeDialogs dialogs;
    RunTotals totals;
    totals.written = {written(mockup)};
    ResultsWindow results(totals, dialogs);
    wait_for_thumbnails(results);
    ASSERT_EQ(results.tiles().size(), 1u);
    MockupTile* tile = results.tiles()[0];
    EXPECT_FALSE(tile->thumbnail().isNull());
    EXPECT_EQ(tile->path(), mockup);
    QTest::keyClick(tile, Qt::Key_Return);
    ASSERT_EQ(dialogs.urls.size(), 1u);
    EXPECT_EQ(bytes_of(dialogs.urls.back()), mockup);
    results.findChild<QPushButton*>("open_folder_btn")->click();  // its folder
    EXPECT_EQ(bytes_of(dialogs.urls.back()), folder);
    // The large view reads it, and takes its size from the file.
    results.view_mockup(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !results.viewer().loading(); }, 20000));
    EXPECT_EQ(results.viewer().picture().picture().size(), QSize(60, 40));
    EXPECT_TRUE(results.viewer().size_text().startsWith(QString("60 ") + QChar(0x00D7) + " 40"));

    FramesWindow frames({}, dir.path() + "/bases", dialogs);
    wait_for_thumbnails(frames);
    QListWidget* list = frames.findChild<QListWidget*>("frame_not_found");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 1);
    QListWidgetItem* item = list->item(0);
    EXPECT_FALSE(item->icon().isNull());
    EXPECT_EQ(ThumbnailList::path_of(*item), apart);
    emit list->itemActivated(item);
    EXPECT_EQ(bytes_of(dialogs.urls.back()), apart);
}
#endif

}  // namespace
}  // namespace ostrelle
