#pragma once

#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

// Work off the GUI thread, done one way throughout the window: a job runs on
// Qt's shared thread pool and reaches its owner only through calls queued on
// the owner's thread, which are dropped once the owner is gone. A job never
// touches a widget or its owner itself.
namespace ostrelle {

// The way from a job back to its owner's thread; jobs hold it, never the owner.
class HandBack {
public:
    explicit HandBack(QObject* owner) : owner_(owner) {}
    // `call` runs on the owner's thread after the calls posted before it,
    // unless the way has been closed by then.
    void post(std::function<void()> call);
    // No call is posted once this returns.
    void close();

private:
    std::mutex mutex_;
    QObject* owner_;
};

// What a job is given: the way back, and a stop raised when its owner goes
// or when its waiter gives up.
struct JobContext {
    std::stop_token stop;
    std::shared_ptr<HandBack> back;
    void post(std::function<void()> call) const { back->post(std::move(call)); }
};

class Background {
public:
    explicit Background(QObject* owner);
    // Closes the way back and raises every job's stop: a job not started yet
    // does nothing, one under way ends on the pool with nobody to tell.
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Runs `job` on the pool; `done` is given what it returns on the owner's thread.
    template <typename Result>
    void run(std::function<Result(const JobContext&)> job, std::function<void(Result)> done) {
        start(
            [job = std::move(job), done = std::move(done)](const JobContext& context) {
                if (context.stop.stop_requested()) return;
                auto result = std::make_shared<Result>(job(context));
                context.post([done, result] { done(std::move(*result)); });
            },
            {});
    }

    // Runs `job` on the pool and waits for it in an event loop of its own, as
    // a modal dialog waits: the window stays painted, its timers tick and the
    // calls the job posts run meanwhile, all before this returns. Returns
    // what `job` returned or throws what it threw. Should the application
    // quit meanwhile, the job's stop is raised and it is waited for.
    template <typename Result>
    Result wait_for(std::function<Result(const JobContext&)> job) {
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> result = promise->get_future();
        QEventLoop loop;
        // Made here, so that the job's thread only copies the pointer.
        std::function<void()> finished = [waiting = QPointer<QEventLoop>(&loop)] {
            if (waiting) waiting->quit();
        };
        std::stop_source given_up;
        start(
            [job = std::move(job), promise, finished](const JobContext& context) {
                try {
                    promise->set_value(job(context));
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
                context.post(finished);
            },
            given_up.get_token());
        loop.exec();
        if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            given_up.request_stop();
        }
        return result.get();
    }

    const std::shared_ptr<HandBack>& hand_back() const { return back_; }

private:
    // Runs `task` on the pool with a stop raised by this object's end or by `also`.
    void start(std::function<void(const JobContext&)> task, std::stop_token also);

    std::shared_ptr<HandBack> back_;
    std::stop_source stop_;
};

}  // namespace ostrelle
