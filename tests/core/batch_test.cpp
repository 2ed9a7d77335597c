#include "core/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace ostrelle {
namespace {

TEST(DivideImagesByFolder, GroupsByExactFolderTextInFirstSeenOrder) {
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

// Jobs that wait until the test opens the gate, so pending counts can be read.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
    void wait() {
        std::unique_lock lock(mutex);
        opened_cv.wait(lock, [this] { return opened; });
    }
    void open() {
        {
            std::lock_guard lock(mutex);
            opened = true;
        }
        opened_cv.notify_all();
    }
};

TEST(BatchRunner, CountsPendingJobsAddsTotalsAndReportsFailures) {
    Gate gate;
    std::mutex seen_mutex;
    std::vector<std::string> seen_mockups;
    BatchRunner runner(2,
                       [&](const std::vector<std::string>& mockups, const Group& group, int limit,
                           double ar) -> JobResult {
                           gate.wait();
                           {
                               std::lock_guard lock(seen_mutex);
                               seen_mockups = mockups;
                           }
                           EXPECT_EQ(limit, 3);
                           EXPECT_EQ(ar, 1.7);
                           if (group.front().find("/bad/") != std::string::npos)
                               throw std::runtime_error("broken");
                           return JobResult{static_cast<long long>(group.size()), 10};
                       });

    RunInput input;
    input.mockups_paths = {"/m/1.jpg"};
    input.groups = {{"/a/1.jpg", "/a/2.jpg"}, {"/bad/3.jpg"}, {"/c/4.jpg"}, {"/d/5.jpg"}};
    input.mockups_limit_per_image = 3;
    input.ar_diff_limit = 1.7;

    std::mutex done_mutex;
    std::optional<RunTotals> totals;
    int calls = 0;
    auto run = runner.start(input, [&](const RunTotals& t) {
        std::lock_guard lock(done_mutex);
        totals = t;
        ++calls;
    });
    // Waiting jobs count as pending as well as running ones.
    EXPECT_EQ(run->pending(), 4);
    gate.open();
    runner.wait_until_idle();

    EXPECT_EQ(run->pending(), 0);
    std::lock_guard lock(done_mutex);
    ASSERT_TRUE(totals.has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(totals->mockups_created, 4);
    EXPECT_EQ(totals->images_pasted, 30);
    ASSERT_EQ(totals->failures.size(), 1u);
    EXPECT_EQ(totals->failures[0].folder, "/bad");
    EXPECT_EQ(totals->failures[0].error, "broken");
    EXPECT_EQ(seen_mockups, input.mockups_paths);
}

TEST(BatchRunner, DetachedRunFinishesItsJobsSilently) {
    Gate gate;
    std::atomic<int> finished_jobs{0};
    std::atomic<int> callbacks{0};
    {
        BatchRunner runner(1, [&](const auto&, const Group&, int, double) {
            gate.wait();
            ++finished_jobs;
            return JobResult{};
        });
        auto run = runner.start({{}, {{"/a/1.jpg"}, {"/b/2.jpg"}, {"/c/3.jpg"}}, 1, 1.5},
                                [&](const RunTotals&) { ++callbacks; });
        run->detach();
        run.reset();
        gate.open();
    }  // the runner waits for every submitted job before it goes
    EXPECT_EQ(finished_jobs.load(), 3);
    EXPECT_EQ(callbacks.load(), 0);
}

}  // namespace
}  // namespace ostrelle
