// The window over a run: following and stopping it, its mockups as pictures,
// the frames of the base mockups, and closing while it goes.
#include <QtCore/qtestsupport_core.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "app/frames_window.h"
#include "app/library_controller.h"
#include "app/main_window.h"
#include "app/mockup_tiles.h"
#include "app/results_window.h"
#include "app/thumbnail_list.h"
#include "core/io/file_io.h"
#include "core/io/folder_lock.h"
#include "core/io/json_format.h"
#include "core/run/settings.h"
#include "library_fixture.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

namespace fs = std::filesystem;

// How long a test waits for another thread before it gives up.
constexpr auto kLimit = std::chrono::seconds(30);

class LibraryFlowTest : public test::LibraryFixture {
protected:
    void SetUp() override {
        test::app();
        LibraryFixture::SetUp();
    }

    std::unique_ptr<MainWindow> open_window() {
        auto window = std::make_unique<MainWindow>(settings(), dialogs, runner, [](const Json&) {});
        window->scan_initial_folders();
        return window;
    }

    // Folders f0, f1, ... of one artwork each, in colours of their own.
    void artwork_folders(int count) {
        for (int i = 0; i < count; ++i) {
            test::save_image(art + "/f" + std::to_string(i) + "/a.png",
                             test::flat_image(60, 80, 30 * i, 40, 200 - 20 * i));
        }
    }

    static QString label(const MainWindow& window, const char* name) {
        return window.findChild<QLabel*>(name)->text();
    }
};

TEST_F(LibraryFlowTest, RunCanBeFollowedAndStopped) {
    prepared_room();
    artwork_folders(4);
    // The first write waits until the test has pressed Stop.
    std::promise<void> pressed;
    std::shared_future<void> stop_pressed = pressed.get_future().share();
    std::promise<void> writing;
    std::future<void> first_write = writing.get_future();
    std::atomic<int> writes{0};
    RunOptions options;
    options.workers = 1;
    options.before_write = [&](const std::string&) {
        if (writes++ != 0) return;
        writing.set_value();
        EXPECT_EQ(stop_pressed.wait_for(kLimit), std::future_status::ready);
    };
    BatchRunner gated(log, options);
    MainWindow window(settings(), dialogs, gated, [](const Json&) {});
    window.scan_initial_folders();
    auto* stop = window.findChild<QPushButton*>("stop_btn");
    auto* bar = window.findChild<QProgressBar*>("run_progress");
    ASSERT_TRUE(stop && bar);
    EXPECT_EQ(bar->accessibleName(), "Run progress");
    EXPECT_FALSE(stop->isEnabled());

    window.controller().create_mockups();
    EXPECT_TRUE(stop->isEnabled());
    ASSERT_EQ(first_write.wait_for(kLimit), std::future_status::ready);
    window.controller().process_checker();
    EXPECT_EQ(bar->text(), "Mockups: 0 of 4");
    stop->click();
    EXPECT_FALSE(stop->isEnabled());
    pressed.set_value();
    wait_for_run(window.controller());

    // The mockup in flight was finished and recorded; no other was started,
    // and the box and the bar say how far the run came.
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text,
              "Stopped: 1 of 4 mockups made; the next run makes the rest.\nMockups created: "
              "1\nImages pasted (total sum on all created mockups): 1\n");
    EXPECT_EQ(bar->text(), "Mockups: 1 of 4");
    EXPECT_FALSE(stop->isEnabled());
    int made = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string folder = art + "/f" + std::to_string(i);
        made += fs::exists(folder + "/mockup_output.jpg");
        if (fs::exists(folder + "/mockup_output.jpg")) {
            EXPECT_EQ(test::read_text(folder + "/images_on_mockups.json").find("room.png") !=
                          std::string::npos,
                      true);
        }
    }
    EXPECT_EQ(made, 1);
}

