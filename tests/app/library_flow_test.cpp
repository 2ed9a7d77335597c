// The window's scans, the preparation question, the quarantine and whole runs,
// driven through the dialog interface with a library drawn by the test.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/frames_window.h"
#include "app/main_window.h"
#include "app/results_window.h"
#include "app_support.h"
#include "core/file_io.h"
#include "core/folder_lock.h"
#include "core/json_format.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

namespace fs = std::filesystem;

class LibraryFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        base = dir.path() + "/bases";
        art = dir.path() + "/art";
        fs::create_directories(base);
        fs::create_directories(art);
        config = default_config(dir.path());
        config["base_mockups_path"] = base;
        config["images_path"] = art;
    }

    // A room with the given frames painted in the marker colour.
    void painted_room(const std::string& path, const std::vector<cv::Rect>& frames, int r = 200,
                      int g = 190, int b = 170) {
        cv::Mat room = test::flat_image(400, 300, r, g, b);
        for (const cv::Rect& frame : frames) test::paint_marker(room, frame);
        test::save_image(path, room);
    }

    // One base mockup that is ready: painted, with its sidecar.
    void prepared_room() {
        painted_room(base + "/room.png", {{100, 50, 150, 200}}, 220, 180, 140);
        test::write_text(base + "/room.json",
                         R"({"contours": [[100, 50, 150, 200]], "colors": [[220, 180, 140]]})");
    }

    std::unique_ptr<MainWindow> open_window() {
        auto window = std::make_unique<MainWindow>(config, dialogs, runner, [](const Json&) {});
        window->scan_initial_folders();
        return window;
    }

    // Lets queued calls from the workers reach the window until the run ends.
    static void wait_for_run(MainWindow& window) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (window.run_in_progress() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(window.run_in_progress());
    }

    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& shown : dialogs.shown)
            out.push_back(shown.kind + ":" + shown.title.toStdString());
        return out;
    }

    static QString label(const MainWindow& window, const char* name) {
        return window.findChild<QLabel*>(name)->text();
    }

    test::TempDir dir;
    std::string base;
    std::string art;
    Json config;
    test::FakeDialogs dialogs;
    BatchRunner runner{2};
};

TEST_F(LibraryFlowTest, YesPreparesThenQuarantinesPicturesWithoutFrames) {
    painted_room(base + "/one.png", {{40, 40, 120, 160}});
    painted_room(base + "/sub/two.png", {{20, 30, 100, 120}, {200, 40, 150, 100}});
    painted_room(base + "/sub/plain.png", {});
    dialogs.answers = {true};

    auto window = open_window();

    EXPECT_EQ(kinds(),
              (std::vector<std::string>{"question:New base mockups found", "information:Finished",
                                        "warning:Base mockups without frames found"}));
    EXPECT_TRUE(dialogs.shown[0].text.startsWith("3 pictures were found without .json files"));
    EXPECT_TRUE(dialogs.shown[2].text.startsWith("1 base mockups in chosen folder has no frame"));
    EXPECT_EQ(window->base_mockups().size(), 2u);
    EXPECT_TRUE(fs::exists(base + "/sub/frame_not_found/plain.png"));
    EXPECT_FALSE(fs::exists(base + "/sub/plain.json"));
    const Json two = parse_json(test::read_text(base + "/sub/two.json"));
    EXPECT_EQ(two["contours"], parse_json("[[200, 40, 150, 100], [20, 30, 100, 120]]"));
    EXPECT_EQ(label(*window, "select_mockups_label"),
              QString::fromStdString(base) + "\n2 base mockups found");
    for (const char* name : {"select_mockups_btn", "select_images_btn", "run_btn"}) {
        EXPECT_TRUE(window->findChild<QPushButton*>(name)->isEnabled()) << name;
    }
}

TEST_F(LibraryFlowTest, NoLeavesFilesAloneAndIsAskedAgainOnlyAfterChoosingTheFolder) {
    painted_room(base + "/one.png", {{40, 40, 120, 160}});
    const std::string before = test::read_text(base + "/one.png");
    dialogs.answers = {false};

    auto window = open_window();
    EXPECT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(window->base_mockups().size(), 0u);
    EXPECT_EQ(test::read_text(base + "/one.png"), before);
    EXPECT_FALSE(fs::exists(base + "/one.json"));

    // Neither an images scan nor the start of a run asks again.
    dialogs.folders = {QString::fromStdString(art)};
    window->select_images_folder();
    window->create_mockups();
    EXPECT_EQ(kinds(), (std::vector<std::string>{"question:New base mockups found",
                                                 "warning:Choose another folder"}));
    EXPECT_EQ(dialogs.shown[1].text, "No images and base mockups found in selected folders!");

    dialogs.folders = {QString::fromStdString(base)};
    window->select_base_mockups_folder();
    EXPECT_EQ(dialogs.shown.back().kind, "question");
}

