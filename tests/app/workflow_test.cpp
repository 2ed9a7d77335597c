// The library workflow without a window: the scans, the preparation question,
// the quarantine and whole runs, driven through the dialog interface with a
// library drawn by the test and a view that records what it is shown.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/library_controller.h"
#include "app/tutorial.h"
#include "app_support.h"
#include "core/io/file_io.h"
#include "core/io/folder_lock.h"
#include "core/io/json_format.h"
#include "core/io/settings_file.h"
#include "core/library/base_library.h"
#include "core/library/library_scan.h"
#include "core/library/originals.h"
#include "library_fixture.h"

namespace ostrelle {
namespace {

namespace fs = std::filesystem;

// The one application object: no widgets, no display.
QCoreApplication& core_app() {
    // QCoreApplication keeps a reference to argc and the argv pointer for its whole life, so all
    // three are static rather than local. The array ends with a null pointer, as the argv of main
    // does.
    static int argc = 1;
    static char name[] = "ostrelle-workflow-tests";
    static char* argv[] = {name, nullptr};
    // The lambda runs once, on the first call of core_app, and later calls return the same object.
    // wait_for_pool_at_exit is called only once the application exists.
    static QCoreApplication* instance = [] {
        auto* made = new QCoreApplication(argc, argv);
        test::wait_for_pool_at_exit();
        return made;
    }();
    return *instance;
}

// The single-value fields hold just the latest call, so a test reads the state the workflow left
// behind. Only preparation is a list, because its tests check the order of the calls. The two fail
// flags make the view throw from inside a callback, to test how the workflow recovers.
class RecordingView : public LibraryView {
public:
    void show_folders(const std::string& base, std::size_t bases, const std::string& images,
                      std::size_t image_count) override {
        base_folder = base;
        base_mockups = bases;
        images_folder = images;
        // The parameter images, a folder path, hides the member images, a count. this-> is needed
        // to reach the member.
        this->images = image_count;
    }
    void show_limits(long long mockups, double ar) override {
        mockups_limit = mockups;
        ar_limit = ar;
    }
    void show_output(const OutputChoice& shown) override { output = shown.encoding; }
    void show_room_light(bool) override {}
    void enable_commands(const CommandState& state) override { commands = state; }
    void show_status(const QString& text) override { status = text; }
    void show_run_progress(int value, int maximum, const QString& text) override {
        // Thrown before anything is stored, so the recorded progress stays as it was before the
        // failing call.
        if (fail_run_progress) throw std::runtime_error("view failed");
        progress = text;
        progress_value = value;
        progress_maximum = maximum;
    }
    void preparation_started(std::size_t total) override {
        preparation.push_back("started " + std::to_string(total));
    }
    void preparation_progress(std::size_t done, std::size_t total) override {
        // Recorded before the throw, unlike in show_run_progress: ExceptionNeverLeavesBusy expects
        // to find "1 of 1" in the list even though that very call failed.
        preparation.push_back(std::to_string(done) + " of " + std::to_string(total));
        if (fail_preparation) throw std::runtime_error("view failed");
    }
    void preparation_ended() override { preparation.push_back("ended"); }

    std::string base_folder, images_folder;
    std::size_t base_mockups = 0, images = 0;
    long long mockups_limit = 0;
    double ar_limit = 0;
    OutputEncoding output;
    CommandState commands;
    QString status, progress;
    int progress_value = -1, progress_maximum = -1;
    // Nothing here clears the list, so a test that prepares more than once would find the entries
    // of each preparation one after the other.
    std::vector<std::string> preparation;
    bool fail_preparation = false;
    bool fail_run_progress = false;
};

class WorkflowTest : public test::LibraryFixture {
protected:
    // The application object has to exist before a controller is built, since preparation hands
    // calls to the GUI thread through Qt's event queue. The fixture's own SetUp is hidden by this
    // override and must be called explicitly.
    void SetUp() override {
        core_app();
        LibraryFixture::SetUp();
    }

    // Builds a controller the way the window would: show the state, then scan. The scan may ask
    // questions and prepare pictures before it returns, so a test sets dialogs.answers,
    // dialogs.while_shown and config before calling this. The last constructor argument is a
    // callback taking Json, which these tests ignore.
    std::unique_ptr<LibraryController> open_flow() {
        auto flow = std::make_unique<LibraryController>(settings(), view, dialogs, runner,
                                                        [](const Json&) {});
        flow->show_all();
        flow->scan_initial_folders();
        return flow;
    }