// Show mockups shows every mockup of the run as a picture.
TEST_F(LibraryFlowTest, ShowMockupsShowsEveryMockup) {
    prepared_room();
    painted_room(base + "/cool.png", {{100, 50, 150, 200}}, 120, 150, 200);
    test::write_text(base + "/cool.json",
                     R"({"contours": [[100, 50, 150, 200]], "colors": [[120, 150, 200]]})");
    for (const char* folder : {"/x", "/y"}) {
        test::save_image(art + folder + "/a.png", test::flat_image(60, 80, 30, 40, 200));
    }
    auto window = open_window();
    auto* show = window->findChild<QPushButton*>("show_mockups_btn");
    ASSERT_TRUE(show);
    EXPECT_FALSE(show->isEnabled());
    window->controller().create_mockups();
    wait_for_run(window->controller());
    ASSERT_TRUE(show->isEnabled());

    show->click();
    auto* results = window->findChild<ResultsWindow*>();
    ASSERT_TRUE(results);
    EXPECT_EQ(results->windowTitle(), "All mockups");
    ASSERT_TRUE(QTest::qWaitFor([&] { return results->thumbnails_pending() == 0; }, 20000));
    std::vector<std::string> shown;
    for (const MockupTile* tile : results->tiles()) {
        EXPECT_FALSE(tile->thumbnail().isNull()) << tile->caption().toStdString();
        // Each says what it holds: the artwork on one of the two rooms.
        EXPECT_TRUE(tile->caption() == "a on room" || tile->caption() == "a on cool")
            << tile->caption().toStdString();
        shown.push_back(tile->path());
    }
    std::vector<std::string> made;
    for (const auto& entry : fs::recursive_directory_iterator(art)) {
        if (entry.path().filename().string().starts_with("mockup_output")) {
            made.push_back(entry.path().string());
        }
    }
    std::sort(shown.begin(), shown.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown, made);

    // Activating a picture opens it; the folder button opens its folder.
    MockupTile* first = results->tiles().front();
    QTest::keyClick(first, Qt::Key_Return);
    auto* open = results->findChild<QPushButton*>("open_folder_btn");
    ASSERT_TRUE(open);
    open->click();
    ASSERT_EQ(dialogs.urls.size(), 2u);
    EXPECT_EQ(dialogs.urls[0].toLocalFile().toStdString(), first->path());
    EXPECT_TRUE(dialogs.urls[1].isLocalFile());
    results->close();
}