TEST_F(LibraryFlowTest, EmptyFoldersWarnWithTheirOwnText) {
    const struct {
        bool with_base;
        bool with_art;
        const char* text;
    } cases[] = {
        {false, true, "No base mockups found in selected folder!"},
        {true, false, "No images found in selected folder!"},
    };
    for (const auto& c : cases) {
        test::TempDir other;
        config["base_mockups_path"] = other.path() + "/bases";
        config["images_path"] = other.path() + "/art";
        if (c.with_base) {
            painted_room(other.path() + "/bases/room.png", {{40, 40, 120, 160}});
            test::write_text(other.path() + "/bases/room.json",
                             R"({"contours": [[40, 40, 120, 160]], "colors": [[200, 190, 170]]})");
        }
        if (c.with_art)
            test::save_image(other.path() + "/art/a.png", test::flat_image(30, 40, 9, 9, 9));
        dialogs.shown.clear();
        auto window = open_window();
        window->create_mockups();
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].title, "Choose another folder");
        EXPECT_EQ(dialogs.shown[0].text, c.text);
        EXPECT_EQ(window->executor(), nullptr);
    }
}

TEST_F(LibraryFlowTest, CreateMockupsRunsEveryFolderAndNeverRepeatsAPlacement) {
    // Two single-frame rooms of portrait shape; artworks in two folders.
    painted_room(base + "/warm.png", {{100, 50, 150, 200}}, 220, 180, 140);
    painted_room(base + "/cool.png", {{100, 50, 150, 200}}, 120, 150, 200);
    test::save_image(art + "/red/a.png", test::flat_image(60, 80, 200, 40, 30));
    test::save_image(art + "/blue/b.png", test::flat_image(60, 80, 30, 60, 200));
    test::save_image(art + "/blue/wide.png", test::flat_image(300, 60, 30, 60, 200));
    config["mockups_limit_per_image"] = 1;
    dialogs.answers = {true};
    auto window = open_window();
    ASSERT_EQ(window->base_mockups().size(), 2u);
    dialogs.shown.clear();

    window->create_mockups();
    EXPECT_TRUE(window->run_in_progress());
    EXPECT_FALSE(window->findChild<QPushButton*>("run_btn")->isEnabled());
    window->create_mockups();  // a second press while running starts nothing
    wait_for_run(*window);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Finished");
    EXPECT_EQ(
        dialogs.shown[0].text,
        "All images have been processed.\nMockups created: 2\nImages pasted (total sum on all "
        "created mockups): 2\n");
    EXPECT_TRUE(window->findChild<QPushButton*>("run_btn")->isEnabled());
    EXPECT_TRUE(fs::exists(art + "/red/mockup_output.jpg"));
    EXPECT_TRUE(fs::exists(art + "/blue/mockup_output.jpg"));

    window->create_mockups();
    wait_for_run(*window);
    EXPECT_TRUE(fs::exists(art + "/red/mockup_output_0.jpg"));
    const Json history = parse_json(test::read_text(art + "/red/images_on_mockups.json"));
    const Json& placed = history[art + "/red/a.png"];
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_NE(placed[0], placed[1]);

    // Every room used: the third run makes nothing and keeps the history.
    window->create_mockups();
    wait_for_run(*window);
    EXPECT_EQ(
        dialogs.shown.back().text,
        "All images have been processed.\nMockups created: 0\nImages pasted (total sum on all "
        "created mockups): 0\n");
    EXPECT_EQ(parse_json(test::read_text(art + "/red/images_on_mockups.json")), history);

    window->process_checker();
    EXPECT_EQ(label(*window, "run_label"), "");
}

TEST_F(LibraryFlowTest, MockupsThatCouldNotBeWrittenAreCountedOutAndExplained) {
    prepared_room();
    for (const char* folder : {"/x", "/y"}) {
        test::save_image(art + folder + "/a.png", test::flat_image(60, 80, 30, 40, 200));
    }
    RunOptions options;
    options.workers = 1;
    options.before_write = [](const std::string& path) {
        throw WriteError("cannot write " + path,
                         std::make_error_code(std::errc::no_space_on_device));
    };
    BatchRunner full_disk(options);
    MainWindow window(config, dialogs, full_disk, [](const Json&) {});
    window.scan_initial_folders();

    window.create_mockups();
    wait_for_run(window);

    ASSERT_EQ(kinds(), (std::vector<std::string>{"information:Finished",
                                                 "warning:Some mockups were not written"}));
    EXPECT_EQ(dialogs.shown[0].text,
              "All images have been processed.\nMockups created: 0\nImages pasted (total sum "
              "on all created mockups): 0\n");
    const QString reason =
        QString::fromStdString(std::make_error_code(std::errc::no_space_on_device).message());
    EXPECT_EQ(dialogs.shown[1].text,
              QString("2 mockups could not be written:\n%1/x: 1 (%2)\n%1/y: 1 (%2)\nThe next "
                      "run will try them again.")
                  .arg(QString::fromStdString(art), reason));
    EXPECT_FALSE(fs::exists(art + "/x/mockup_output.jpg"));
}