    // One view serves every controller a test opens, so what an earlier controller showed is still
    // recorded when a later one starts.
    RecordingView view;
};

// Answering Yes prepares, then quarantines the pictures without frames.
TEST_F(WorkflowTest, YesPreparesThenQuarantines) {
    // The numbers are x, y, width and height of each painted frame, the same order in which the
    // .json file lists them. The three pictures cover one frame, two frames and none, and two of
    // them lie in a subfolder to show that the scan goes deeper than the top.
    painted_room(base + "/one.png", {{40, 40, 120, 160}});
    painted_room(base + "/sub/two.png", {{20, 30, 100, 120}, {200, 40, 150, 100}});
    painted_room(base + "/sub/plain.png", {});
    dialogs.answers = {true};

    auto flow = open_flow();

    // What preparation found and what was moved, in one box after it.
    EXPECT_EQ(kinds(),
              (std::vector<std::string>{"question:New base mockups found", "warning:Finished"}));
    EXPECT_TRUE(dialogs.shown[0].text.startsWith("3 pictures were found without .json files"));
    // The box is a warning because a picture was moved; a preparation with nothing to report ends
    // in an information box, as in PreparationLeavesGuiFree.
    EXPECT_EQ(dialogs.shown[1].text, "Finished creating json files for new base mockups.\n\n" +
                                         box_text::no_frames_warning(1) +
                                         "\n\nMoved to \"frame_not_found\":\n" +
                                         QString::fromStdString(base) +
                                         "/sub/plain.png: no frame painted in #feaec9 was found");
    EXPECT_EQ(flow->base_mockups().size(), 2u);
    EXPECT_TRUE(fs::exists(base + "/sub/frame_not_found/plain.png"));
    EXPECT_FALSE(fs::exists(base + "/sub/plain.json"));
    const Json two = parse_json(test::read_text(base + "/sub/two.json"));
    // The frames come back in another order than they were painted: the one at x 200, painted
    // second, is listed first. The comparison covers the order as well as the numbers.
    EXPECT_EQ(two["contours"], parse_json("[[200, 40, 150, 100], [20, 30, 100, 120]]"));
    EXPECT_EQ(view.base_folder, base);
    EXPECT_EQ(view.base_mockups, 2u);
    // The total counts the pictures handled, not those that succeeded: plain.png is one of the 3
    // although it ends in the quarantine.
    EXPECT_EQ(view.preparation,
              (std::vector<std::string>{"started 3", "1 of 3", "2 of 3", "3 of 3", "ended"}));
    EXPECT_TRUE(view.commands.choose_folders);
    EXPECT_TRUE(view.commands.create_mockups);
}

// Preparation works on a thread of its own: held between its two pictures,
// it waits for the GUI thread to answer a queued call, which finds the
// workflow still preparing and the window not to be closed.
TEST_F(WorkflowTest, PreparationLeavesGuiFree) {
    painted_room(base + "/one.png", {{40, 40, 120, 160}});
    painted_room(base + "/two.png", {{20, 30, 100, 120}});
    dialogs.answers = {true};
    // Built by hand instead of through open_flow, because the hook has to be in place before the
    // first scan starts preparing.
    LibraryController flow(settings(), view, dialogs, runner, [](const Json&) {});
    std::thread::id preparing_thread;
    bool answered = false;
    bool closable = true;
    std::vector<std::string> shown_meanwhile;
    // The hook is called with the number of pictures done. It acts only at 1, which is between the
    // two pictures, and lets the other call pass.
    flow.set_preparation_hook([&](std::size_t done) {
        if (done != 1) return;
        preparing_thread = std::this_thread::get_id();
        // The queued lambda holds its own copy of the pointer. If the wait below runs out and the
        // hook returns first, the promise still exists when the call finally runs; a promise on
        // the hook's stack would be gone.
        auto answer = std::make_shared<std::promise<void>>();
        // A queued connection runs the lambda in the event loop of the thread that flow belongs
        // to. A direct call would run on the preparing thread and say nothing about whether the
        // GUI thread is free.
        QMetaObject::invokeMethod(
            &flow,
            [&, answer] {
                closable = flow.can_close();
                shown_meanwhile = view.preparation;
                answer->set_value();
            },
            Qt::QueuedConnection);
        // The time limit turns a blocked GUI thread into a failed check. Without it, the preparing
        // thread would wait for the GUI thread while the GUI thread waits for preparation, and the
        // test would hang.
        answered =
            answer->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });

    // Returns only when preparation is over, so the checks below need no waiting of their own, yet
    // it must let queued calls through meanwhile.
    flow.scan_initial_folders();

    EXPECT_TRUE(answered);
    EXPECT_NE(preparing_thread, std::this_thread::get_id());
    EXPECT_FALSE(closable);
    // The queued call ran while the hook held the first picture, so "1 of 2" must not have reached
    // the view yet.
    EXPECT_EQ(shown_meanwhile, std::vector<std::string>{"started 2"});
    EXPECT_EQ(view.preparation,
              (std::vector<std::string>{"started 2", "1 of 2", "2 of 2", "ended"}));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"question:New base mockups found",
                                                 "information:Finished"}));
    EXPECT_EQ(flow.base_mockups().size(), 2u);
    EXPECT_TRUE(flow.can_close());
}

// Two programs on one base mockups folder: each asks (or lists) before it
// takes the folder's lock, so the other may have prepared everything
// meanwhile. Whichever goes second must find the frames of the first intact.
TEST_F(WorkflowTest, TwoPreparersLoseNoFrame) {
    const auto paint_five = [&] {
        for (int i = 0; i < 5; ++i) {
            painted_room(base + "/room" + std::to_string(i) + ".png", {{40, 40, 120, 160}});
        }
    };
    // order names the scenario in the failure message, since the same check runs twice. A failing
    // ASSERT leaves only this lambda, not the test. The missing frame_not_found folder matters as
    // much as the contours: a second preparer that took finished pictures for frameless ones would
    // move them there.
    const auto expect_five_frames = [&](const char* order) {
        for (int i = 0; i < 5; ++i) {
            const std::string json = base + "/room" + std::to_string(i) + ".json";
            ASSERT_TRUE(fs::exists(json)) << order << ": " << json;
            EXPECT_EQ(parse_json(test::read_text(json))["contours"],
                      parse_json("[[40, 40, 120, 160]]"))
                << order;
        }
        EXPECT_FALSE(fs::exists(base + "/frame_not_found")) << order;
    };
    // Plays the second program by calling the library functions directly, without a controller.
    // its_list is the list that program read earlier and may be out of date by now, which is the
    // situation under test. Its quarantine step runs on whatever its own preparation reported as
    // frameless.
    const auto other_program = [&](const std::vector<std::string>& its_list) {
        const BaseLibraryChange change =
            prepare_base_mockups(base, its_list, settings().preparation, log);
        quarantine_base_mockups(base, change.after.no_frame_mockups, log);
        return change;
    };

    // The window asks; while its question is open, the other program prepares.
    paint_five();
    dialogs.answers = {true};
    // The callback runs while the box is open, before the answer reaches the window. By the time
    // the window gets its Yes, the five pictures on its list already have .json files. The filter
    // on the question keeps the other program from starting again during the Finished box.
    dialogs.while_shown = [&](const test::FakeDialogs::Shown& box) {
        if (box.kind == "question") other_program(scan_folder(base, true, log).no_json_mockups);
    };
    auto flow = open_flow();
    // Cleared so that the boxes of the second half do not start the other program.
    dialogs.while_shown = nullptr;
    expect_five_frames("the other program during the question");
    EXPECT_EQ(flow->base_mockups().size(), 5u);

    // The other program lists first; the window prepares before it goes on.
    fs::remove_all(base);
    paint_five();
    // Listed before the window prepares, so all five names are on it. When other_program uses the
    // list below, each of them has been prepared by the window.
    const std::vector<std::string> listed = scan_folder(base, true, log).no_json_mockups;
    ASSERT_EQ(listed.size(), 5u);
    dialogs.answers = {true};
    dialogs.folders = {QString::fromStdString(base)};
    flow->select_base_mockups_folder();
    const BaseLibraryChange late = other_program(listed);
    // An empty result shows that the late preparer noticed the finished work and wrote nothing,
    // rather than writing the same frames a second time.
    EXPECT_TRUE(late.prepared.empty());
    expect_five_frames("the other program after the window");
}

