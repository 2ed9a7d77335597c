// Work off the GUI thread: what a job posts arrives on the owner's thread in
// order, and nothing arrives once the owner is gone.
#include "app/background.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThreadPool>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app_support.h"

namespace ostrelle {
namespace {

constexpr auto kLimit = std::chrono::seconds(30);

// Waiting runs what the job posts, in order, then gives its result or its error.
TEST(Background, WaitRunsPostsThenGivesResult) {
    test::app();
    QObject owner;
    Background background(&owner);
    std::vector<int> posted;
    std::thread::id job_thread;
    const int result = background.wait_for<int>([&](const JobContext& job) {
        job_thread = std::this_thread::get_id();
        for (int i = 1; i <= 3; ++i) job.post([&posted, i] { posted.push_back(i); });
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(posted, (std::vector<int>{1, 2, 3}));
    EXPECT_NE(job_thread, std::this_thread::get_id());

    EXPECT_THROW(background.wait_for<int>(
                     [](const JobContext&) -> int { throw std::runtime_error("job failed"); }),
                 std::runtime_error);
}

// An owner gone before its job ends is told nothing.
TEST(Background, OwnerGoneIsToldNothing) {
    test::app();
    auto owner = std::make_unique<QObject>();
    auto background = std::make_unique<Background>(owner.get());
    std::promise<void> job_started;
    std::promise<void> owner_gone;
    std::shared_future<void> gone = owner_gone.get_future().share();
    bool stop_seen = false;
    bool told = false;
    background->run<int>(
        [gone, &job_started, &stop_seen](const JobContext& job) {
            job_started.set_value();
            EXPECT_EQ(gone.wait_for(kLimit), std::future_status::ready);
            stop_seen = job.stop.stop_requested();
            job.post([] { ADD_FAILURE() << "a call reached an owner that is gone"; });
            return 1;
        },
        [&told](int) { told = true; });
    ASSERT_EQ(job_started.get_future().wait_for(kLimit), std::future_status::ready);
    background.reset();
    owner.reset();
    owner_gone.set_value();
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(stop_seen);
    EXPECT_FALSE(told);
}

}  // namespace
}  // namespace ostrelle