TEST_F(LibraryFlowTest, OverlappingFoldersAreRefusedAndNothingIsPrepared) {
    const QString overlap_text =
        "The base mockups folder and the images folder must be apart: neither may be, contain "
        "or lie inside the other.\nPlease choose another folder.";
    // Unprepared pictures in the images folder, which the settings also name
    // as the base mockups folder.
    test::save_image(art + "/a.png", test::flat_image(60, 80, 30, 40, 200));
    config["base_mockups_path"] = art;
    auto window = open_window();
    ASSERT_EQ(kinds(), std::vector<std::string>{"warning:Choose another folder"});
    EXPECT_EQ(dialogs.shown[0].text, overlap_text);
    EXPECT_TRUE(fs::exists(art + "/a.png"));
    EXPECT_FALSE(fs::exists(art + "/a.json"));
    window->create_mockups();
    EXPECT_EQ(dialogs.shown.size(), 2u);
    EXPECT_FALSE(window->run_in_progress());

    // The pickers keep the previous choice when the new one overlaps.
    config["base_mockups_path"] = base;
    window = open_window();
    dialogs.shown.clear();
    for (const std::string& inside : {art + "/sub", dir.path()}) {
        fs::create_directories(inside);
        dialogs.folders = {QString::fromStdString(inside)};
        window->select_base_mockups_folder();
        EXPECT_EQ(window->config()["base_mockups_path"], base) << inside;
    }
    dialogs.folders = {QString::fromStdString(base + "/inner")};
    window->select_images_folder();
    EXPECT_EQ(window->config()["images_path"], art);
    EXPECT_EQ(dialogs.shown.size(), 3u);
    for (const auto& shown : dialogs.shown) EXPECT_EQ(shown.text, overlap_text);
}

TEST_F(LibraryFlowTest, AFolderInUseByAnotherProgramStartsNothing) {
    prepared_room();
    test::save_image(art + "/x/a.png", test::flat_image(60, 80, 30, 40, 200));
    test::save_image(art + "/y/b.png", test::flat_image(60, 80, 30, 40, 200));
    auto window = open_window();
    dialogs.shown.clear();
    {
        const auto other = FolderLock::try_take(art + "/y");
        window->create_mockups();
        EXPECT_FALSE(window->run_in_progress());
        ASSERT_EQ(kinds(), std::vector<std::string>{"warning:Folder in use"});
        EXPECT_EQ(
            dialogs.shown[0].text,
            QString::fromStdString("Another Ostrelle is working on the folder " + art + "/y."));
        EXPECT_FALSE(fs::exists(art + "/x/mockup_output.jpg"));
    }
    window->create_mockups();
    wait_for_run(*window);
    EXPECT_TRUE(fs::exists(art + "/x/mockup_output.jpg"));
    EXPECT_TRUE(fs::exists(art + "/y/mockup_output.jpg"));
}

TEST_F(LibraryFlowTest, PreparationInAFolderInUseStartsNothing) {
    painted_room(base + "/one.png", {{40, 40, 120, 160}});
    const std::string before = test::read_text(base + "/one.png");
    dialogs.answers = {true};
    {
        const auto other = FolderLock::try_take(base);
        auto window = open_window();
        EXPECT_EQ(kinds(), (std::vector<std::string>{"question:New base mockups found",
                                                     "warning:Folder in use"}));
        EXPECT_EQ(test::read_text(base + "/one.png"), before);
        EXPECT_FALSE(fs::exists(base + "/one.json"));
    }
    // Once the other program is done, choosing the folder again asks again.
    dialogs.shown.clear();
    dialogs.answers = {true};
    dialogs.folders = {QString::fromStdString(base)};
    auto window = open_window();
    window->select_base_mockups_folder();
    EXPECT_TRUE(fs::exists(base + "/one.json"));
}