// Check base mockups shows the frames numbered, and the pictures moved apart.
TEST_F(LibraryFlowTest, CheckBaseMockupsShowsFrames) {
    // The third painted area is too small to be a frame.
    painted_room(base + "/two.png", {{20, 30, 100, 120}, {200, 40, 150, 100}, {300, 220, 15, 15}});
    painted_room(base + "/plain.png", {});
    dialogs.answers = {true};
    auto window = open_window();  // prepares both and moves plain.png apart
    ASSERT_TRUE(fs::exists(base + "/frame_not_found/plain.png"));
    dialogs.shown.clear();

    window->findChild<QPushButton*>("check_mockups_btn")->click();
    auto* frames = window->findChild<FramesWindow*>();
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->windowTitle(), "Base mockups and their frames");
    EXPECT_TRUE(dialogs.shown.empty());  // no box of the preparation flow
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames->thumbnails_pending() == 0; }, 20000));
    auto* prepared = frames->findChild<QListWidget*>("prepared");
    auto* apart = frames->findChild<QListWidget*>("frame_not_found");
    ASSERT_TRUE(prepared && apart);
    ASSERT_EQ(prepared->count(), 1);
    EXPECT_EQ(prepared->item(0)->text(),
              "two.png\n2 frames\n1 painted area too small, staying pink");
    ASSERT_EQ(apart->count(), 1);
    EXPECT_EQ(apart->item(0)->text(), "plain.png");

    // The frames are outlined in red on the thumbnail, the small area in amber.
    const QImage icon = prepared->item(0)->icon().pixmap(160, 160).toImage();
    int red = 0;
    int amber = 0;
    for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width(); ++x) {
            const QColor c = icon.pixelColor(x, y);
            red += c.red() > 180 && c.green() < 90 && c.blue() < 90;
            amber += c.red() > 220 && c.green() > 140 && c.green() < 200 && c.blue() < 60;
        }
    }
    EXPECT_GT(red, 100);
    EXPECT_GT(amber, 10);

    // The lists grow with the window, their thumbnails with them, and a long
    // caption wraps instead of being cut; each item is named by its caption.
    frames->resize(900, 640);
    frames->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frames));
    const int height = prepared->height();
    auto* list = static_cast<ThumbnailList*>(prepared);
    frames->resize(1600, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return prepared->height() > height + 200; }, 5000));
    EXPECT_GT(list->side(), ThumbnailList::kSide);
    EXPECT_EQ(prepared->iconSize(), QSize(list->side(), list->side() * 3 / 4));
    EXPECT_TRUE(prepared->wordWrap());
    EXPECT_GE(prepared->gridSize().height(),
              list->side() * 3 / 4 + 3 * prepared->fontMetrics().lineSpacing());
    // Made again, larger, once the window rests.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return prepared->item(0)->icon().availableSizes().value(0).width() >
                   ThumbnailList::kSide;
        },
        20000));
    QAccessibleInterface* items = QAccessible::queryAccessibleInterface(prepared);
    ASSERT_TRUE(items);
    bool named = false;
    for (int i = 0; i < items->childCount(); ++i) {
        named |= items->child(i)->text(QAccessible::Name) ==
                 "two.png, 2 frames, 1 painted area too small, staying pink";
    }
    EXPECT_TRUE(named);
    frames->close();
}

// Check base mockups puts a picture back as it was before preparation, from
// its place or from frame_not_found, after a yes, and forgets the originals.
TEST_F(LibraryFlowTest, CheckBaseMockupsUndoesAndForgets) {
    painted_room(base + "/two.png", {{20, 30, 100, 120}, {200, 40, 150, 100}});
    painted_room(base + "/one.png", {{40, 30, 120, 100}});
    painted_room(base + "/plain.png", {});
    const std::string two = test::read_text(base + "/two.png");
    const std::string plain = test::read_text(base + "/plain.png");
    dialogs.answers = {true};
    auto window = open_window();
    ASSERT_TRUE(fs::exists(base + "/frame_not_found/plain.png"));

    window->findChild<QPushButton*>("check_mockups_btn")->click();
    auto* frames = window->findChild<FramesWindow*>();
    ASSERT_TRUE(frames);
    const auto settled = [&] {
        return QTest::qWaitFor(
            [&] { return frames->thumbnails_pending() == 0 && !frames->counting_originals(); },
            20000);
    };
    ASSERT_TRUE(settled());
    auto* label = frames->findChild<QLabel*>("originals_label");
    auto* undo = frames->findChild<QPushButton*>("undo_btn");
    auto* forget = frames->findChild<QPushButton*>("forget_btn");
    ASSERT_TRUE(label && undo && forget);
    EXPECT_TRUE(label->text().startsWith("Originals kept since preparation: 3 pictures, "))
        << label->text().toStdString();
    EXPECT_FALSE(undo->isEnabled());
    EXPECT_TRUE(forget->isEnabled());

    const auto select = [&](const char* list, const std::string& name) {
        auto* pictures = frames->findChild<QListWidget*>(list);
        ASSERT_TRUE(pictures);
        for (int i = 0; i < pictures->count(); ++i) {
            if (pictures->item(i)->text().startsWith(QString::fromStdString(name))) {
                pictures->setCurrentItem(pictures->item(i));
            }
        }
    };
    select("prepared", "two.png");
    EXPECT_EQ(frames->selected_picture(), base + "/two.png");
    ASSERT_TRUE(undo->isEnabled());

    // No: nothing changes.
    dialogs.shown.clear();
    dialogs.answers = {false};
    undo->click();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Undo preparation");
    EXPECT_EQ(dialogs.shown[0].text, box_text::undo_question(base + "/two.png"));
    EXPECT_NE(test::read_text(base + "/two.png"), two);

    // Yes: the picture is back, its frames gone, and it is to be prepared again
    // without the question being asked now.
    dialogs.shown.clear();
    dialogs.answers = {true};
    undo->click();
    ASSERT_TRUE(settled());
    EXPECT_EQ(test::read_text(base + "/two.png"), two);
    EXPECT_FALSE(fs::exists(base + "/two.json"));
    EXPECT_EQ(window->controller().base_mockups(), std::vector<std::string>{base + "/one.png"});
    ASSERT_EQ(dialogs.shown.size(), 1u) << dialogs.shown.back().title.toStdString();
    EXPECT_EQ(frames->findChild<QListWidget*>("prepared")->count(), 1);
    EXPECT_TRUE(label->text().startsWith("Originals kept since preparation: 2 pictures, "));

    select("frame_not_found", "plain.png");
    dialogs.answers = {true};
    undo->click();
    ASSERT_TRUE(settled());
    EXPECT_EQ(test::read_text(base + "/plain.png"), plain);
    EXPECT_FALSE(fs::exists(base + "/frame_not_found/plain.png"));
    EXPECT_EQ(frames->findChild<QListWidget*>("frame_not_found"), nullptr);

    dialogs.shown.clear();
    dialogs.answers = {true};
    forget->click();
    ASSERT_TRUE(settled());
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[0].title, "Forget originals");
    EXPECT_TRUE(dialogs.shown[1].text.startsWith("Deleted 1 kept originals: "))
        << dialogs.shown[1].text.toStdString();
    EXPECT_FALSE(fs::exists(base + "/.ostrelle-originals"));
    EXPECT_EQ(label->text(), "No originals kept");
    EXPECT_FALSE(forget->isEnabled());
    frames->close();
}