// Preparation holds the folder's lock only while it works: a scheduled
// preparation elsewhere is not refused while a box waits for a click. What
// could not be prepared is named with its reason after the Finished box.
TEST_F(WorkflowTest, PreparationUnlocksBeforeBoxes) {
    painted_room(base + "/one.png", {{40, 40, 120, 160}});
    // Text under a .png name cannot be decoded. It is offered for preparation like a picture but
    // ends in the list of failures, which makes the box a warning.
    test::write_text(base + "/broken.png", "not a picture");
    dialogs.answers = {true};
    std::vector<bool> free_while_shown;
    // Tries to take the folder's lock at the moment a box is open. The result is a temporary that
    // ends with the statement, so the probe does not keep the folder for itself. The question is
    // left out, as preparation has not begun there.
    dialogs.while_shown = [&](const test::FakeDialogs::Shown& box) {
        if (box.kind != "question")
            free_while_shown.push_back(FolderLock::take(base).lock != nullptr);
    };

    auto flow = open_flow();

    ASSERT_EQ(kinds(),
              (std::vector<std::string>{"question:New base mockups found", "warning:Finished"}));
    EXPECT_TRUE(dialogs.shown[1].text.startsWith(
        "Finished creating json files for new base mockups.\n\nThese pictures could not be "
        "prepared:\n" +
        QString::fromStdString(base + "/broken.png: ")))
        << dialogs.shown[1].text.toStdString();
    // Exactly one entry: one box followed the question, and the folder was free while it was open.
    EXPECT_EQ(free_while_shown, (std::vector<bool>{true}));
    EXPECT_EQ(flow->base_mockups().size(), 1u);
}

// Answering No leaves the files alone; the question comes again only after choosing the folder.
TEST_F(WorkflowTest, NoLeavesFilesAlone) {
    painted_room(base + "/one.png", {{40, 40, 120, 160}});
    // The whole file is kept for comparison, so a change to the picture itself would be noticed,
    // not only a new .json file.
    const std::string before = test::read_text(base + "/one.png");
    dialogs.answers = {false};

    auto flow = open_flow();
    EXPECT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(flow->base_mockups().size(), 0u);
    EXPECT_EQ(test::read_text(base + "/one.png"), before);
    EXPECT_FALSE(fs::exists(base + "/one.json"));

    // An images scan does not ask again; Create mockups says what waits and
    // offers preparation once more, and No there leaves the files alone too.
    dialogs.folders = {QString::fromStdString(art)};
    flow->select_images_folder();
    // Only one answer was queued, for the first question, and this second question must count as
    // No as well.
    flow->create_mockups();
    EXPECT_EQ(kinds(), (std::vector<std::string>{"question:New base mockups found",
                                                 "question:Base mockups wait for preparation"}));
    EXPECT_EQ(dialogs.shown[1].text, box_text::waiting_question(1));
    EXPECT_TRUE(dialogs.shown[1].text.startsWith("1 pictures wait for preparation"));
    EXPECT_EQ(test::read_text(base + "/one.png"), before);
    // A null executor is stronger than no run in progress: no run was even set up.
    EXPECT_EQ(flow->executor(), nullptr);

    // Yes there prepares them, and the run goes on to its own checks.
    dialogs.answers = {true};
    flow->create_mockups();
    // dialogs.shown is not cleared in this test, so the list holds each box since the start. The
    // last one is about images because the art folder is still empty: preparation succeeded and
    // the run stopped at its next check.
    EXPECT_EQ(kinds(),
              (std::vector<std::string>{"question:New base mockups found",
                                        "question:Base mockups wait for preparation",
                                        "question:Base mockups wait for preparation",
                                        "information:Finished", "warning:Choose another folder"}));
    EXPECT_EQ(dialogs.shown.back().text, "No images found in selected folder!");
    EXPECT_TRUE(fs::exists(base + "/one.json"));
    EXPECT_EQ(flow->base_mockups().size(), 1u);

    dialogs.folders = {QString::fromStdString(base)};
    // Added after the last scan, so the controller learns of it only by scanning again. Choosing
    // the same folder as before must do that and ask.
    painted_room(base + "/two.png", {{40, 40, 120, 160}});
    flow->select_base_mockups_folder();
    EXPECT_EQ(dialogs.shown.back().kind, "question");
}