TEST_F(LibraryFlowTest, TheRunCanBeFollowedAndStopped) {
    prepared_room();
    for (int i = 0; i < 4; ++i) {
        test::save_image(art + "/f" + std::to_string(i) + "/a.png",
                         test::flat_image(60, 80, 30 * i, 40, 200 - 20 * i));
    }
    // The first write waits until the test has pressed Stop.
    std::promise<void> pressed;
    std::shared_future<void> stop_pressed = pressed.get_future().share();
    std::atomic<int> writes{0};
    RunOptions options;
    options.workers = 1;
    options.before_write = [&](const std::string&) {
        if (writes++ == 0) stop_pressed.wait();
    };
    BatchRunner gated(options);
    MainWindow window(config, dialogs, gated, [](const Json&) {});
    window.scan_initial_folders();
    auto* stop = window.findChild<QPushButton*>("stop_btn");
    auto* bar = window.findChild<QProgressBar*>("run_progress");
    ASSERT_TRUE(stop && bar);
    EXPECT_EQ(bar->accessibleName(), "Run progress");
    EXPECT_FALSE(stop->isEnabled());

    window.create_mockups();
    EXPECT_TRUE(stop->isEnabled());
    while (writes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    window.process_checker();
    EXPECT_EQ(bar->text(), "Mockups: 0 of 4");
    stop->click();
    EXPECT_FALSE(stop->isEnabled());
    pressed.set_value();
    wait_for_run(window);

    // The mockup in flight was finished and recorded; no other was started.
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text,
              "All images have been processed.\nMockups created: 1\nImages pasted (total sum on "
              "all created mockups): 1\n");
    EXPECT_EQ(bar->text(), "Mockups: 4 of 4");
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

TEST_F(LibraryFlowTest, ShowMockupsShowsEveryMockupOfTheRunAsAPicture) {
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
    window->create_mockups();
    wait_for_run(*window);
    ASSERT_TRUE(show->isEnabled());

    show->click();
    auto* results = window->findChild<ResultsWindow*>();
    ASSERT_TRUE(results);
    EXPECT_EQ(results->windowTitle(), "Mockups of this run");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (results->thumbnails_pending() > 0 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::string> shown;
    for (QListWidget* list : results->findChildren<QListWidget*>()) {
        for (int i = 0; i < list->count(); ++i) {
            QListWidgetItem* item = list->item(i);
            EXPECT_FALSE(item->icon().isNull()) << item->text().toStdString();
            shown.push_back(item->data(Qt::UserRole).toString().toStdString());
        }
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
    QListWidget* first = results->findChildren<QListWidget*>().front();
    emit first->itemActivated(first->item(0));
    auto* open = results->findChild<QPushButton*>();
    ASSERT_TRUE(open);
    open->click();
    ASSERT_EQ(dialogs.urls.size(), 2u);
    EXPECT_EQ(dialogs.urls[0].toLocalFile(), first->item(0)->data(Qt::UserRole).toString());
    EXPECT_TRUE(dialogs.urls[1].isLocalFile());
    results->close();
}

TEST_F(LibraryFlowTest, CheckBaseMockupsShowsTheFramesNumberedAndThePicturesApart) {
    painted_room(base + "/two.png", {{20, 30, 100, 120}, {200, 40, 150, 100}});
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (frames->thumbnails_pending() > 0 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto* prepared = frames->findChild<QListWidget*>("prepared");
    auto* apart = frames->findChild<QListWidget*>("frame_not_found");
    ASSERT_TRUE(prepared && apart);
    ASSERT_EQ(prepared->count(), 1);
    EXPECT_EQ(prepared->item(0)->text(), "two.png\n2 frames");
    ASSERT_EQ(apart->count(), 1);
    EXPECT_EQ(apart->item(0)->text(), "plain.png");

    // The frames are outlined in red on the thumbnail.
    const QImage icon = prepared->item(0)->icon().pixmap(160, 160).toImage();
    int red = 0;
    for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width(); ++x) {
            const QColor c = icon.pixelColor(x, y);
            red += c.red() > 180 && c.green() < 90 && c.blue() < 90;
        }
    }
    EXPECT_GT(red, 100);
    frames->close();
}

TEST_F(LibraryFlowTest, ClosingDuringARunStillWritesEveryFolder) {
    prepared_room();
    for (int i = 0; i < 6; ++i) {
        test::save_image(art + "/f" + std::to_string(i) + "/a.png",
                         test::flat_image(60, 80, 30 * i, 40, 200 - 20 * i));
    }
    auto window = open_window();
    window->show();
    window->create_mockups();
    window->process_checker();
    EXPECT_TRUE(
        label(*window, "run_label").startsWith("Please wait, processing...\nPending subfolders: "));
    window->close();
    runner.wait_until_idle();
    QCoreApplication::processEvents();
    window.reset();
    QCoreApplication::processEvents();

    EXPECT_TRUE(dialogs.shown.empty());  // no Finished box after the window closed
    for (int i = 0; i < 6; ++i) {
        const std::string folder = art + "/f" + std::to_string(i);
        EXPECT_TRUE(fs::exists(folder + "/mockup_output.jpg")) << folder;
        EXPECT_TRUE(fs::exists(folder + "/images_on_mockups.json")) << folder;
    }
}

}  // namespace
}  // namespace ostrelle