// Preparation runs while the window goes on: its progress dialog counts the
// pictures, and closing the window waits until the last one is prepared.
TEST_F(LibraryFlowTest, PreparationShowsProgress) {
    for (const char* name : {"/one.png", "/two.png", "/three.png"}) {
        painted_room(base + name, {{40, 40, 120, 160}});
    }
    dialogs.answers = {true};
    MainWindow window(settings(), dialogs, runner, [](const Json&) {});
    window.show();
    bool open_after_close = false;
    QString label_after_one;
    int value_after_one = -1;
    int maximum = -1;
    // Holds preparation after a picture until a call queued to the window has run.
    const auto on_window_thread = [&window](std::function<void()> call) {
        auto answer = std::make_shared<std::promise<void>>();
        QMetaObject::invokeMethod(
            &window,
            [call, answer] {
                call();
                answer->set_value();
            },
            Qt::QueuedConnection);
        EXPECT_EQ(answer->get_future().wait_for(kLimit), std::future_status::ready);
    };
    window.controller().set_preparation_hook([&](std::size_t done) {
        if (done == 1) {
            on_window_thread([&] {
                window.close();
                open_after_close = window.isVisible();
            });
        }
        if (done == 2) {
            // The progress of the first picture has been shown by now.
            on_window_thread([&] {
                auto* progress = window.findChild<QProgressDialog*>();
                ASSERT_TRUE(progress);
                label_after_one = progress->labelText();
                value_after_one = progress->value();
                maximum = progress->maximum();
            });
        }
    });

    window.scan_initial_folders();

    EXPECT_TRUE(open_after_close);
    EXPECT_EQ(label_after_one, "Preparing base mockups\nPrepared: 1 of 3");
    EXPECT_EQ(value_after_one, 1);
    EXPECT_EQ(maximum, 3);
    EXPECT_EQ(window.findChild<QProgressDialog*>(), nullptr);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"question:New base mockups found",
                                                 "information:Finished"}));
    for (const char* name : {"/one.json", "/two.json", "/three.json"}) {
        EXPECT_TRUE(fs::exists(base + name)) << name;
    }
    window.close();
    EXPECT_FALSE(window.isVisible());
}