// The findings of preparation name their pictures: a small painted area,
// paint off the marker colour, and a picture painted in another pink, moved
// apart with that reason.
TEST_F(WorkflowTest, PreparationFindingsNameThePictures) {
    // A picture of 400 x 300 with a proper frame and a patch of 8 x 6 pixels. The patch is
    // reported but does not cost the picture its frame: only other_pink.png counts as moved.
    cv::Mat speck = test::flat_image(400, 300, 200, 190, 170);
    test::paint_marker(speck, {40, 40, 120, 160});
    test::paint_marker(speck, {300, 250, 8, 6});
    test::save_image(base + "/speck.png", speck);
    cv::Mat other_pink = test::flat_image(400, 300, 200, 190, 170);
    // OpenCV orders the channels blue, green, red, so 144, 112, 200 is red 200, green 112, blue
    // 144, written #c87090 in the expected text. The rectangle returns there as 140 x 160 pixels
    // at (60, 50).
    other_pink(cv::Rect(60, 50, 140, 160)).setTo(cv::Scalar(144, 112, 200));
    test::save_image(base + "/other_pink.png", other_pink);
    dialogs.answers = {true};

    auto flow = open_flow();

    ASSERT_EQ(kinds(),
              (std::vector<std::string>{"question:New base mockups found", "warning:Finished"}));
    const std::string text = dialogs.shown[1].text.toStdString();
    const std::string moved = "Moved to \"frame_not_found\":\n" + base +
                              "/other_pink.png: an area of 140 x 160 pixels at (60, 50) is "
                              "painted #c87090, not the marker colour #feaec9: the paint is "
                              "far from the marker colour";
    // The second string joins the general warning, a blank line and the list of moved pictures, so
    // their order and spacing are checked too, while the place of the speck's line within the box
    // is left open.
    for (const std::string& expected :
         {base + "/speck.png is too small to be a frame and stays pink",
          box_text::no_frames_warning(1).toStdString() + "\n\n" + moved}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n in: " << text;
    }
    // A picture with a specific reason must not be given the general one as well.
    EXPECT_EQ(text.find("No frame was found"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(base + "/frame_not_found/other_pink.png"));
}

// Each case fills one folder and leaves the other empty, then presses Create mockups. Exactly one
// box may appear, so neither the scan nor the run may add a second one, and no run may be set up.
TEST_F(WorkflowTest, EmptyFoldersWarnWithTheirOwnText) {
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
            // With its .json file in place the room counts as prepared. Without it the scan would
            // ask about preparation first, and the single expected box would not be the warning.
            test::write_text(other.path() + "/bases/room.json",
                             R"({"contours": [[40, 40, 120, 160]], "colors": [[200, 190, 170]]})");
        }
        if (c.with_art)
            test::save_image(other.path() + "/art/a.png", test::flat_image(30, 40, 9, 9, 9));
        dialogs.shown.clear();
        auto flow = open_flow();
        flow->create_mockups();
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].title, "Choose another folder");
        EXPECT_EQ(dialogs.shown[0].text, c.text);
        EXPECT_EQ(flow->executor(), nullptr);
    }
}

// Create mockups runs every folder and never repeats a placement.
TEST_F(WorkflowTest, CreateMockupsNeverRepeats) {
    // Two single-frame rooms of portrait shape; artworks in two folders.
    painted_room(base + "/warm.png", {{100, 50, 150, 200}}, 220, 180, 140);
    painted_room(base + "/cool.png", {{100, 50, 150, 200}}, 120, 150, 200);
    // Both rooms have a frame of 150 x 200, a ratio of 0.75. The artworks of 60 x 80 have the same
    // 0.75 and fit, while wide.png, at 300 x 60, has a ratio of 5 and fits nowhere.
    test::save_image(art + "/red/a.png", test::flat_image(60, 80, 200, 40, 30));
    test::save_image(art + "/blue/b.png", test::flat_image(60, 80, 30, 60, 200));
    test::save_image(art + "/blue/wide.png", test::flat_image(300, 60, 30, 60, 200));
    // One mockup per artwork and run. With two rooms and two artworks that fit, the first run
    // makes 2 mockups, the second makes the other 2, and the third has nothing left.
    config["mockups_limit_per_image"] = 1;
    dialogs.answers = {true};
    auto flow = open_flow();
    ASSERT_EQ(flow->base_mockups().size(), 2u);
    dialogs.shown.clear();

    flow->create_mockups();
    EXPECT_TRUE(flow->run_in_progress());
    EXPECT_FALSE(view.commands.create_mockups);
    EXPECT_TRUE(view.commands.stop);
    flow->create_mockups();  // a second press while running starts nothing
    // create_mockups returns while the run is still going, so output files, the Finished box and
    // the command states may be checked only after this wait.
    wait_for_run(*flow);

    // The panorama fits no room, and the box says so by name.
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Finished");
    EXPECT_EQ(
        dialogs.shown[0].text,
        "All images have been processed.\nMockups created: 2\nImages pasted (total sum on all "
        "created mockups): 2\nNo room fits this artwork: wide.png (no frame is near enough to "
        "its shape: widen the aspect difference or add base mockups)\n");
    EXPECT_TRUE(view.commands.create_mockups);
    EXPECT_FALSE(view.commands.stop);
    EXPECT_TRUE(view.commands.show_mockups);
    EXPECT_TRUE(fs::exists(art + "/red/mockup_output.jpg"));
    EXPECT_TRUE(fs::exists(art + "/blue/mockup_output.jpg"));

    flow->create_mockups();
    wait_for_run(*flow);
    // The second run's file gets _0 in its name and lies beside the first run's mockup_output.jpg.
    EXPECT_TRUE(fs::exists(art + "/red/mockup_output_0.jpg"));
    const Json history = parse_json(test::read_text(art + "/red/images_on_mockups.json"));
    // The history is keyed by the full path of the artwork and holds one entry for each placement.
    // After two runs there are two, and they must differ, since that is what never repeating
    // means.
    const Json& placed = history[art + "/red/a.png"];
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_NE(placed[0], placed[1]);

    // Every room used: the third run makes nothing, says why and keeps the history.
    flow->create_mockups();
    wait_for_run(*flow);
    // The sentence is expected once for each folder, red before blue. wide.png is reported apart
    // from it: it never fitted a room, whereas the other artworks have used up theirs.
    const QString used_up =
        ": every room that fits has been used: raise the limit, widen the aspect difference or "
        "add base mockups\n";
    EXPECT_EQ(
        dialogs.shown.back().text,
        "All images have been processed.\nMockups created: 0\nImages pasted (total sum on all "
        "created mockups): 0\n" +
            QString::fromStdString(art + "/red") + used_up + QString::fromStdString(art + "/blue") +
            used_up +
            "No room fits this artwork: wide.png (no frame is near enough to its shape: widen "
            "the aspect difference or add base mockups)\n");
    // A run that places nothing must leave the history equal to what it was, neither emptied nor
    // extended.
    EXPECT_EQ(parse_json(test::read_text(art + "/red/images_on_mockups.json")), history);

    // Called once more after the run has ended, the checker leaves no status text behind.
    flow->process_checker();
    EXPECT_EQ(view.status, "");
}

