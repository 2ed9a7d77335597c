#include "core/run/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/library/sidecar.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

// Groups by the exact folder text, in first-seen order.
TEST(DivideImagesByFolder, GroupsByExactFolderText) {
    const std::vector<std::string> images = {"/art/A/1.jpg", "/art/A/2.jpg", "/art/A/B/3.jpg",
                                             "/art/C/4.jpg", "/art/A/5.jpg", "/art/A/B/6.jpg"};
    const std::vector<Group> expected = {{"/art/A/1.jpg", "/art/A/2.jpg", "/art/A/5.jpg"},
                                         {"/art/A/B/3.jpg", "/art/A/B/6.jpg"},
                                         {"/art/C/4.jpg"}};
    const std::vector<Group> groups = divide_images_by_folder(images);
    EXPECT_EQ(groups, expected);
    EXPECT_EQ(format_groups(groups),
              "[['/art/A/1.jpg', '/art/A/2.jpg', '/art/A/5.jpg'], ['/art/A/B/3.jpg', "
              "'/art/A/B/6.jpg'], ['/art/C/4.jpg']]");
    EXPECT_TRUE(divide_images_by_folder({}).empty());
    // No normalisation: a doubled separator is another folder text.
    EXPECT_EQ(divide_images_by_folder({"/a/x.jpg", "/a//y.jpg"}).size(), 2u);
}

// Writes that wait until the test opens the gate, so pending counts can be read.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened_cv;
    std::condition_variable arrived_cv;
    bool opened = false;
    int arrived = 0;
    // Until the gate opens, or thirty seconds: a test that fails early still ends.
    void wait() {
        std::unique_lock lock(mutex);
        ++arrived;
        arrived_cv.notify_all();
        EXPECT_TRUE(opened_cv.wait_for(lock, std::chrono::seconds(30), [this] { return opened; }));
    }
    // Until a worker waits at the gate, or ten seconds.
    bool reached() {
        std::unique_lock lock(mutex);
        return arrived_cv.wait_for(lock, std::chrono::seconds(10), [this] { return arrived > 0; });
    }
    void open() {
        {
            std::lock_guard lock(mutex);
            opened = true;
        }
        opened_cv.notify_all();
    }
};

// One base mockup and four artwork folders of one artwork each; the history
// of the folder "bad" is not JSON.
struct SmallLibrary {
    SmallLibrary() {
        const std::string base = dir.file("bases/room.jpg");
        test::save_image(base, test::flat_image(200, 100, 255, 255, 255));
        test::write_text(sidecar_path(base),
                         R"({"contours": [[10, 10, 60, 40]], "colors": [[90, 90, 90]]})");
        input.mockups_paths = {base};
        for (const char* folder : {"a", "bad", "c", "d"}) {
            const std::string art = dir.file(std::string(folder) + "/art.png");
            test::save_image(art, test::flat_image(60, 40, 200, 200, 200));
            input.groups.push_back({art});
        }
        test::write_text(dir.path() + "/bad/images_on_mockups.json", "{");
        input.mockups_limit_per_image = 3;
        input.ar_diff_limit = 1.7;
    }
    test::TempDir dir;
    RunInput input;
};

// Counts pending folders, adds up the totals and reports failures.
TEST(BatchRunner, CountsPendingAndAddsTotals) {
    SmallLibrary library;
    Gate gate;
    RunOptions options;
    options.workers = 2;
    options.before_write = [&](const std::string&) { gate.wait(); };
    RecordingLog log;
    BatchRunner runner(log, options);

    std::mutex done_mutex;
    std::optional<RunTotals> totals;
    int calls = 0;
    auto run = runner.start(library.input, [&](const RunTotals& t) {
        std::lock_guard lock(done_mutex);
        totals = t;
        ++calls;
    });
    // Once a mockup waits to be written, the folder that could not start is
    // done; the other three count as pending, waiting or running.
    EXPECT_TRUE(gate.reached());
    EXPECT_EQ(run->pending(), 3);
    gate.open();
    runner.wait_until_idle();

    EXPECT_EQ(run->pending(), 0);
    EXPECT_TRUE(run->finished());
    std::lock_guard lock(done_mutex);
    ASSERT_TRUE(totals.has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(totals->mockups_created, 3);
    EXPECT_EQ(totals->images_pasted, 3);
    ASSERT_EQ(totals->failures.size(), 1u);
    EXPECT_EQ(totals->failures[0].folder, library.dir.path() + "/bad");
    EXPECT_NE(totals->failures[0].error.find("/bad"), std::string::npos);
    EXPECT_EQ(run->progress().mockups_planned, 3);
    // The run's lines reach the runner's log, each with its folder.
    ASSERT_FALSE(log.lines().empty());
    for (const Line& line : log.lines()) {
        EXPECT_TRUE(line.folder.starts_with(library.dir.path() + "/")) << line.text;
    }
}

// A detached run finishes its folders silently.
TEST(BatchRunner, DetachedRunFinishesSilently) {
    SmallLibrary library;
    Gate gate;
    std::atomic<int> callbacks{0};
    RecordingLog log;
    {
        RunOptions options;
        options.workers = 1;
        options.before_write = [&](const std::string&) { gate.wait(); };
        BatchRunner runner(log, options);
        auto run = runner.start(library.input, [&](const RunTotals&) { ++callbacks; });
        run->detach();
        run.reset();
        gate.open();
    }  // the runner waits for every run before it goes
    EXPECT_EQ(callbacks.load(), 0);
    for (const char* folder : {"/a/", "/c/", "/d/"}) {
        EXPECT_TRUE(std::filesystem::exists(library.dir.path() + folder + "mockup_output.jpg"));
    }
}

}  // namespace
}  // namespace ostrelle