// Closing during a run still writes every folder.
// Closing during a run asks: stop after the mockups in progress, or keep the
// window until the run ends (either closes it then, without boxes), or Cancel.
TEST_F(LibraryFlowTest, ClosingMidRunAsksAndClosesWhenTheRunEnds) {
    prepared_room();
    artwork_folders(6);
    for (const auto& [what, choice] : {std::pair{"stop", 0}, {"keep", 1}, {"cancel", 2}}) {
        SCOPED_TRACE(what);
        for (int i = 0; i < 6; ++i) {
            const std::string folder = art + "/f" + std::to_string(i);
            for (const auto& entry : fs::directory_iterator(folder)) {
                if (entry.path().filename() != "a.png") fs::remove(entry.path());
            }
        }
        dialogs.shown.clear();
        // No mockup is written until the question has been answered.
        std::promise<void> answered;
        std::shared_future<void> answer = answered.get_future().share();
        RunOptions options;
        options.workers = 2;
        options.before_write = [&](const std::string&) {
            EXPECT_EQ(answer.wait_for(kLimit), std::future_status::ready);
        };
        BatchRunner gated(log, options);
        auto window = std::make_unique<MainWindow>(settings(), dialogs, gated, [](const Json&) {});
        window->scan_initial_folders();
        window->show();
        window->controller().create_mockups();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window->controller().executor()->progress().planned.load(); }, 20000));
        dialogs.choices = {choice};
        window->close();
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].kind, "choose");
        EXPECT_EQ(dialogs.shown[0].text,
                  "0 of 6 mockups are made. Stop after the mockups in progress, or keep the "
                  "window until the run ends? Either way the window closes then.");
        EXPECT_EQ(dialogs.choices_offered.back(),
                  QStringList({"Stop after these mockups", "Keep the window until the run ends",
                               "Cancel"}));
        EXPECT_TRUE(window->isVisible());  // not while the run goes on
        window->controller().process_checker();
        if (choice != 2) {
            EXPECT_EQ(label(*window, "run_label"),
                      choice == 0
                          ? "Stopping; the window closes when the mockups in progress are made"
                          : "The window closes when the run ends");
        }
        answered.set_value();
        wait_for_run(window->controller());
        QCoreApplication::processEvents();

        int made = 0;
        for (int i = 0; i < 6; ++i) {
            made += fs::exists(art + "/f" + std::to_string(i) + "/mockup_output.jpg");
        }
        if (choice == 2) {
            EXPECT_TRUE(window->isVisible());
            EXPECT_EQ(made, 6);
            EXPECT_EQ(dialogs.shown.back().title, "Finished");
        } else {
            EXPECT_FALSE(window->isVisible());
            EXPECT_EQ(dialogs.shown.size(), 1u);  // no Finished box for a closing window
            if (choice == 0) {
                EXPECT_LE(made, 2);  // only those in progress when it was stopped
            } else {
                EXPECT_EQ(made, 6);
            }
        }
        window.reset();
        gated.wait_until_idle();
    }
}