// Mockups over the size limit are counted in the Finished box, with the largest.
TEST_F(WorkflowTest, OverLimitMockupsAreCounted) {
    prepared_room();
    for (const char* folder : {"/x", "/y"}) {
        test::save_image(art + folder + "/a.png", test::flat_image(60, 80, 30, 40, 200));
    }
    // A PNG cannot be made smaller, so every mockup stays over 100 bytes.
    config["output_format"] = "png";
    // Set before open_flow, which hands the controller the settings as they are at that moment.
    config["output_max_bytes"] = 100;
    auto flow = open_flow();
    dialogs.shown.clear();
    flow->create_mockups();
    wait_for_run(*flow);

    // The size of a PNG is not known in advance, so the expected text is built from the files on
    // disk with disk_size_text. file_size throws when a file is missing, which also fails the test
    // if a mockup was not written.
    std::uintmax_t largest = 0;
    for (const char* folder : {"/x", "/y"}) {
        largest = std::max(largest, fs::file_size(art + folder + "/mockup_output.png"));
    }
    ASSERT_EQ(kinds(), (std::vector<std::string>{"information:Finished"}));
    EXPECT_EQ(dialogs.shown[0].text,
              "All images have been processed.\nMockups created: 2\nImages pasted (total sum "
              "on all created mockups): 2\n2 mockups are over the limit of 100 bytes (the "
              "largest " +
                  QString::fromStdString(disk_size_text(largest)) +
                  "): lower the quality or the long edge\n");
}

// Mockups that could not be written are counted out and explained.
TEST_F(WorkflowTest, UnwrittenMockupsExplained) {
    prepared_room();
    for (const char* folder : {"/x", "/y"}) {
        test::save_image(art + folder + "/a.png", test::flat_image(60, 80, 30, 40, 200));
    }
    RunOptions options;
    options.workers = 1;
    // Throws in place of each write, as a full disk would. The error code matters, since its
    // message is the reason shown to the user.
    options.before_write = [](const std::string& path) {
        throw WriteError("cannot write " + path,
                         std::make_error_code(std::errc::no_space_on_device));
    };
    // A runner of its own, because the fixture's runner does not have the failing hook. That is
    // also why the controller is built by hand.
    BatchRunner full_disk(log, options);
    LibraryController flow(settings(), view, dialogs, full_disk, [](const Json&) {});
    flow.scan_initial_folders();

    flow.create_mockups();
    wait_for_run(flow);

    ASSERT_EQ(kinds(), (std::vector<std::string>{"information:Finished",
                                                 "warning:Some mockups were not written"}));
    // Failed writes are not counted as created or pasted. Both totals stay 0 although two mockups
    // were planned, and the failures follow in a box of their own.
    EXPECT_EQ(dialogs.shown[0].text,
              "All images have been processed.\nMockups created: 0\nImages pasted (total sum "
              "on all created mockups): 0\n");
    // The wording of a system error depends on the platform, so it is taken from the same error
    // code instead of being written out.
    const QString reason =
        QString::fromStdString(std::make_error_code(std::errc::no_space_on_device).message());
    EXPECT_EQ(dialogs.shown[1].text,
              QString("2 mockups could not be written:\n%1/x: 1 (%2)\n%1/y: 1 (%2)\nThe next "
                      "run will try them again.")
                  .arg(QString::fromStdString(art), reason));
    EXPECT_FALSE(fs::exists(art + "/x/mockup_output.jpg"));
}

// Overlapping folders are refused, and nothing is prepared.
TEST_F(WorkflowTest, OverlappingFoldersRefused) {
    const QString overlap_text =
        "The base mockups folder and the images folder must be apart: neither may be, contain "
        "or lie inside the other.\nPlease choose another folder.";
    // Unprepared pictures in the images folder, which the settings also name
    // as the base mockups folder.
    test::save_image(art + "/a.png", test::flat_image(60, 80, 30, 40, 200));
    // Both settings now name the same folder. The refusal has to come before the question about
    // new pictures, otherwise a.png, an artwork, would be offered for painting over as a base
    // mockup. The single warning shows that no question was asked.
    config["base_mockups_path"] = art;
    auto flow = open_flow();
    ASSERT_EQ(kinds(), std::vector<std::string>{"warning:Choose another folder"});
    EXPECT_EQ(dialogs.shown[0].text, overlap_text);
    EXPECT_TRUE(fs::exists(art + "/a.png"));
    EXPECT_FALSE(fs::exists(art + "/a.json"));
    flow->create_mockups();
    // Pressing the button repeats the warning, so the overlap is checked at the start of a run as
    // well as during the scan.
    EXPECT_EQ(dialogs.shown.size(), 2u);
    EXPECT_FALSE(flow->run_in_progress());

    // The pickers keep the previous choice when the new one overlaps.
    config["base_mockups_path"] = base;
    flow = open_flow();
    dialogs.shown.clear();
    // The two choices cover both directions: the first lies inside the images folder, the second
    // contains it. Neither may replace the stored path.
    for (const std::string& inside : {art + "/sub", dir.path()}) {
        fs::create_directories(inside);
        dialogs.folders = {QString::fromStdString(inside)};
        flow->select_base_mockups_folder();
        EXPECT_EQ(flow->settings().base_mockups_path, base) << inside;
    }
    // This folder is not created here, so the overlap must be recognised from the path alone.
    dialogs.folders = {QString::fromStdString(base + "/inner")};
    flow->select_images_folder();
    EXPECT_EQ(flow->settings().images_path, art);
    EXPECT_EQ(dialogs.shown.size(), 3u);
    for (const auto& shown : dialogs.shown) EXPECT_EQ(shown.text, overlap_text);
}

// A folder in use by another program starts nothing.
TEST_F(WorkflowTest, FolderInUseStartsNothing) {
    prepared_room();
    test::save_image(art + "/x/a.png", test::flat_image(60, 80, 30, 40, 200));
    test::save_image(art + "/y/b.png", test::flat_image(60, 80, 30, 40, 200));
    auto flow = open_flow();
    dialogs.shown.clear();
    {
        // Held in a named variable so that the lock lasts until the end of the block. Only y is
        // taken; x is free, yet it must stay untouched too, because the run either gets all its
        // folders or does not start.
        const auto other = FolderLock::try_take(art + "/y");
        flow->create_mockups();
        EXPECT_FALSE(flow->run_in_progress());
        ASSERT_EQ(kinds(), std::vector<std::string>{"warning:Folder in use"});
        EXPECT_EQ(
            dialogs.shown[0].text,
            QString::fromStdString("Another Ostrelle is working on the folder " + art + "/y."));
        EXPECT_FALSE(fs::exists(art + "/x/mockup_output.jpg"));
    }
    // The same controller succeeds once the lock is gone, so the refusal left no lasting state and
    // no lock of its own on x.
    flow->create_mockups();
    wait_for_run(*flow);
    EXPECT_TRUE(fs::exists(art + "/x/mockup_output.jpg"));
    EXPECT_TRUE(fs::exists(art + "/y/mockup_output.jpg"));
}

// Preparation in a folder in use starts nothing.
TEST_F(WorkflowTest, FolderInUseIsNotPrepared) {
    painted_room(base + "/one.png", {{40, 40, 120, 160}});
    const std::string before = test::read_text(base + "/one.png");
    dialogs.answers = {true};
    {
        // The lock is held through the whole scan. The question still appears, since asking does
        // not need the lock; the refusal comes after Yes, when preparation tries to take the
        // folder.
        const auto other = FolderLock::try_take(base);
        auto flow = open_flow();
        EXPECT_EQ(kinds(), (std::vector<std::string>{"question:New base mockups found",
                                                     "warning:Folder in use"}));
        EXPECT_EQ(test::read_text(base + "/one.png"), before);
        EXPECT_FALSE(fs::exists(base + "/one.json"));
    }
    // Once the other program is done, choosing the folder again asks again.
    dialogs.shown.clear();
    dialogs.answers = {true};
    dialogs.folders = {QString::fromStdString(base)};
    auto flow = open_flow();
    flow->select_base_mockups_folder();
    EXPECT_TRUE(fs::exists(base + "/one.json"));
}

// An exception never leaves the workflow busy.
TEST_F(WorkflowTest, ExceptionNeverLeavesBusy) {
    // During preparation: the progress closes and the commands come back.
    painted_room(base + "/one.png", {{40, 40, 120, 160}});
    dialogs.answers = {true};
    view.fail_preparation = true;
    // Built by hand so that the controller outlives the exception. In open_flow the throw would
    // destroy it together with its unique_ptr, and its state could not be checked.
    LibraryController flow(settings(), view, dialogs, runner, [](const Json&) {});
    // The view's exception must come out of the scan to the caller, not be swallowed on the way.
    // "ended" in the list below shows that the progress was closed all the same.
    EXPECT_THROW(flow.scan_initial_folders(), std::runtime_error);
    EXPECT_TRUE(flow.can_close());
    EXPECT_EQ(view.preparation, (std::vector<std::string>{"started 1", "1 of 1", "ended"}));
    EXPECT_TRUE(view.commands.choose_folders);
    EXPECT_TRUE(view.commands.create_mockups);

    // At the start of a run: nothing runs, and the next press starts one.
    view.fail_preparation = false;
    test::save_image(art + "/x/a.png", test::flat_image(60, 80, 30, 40, 200));
    view.fail_run_progress = true;
    // No answer is queued for another question, so reaching the run's progress at all relies on
    // one.png having been prepared before the view threw.
    EXPECT_THROW(flow.create_mockups(), std::runtime_error);
    EXPECT_FALSE(flow.run_in_progress());
    // Both checks are needed: a run left half set up would make the next press look like a second
    // press during a run, which starts nothing.
    EXPECT_EQ(flow.executor(), nullptr);
    view.fail_run_progress = false;
    flow.create_mockups();
    EXPECT_TRUE(flow.run_in_progress());
    wait_for_run(flow);
    EXPECT_TRUE(fs::exists(art + "/x/mockup_output.jpg"));
}