// Show mockups opens on every mockup made so far, the last run's marked new;
// Make again remakes them all in the output of now; a rejected one goes to
// the trash and out of the history, and no run puts its artwork on that room
// again.
TEST_F(LibraryFlowTest, GalleryShowsEveryMockupAndRejectsAndMakesAgain) {
    // The trash of the test's own home.
    const test::TempDir data_home;
    const QByteArray old_data_home = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data_home.path()));
    prepared_room();
    painted_room(base + "/cool.png", {{100, 50, 150, 200}}, 120, 150, 200);
    test::write_text(base + "/cool.json",
                     R"({"contours": [[100, 50, 150, 200]], "colors": [[120, 150, 200]]})");
    test::save_image(art + "/x/a.png", test::flat_image(60, 80, 30, 40, 200));
    config["mockups_limit_per_image"] = 1;
    auto window = open_window();
    auto* show = window->findChild<QPushButton*>("show_mockups_btn");
    auto* again = window->findChild<QPushButton*>("make_again_btn");
    ASSERT_TRUE(show && again);
    EXPECT_FALSE(again->isEnabled());
    window->controller().create_mockups();
    wait_for_run(window->controller());
    const std::string first = art + "/x/mockup_output.jpg";
    ASSERT_TRUE(fs::exists(first));
    window->controller().create_mockups();  // the second room
    wait_for_run(window->controller());
    EXPECT_TRUE(again->isEnabled());

    // A window opened anew finds them from the folder alone.
    window = open_window();
    show = window->findChild<QPushButton*>("show_mockups_btn");
    ASSERT_TRUE(show->isEnabled());
    show->click();
    auto* results = window->findChild<ResultsWindow*>();
    ASSERT_TRUE(results);
    EXPECT_EQ(results->windowTitle(), "All mockups");
    ASSERT_EQ(results->tiles().size(), 2u);
    EXPECT_EQ(results->tiles()[0]->path(), first);
    for (const MockupTile* tile : results->tiles()) EXPECT_FALSE(tile->is_new());
    results->close();

    // Make again in WebP: the same two pairs, new files, the old ones gone.
    const std::string history = test::read_text(art + "/x/images_on_mockups.json");
    config["output_format"] = "webp";
    window = open_window();
    window->findChild<QPushButton*>("make_again_btn")->click();
    wait_for_run(window->controller());
    EXPECT_EQ(test::read_text(art + "/x/images_on_mockups.json"), history);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(art + "/x/mockup_output.webp"));
    EXPECT_TRUE(fs::exists(art + "/x/mockup_output_0.webp"));
    window->findChild<QPushButton*>("show_mockups_btn")->click();
    results = window->findChild<ResultsWindow*>();
    ASSERT_EQ(results->tiles().size(), 2u);
    for (const MockupTile* tile : results->tiles()) EXPECT_TRUE(tile->is_new());

    // Reject the first with the Delete key; No first keeps it.
    MockupTile* tile = results->tiles()[0];
    const std::string rejected = tile->path();
    const QString room =
        QString::fromStdString(parse_json(history)[art + "/x/a.png"][0].get<std::string>());
    results->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(results));
    QApplication::setActiveWindow(results);
    tile->setFocus();
    dialogs.answers = {false};
    QTest::keyClick(tile, Qt::Key_Delete);
    EXPECT_TRUE(fs::exists(rejected));
    EXPECT_FALSE(results->rejected(0));
    dialogs.answers = {true};
    QTest::keyClick(tile, Qt::Key_Delete);
    EXPECT_EQ(dialogs.shown.back().text,
              "Move " + QString::fromStdString(rejected) +
                  " to the trash? The next run gives its artwork another room.");
    EXPECT_TRUE(results->rejected(0));
    EXPECT_TRUE(tile->isHidden());
    EXPECT_FALSE(fs::exists(rejected));
    EXPECT_TRUE(fs::exists(data_home.path() + "/Trash/files/mockup_output.webp"));
    const Json left = parse_json(test::read_text(art + "/x/images_on_mockups.json"));
    EXPECT_EQ(left[art + "/x/a.png"].size(), 1u);
    EXPECT_NE(left[art + "/x/a.png"][0].get<std::string>(), room.toStdString());
    results->close();

    // The rejected room is free in the history but not given to the artwork
    // again: that would make the very mockup rejected. The other is taken.
    window->controller().create_mockups();
    wait_for_run(window->controller());
    EXPECT_TRUE(window->controller().last_totals().written.empty());
    qputenv("XDG_DATA_HOME", old_data_home);
}

}  // namespace
}  // namespace ostrelle