// The environment a test changes, put back as it was when the test ends.
class EnvironmentKept {
public:
    // Saves the values when it is constructed, so it must be created before the first change. Only
    // the pointers to the names are stored, which is enough for string literals; other strings
    // would have to outlive the object.
    explicit EnvironmentKept(std::vector<const char*> names) {
        for (const char* name : names)
            kept_.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
    }
    ~EnvironmentKept() {
        for (const Kept& kept : kept_) {
            // qgetenv returns an empty value both for an empty variable and for one that is not
            // set. The flag tells them apart, so a variable that was absent is removed again
            // instead of being left empty.
            if (kept.set)
                qputenv(kept.name, kept.value);
            else
                qunsetenv(kept.name);
        }
    }

private:
    struct Kept {
        const char* name;
        QByteArray value;
        bool set;
    };
    std::vector<Kept> kept_;
};

// An installed program started with an empty home: its settings go where the
// system keeps settings, its two folders are made, the demo is offered and
// drawn, and its rooms are offered for preparation.
TEST(FirstStart, EmptyHomeGetsFoldersAndTheDemo) {
    // This test has no fixture whose SetUp would create the application object, so it asks for it
    // itself.
    core_app();
    test::TempDir home;
    EnvironmentKept environment({"HOME", "XDG_CONFIG_HOME"});
    qputenv("HOME", QByteArray::fromStdString(home.path()));
    // Points the configuration folder into the temporary home, so the test neither reads nor
    // writes the settings of whoever runs it.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path() + "/config"));
    RecordingLog log;
    // /usr/bin is passed as the program's folder to stand for an installed program. The default
    // base folder must then lie in the home folder, not beside the program.
    Settings settings =
        load_or_create_settings(home_folder(), log, default_base_folder("/usr/bin", home_folder()));
    EXPECT_TRUE(fs::exists(home.path() + "/config/Ostrelle/OstrelleConfig.json"));
    EXPECT_FALSE(fs::exists(home.path() + "/AppData"));
    const std::string bases = home.path() + "/Ostrelle/mockups_base";
    const std::string images = home.path() + "/Ostrelle/images";
    EXPECT_EQ(settings.base_mockups_path, bases);

    RecordingView view;
    test::FakeDialogs dialogs;
    BatchRunner runner(log, 1);
    dialogs.answers = {true, true};  // the demo, then its preparation
    LibraryController flow(settings, view, dialogs, runner, [](const Json&) {});
    // Set before the scan, which makes missing folders only when they belong to this default
    // place; the second half of the test checks the other case.
    flow.set_default_folder(home.path() + "/Ostrelle");
    flow.scan_initial_folders();

    std::vector<std::string> titles;
    for (const auto& box : dialogs.shown)
        titles.push_back(box.kind + ":" + box.title.toStdString());
    ASSERT_EQ(titles,
              (std::vector<std::string>{"question:Try the demo library",
                                        "question:New base mockups found", "warning:Finished"}));
    EXPECT_EQ(dialogs.shown[0].text, box_text::demo_question(bases, images));
    // The demo's room without frames is set apart, by name.
    EXPECT_TRUE(dialogs.shown[2].text.contains("empty_wall.png"));
    EXPECT_TRUE(fs::exists(bases + "/frame_not_found/empty_wall.png"));
    EXPECT_TRUE(fs::exists(bases + "/living_room.json"));
    // empty_wall.png was moved away and is not among the 5 rooms.
    EXPECT_EQ(flow.base_mockups().size(), 5u);
    EXPECT_EQ(flow.images().size(), 6u);

    // Folders of the user's own are never made, and a library with pictures
    // is not offered the demo.
    dialogs.shown.clear();
    // Only the base mockups folder changes. The images folder still holds the demo's 6 pictures,
    // so the library is not empty and the demo must not be offered, although the chosen base
    // folder does not exist.
    Settings own = settings;
    own.base_mockups_path = home.path() + "/elsewhere/bases";
    LibraryController again(own, view, dialogs, runner, [](const Json&) {});
    again.set_default_folder(home.path() + "/Ostrelle");
    again.scan_initial_folders();
    EXPECT_FALSE(fs::exists(own.base_mockups_path));
    EXPECT_TRUE(dialogs.shown.empty());
}

// The tutorial is the README's section on base mockups, read from the
// installed documentation, the source tree or the program's own copy, and
// shown in a window; the folder choosers open at the current folders.
TEST_F(WorkflowTest, TutorialAndFolderChoosers) {
    const QString readme = QString::fromStdString(test::read_text(OSTRELLE_SOURCE_README));
    const QString section = tutorial_section(readme);
    EXPECT_TRUE(section.startsWith("## Preparing a base mockup\n"));
    EXPECT_TRUE(section.contains("#feaec9"));
    // The section must end before the next heading of the second level. Its own heading is not
    // found by this search, because it stands at the very start with no line break before it.
    EXPECT_FALSE(section.contains("\n## "));

    // A path beginning with :/ names a resource compiled into the program. Comparing it with the
    // README's section makes the test fail when one of the two texts changes without the other.
    const std::optional<Tutorial> built_in = find_tutorial({":/tutorial/base-mockups-tutorial.md"});
    ASSERT_TRUE(built_in);
    EXPECT_EQ(built_in->markdown, section);
    // Without arguments the usual places are searched, and which one is found depends on the
    // machine. The text must be the same in each case; the source is printed to tell which copy
    // differs.
    const std::optional<Tutorial> any = find_tutorial();
    ASSERT_TRUE(any);
    EXPECT_EQ(any->markdown, section) << any->source.toStdString();
    EXPECT_FALSE(find_tutorial({QString::fromStdString(dir.path() + "/none.md")}));

    auto flow = open_flow();
    dialogs.shown.clear();  // the demo, offered to the empty folders
    flow->open_tutorial();
    ASSERT_EQ(kinds(), std::vector<std::string>{"markdown:Use your base mockups tutorial"});
    EXPECT_EQ(dialogs.shown[0].text, section);
    EXPECT_TRUE(dialogs.urls.empty());

    flow->select_base_mockups_folder();
    // With the images folder gone, its chooser has to open at the nearest folder that still
    // exists, here dir.path().
    fs::remove_all(art);
    flow->select_images_folder();
    EXPECT_EQ(dialogs.folder_starts, (std::vector<QString>{QString::fromStdString(base),
                                                           QString::fromStdString(dir.path())}));
}

// Compares whole messages, so a changed space, plural or line break fails. The totals are filled
// in by hand to reach the branches of the texts: one or several items, shortened lists, stopped
// runs and empty results.
TEST(BoxTexts, WordForWord) {
    RunTotals totals;
    totals.mockups_created = 3;
    totals.images_pasted = 5;
    for (const char* folder : {"/art/x", "/art/y"}) {
        JobOutcome failure;
        failure.folder = folder;
        // Position 5 of "/art/x" is its last letter, so x gets the first reason and y the second.
        failure.error = folder[5] == 'x' ? "no room left" : "locked";
        totals.failures.push_back(failure);
    }
    // The fields are the folder, the reason and the number of mockups lost there, shown as
    // "/art/z: 2 (No space left on device)".
    totals.write_failures = {{"/art/z", "No space left on device", 2}};
    const RunTotals nothing;
    // Stopped, with a folder whose rooms are used up, seven artworks without
    // a room and one mockup over the limit.
    RunTotals stopped;
    stopped.stopped = true;
    stopped.mockups_created = 22;
    stopped.mockups_planned = 70;
    stopped.images_pasted = 30;
    stopped.folders_without_mockups = {"/art/x"};
    // Seven names go past what the text lists: the first five are written out and the rest becomes
    // "and 2 more". Only file names appear, without the folder.
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) {
        stopped.artworks_without_room.push_back("/art/y/" + std::string(name) + ".jpg");
    }
    stopped.over_limit = 1;
    stopped.max_bytes = 150000;
    // 583400 bytes are shown as 583 KB and the limit of 150000 as 150 KB, so a KB is 1000 bytes
    // here and the remainder is dropped from the text.
    stopped.largest_over_limit = 583400;
    RunTotals stopped_early;
    // Stopped with nothing made yet, which has a first sentence of its own instead of "0 of 0
    // mockups made".
    stopped_early.stopped = true;
    // The copy brings along the failures of totals, yet the Finished text for it mentions none of
    // them: they belong to failed_folders and not_written.
    RunTotals over = totals;
    over.over_limit = 3;
    over.max_bytes = 150000;
    over.largest_over_limit = 583000;
    // Exactly two names are joined with "and" and no comma. With three mockups over the limit the
    // size is introduced as "the largest"; with one, as in stopped, it stands alone.
    over.artworks_without_room = {"/art/y/pano.jpg", "/art/z/wide.png"};
    const struct {
        QString shown;
        const char* expected;
    } cases[] = {
        {box_text::new_mockups_question(3),
         "3 pictures were found without .json files in selected base mockups folder.\nDo you "
         "want to create .json files for them?\nThe program will find frame(s) contours "
         "coordinates automatically if they are painted with below color.\nPlease make sure "
         "frame(s) interior is painted exactly with this color: #feaec9 (red: 254, green: 174, "
         "blue: 201).\n"},
        {box_text::no_frames_warning(1),
         "1 base mockups in chosen folder has no frame coordinates.\nMoving wrong base mockups "
         "to \"frame_not_found\" subfolder and deleting unnecessary .json file.\nPlease make sure "
         "frame(s) interior is painted exactly with this color: #feaec9 (red: 254, green: 174, "
         "blue: 201).\nAfter that, manually move them back to main folder. Files in "
         "\"frame_not_found\" subfolder will be ignored."},
        {box_text::finished(totals),
         "All images have been processed.\nMockups created: 3\nImages pasted (total sum on all "
         "created mockups): 5\n"},
        {box_text::finished(stopped),
         "Stopped: 22 of 70 mockups made; the next run makes the rest.\nMockups created: "
         "22\nImages pasted (total sum on all created mockups): 30\n/art/x: every room that "
         "fits has been used: raise the limit, widen the aspect difference or add base "
         "mockups\nNo room fits these artworks: a.jpg, b.jpg, c.jpg, d.jpg, e.jpg and 2 more (no "
         "frame is near enough to its shape: widen the aspect difference or add base "
         "mockups)\n1 mockup is over the limit of 150 KB (583 KB): lower the quality or the "
         "long edge\n"},
        {box_text::finished(over),
         "All images have been processed.\nMockups created: 3\nImages pasted (total sum on all "
         "created mockups): 5\nNo room fits these artworks: pano.jpg and wide.png (no frame is "
         "near enough to its shape: widen the aspect difference or add base mockups)\n3 mockups "
         "are over the limit of 150 KB (the largest 583 KB): lower the quality or the long "
         "edge\n"},
        {box_text::finished(stopped_early),
         "Stopped before any mockup was made; the next run makes them.\nMockups created: "
         "0\nImages pasted (total sum on all created mockups): 0\n"},
        {box_text::failed_folders(totals),
         "These folders could not be processed:\n/art/x: no room left\n/art/y: locked\n"},
        {box_text::not_written(totals),
         "2 mockups could not be written:\n/art/z: 2 (No space left on device)\nThe next run "
         "will try them again."},
        {box_text::failed_folders(nothing), ""},
        {box_text::not_written(nothing), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.shown, QString::fromUtf8(c.expected));
}

}  // namespace
}  // namespace ostrelle
