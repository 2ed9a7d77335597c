#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/compose/engine.h"
#include "core/io/output.h"

// The batch run as the window starts it: the artworks grouped by folder and
// handed to the run engine on a thread of its own.
namespace ostrelle {

// Artwork paths grouped by their folder part (compared as text), groups in the
// order their folders first occur, paths in list order.
std::vector<Group> divide_images_by_folder(const std::vector<std::string>& images);

// The mockups the folders of `images` hold, from their lists of mockups:
// folder by folder, each in the order made; those whose file is gone are left
// out. A list that cannot be read is said in `log` and its folder passed over.
std::vector<WrittenMockup> existing_mockups(const std::vector<std::string>& images, Log& log);

// "[['a/1.jpg', 'a/2.jpg'], ['b/3.jpg']]"
std::string format_groups(const std::vector<Group>& groups);

// The runs one program starts, their lines going to one log. It must outlive
// every run, and the log must outlive it: its destructor (or wait_until_idle)
// waits for every run to end, so closing the window never cuts a run short.
class BatchRunner {
public:
    // A run in progress or finished.
    class Run {
    public:
        // Folders whose mockups are not all finished yet.
        int pending() const { return progress_.folders_pending.load(); }
        const RunProgress& progress() const { return progress_; }
        // Starts no further compositions; those in flight finish and are recorded.
        void stop() { progress_.stop_requested = true; }
        // Drops the completion callback; a run whose window is gone finishes silently.
        void detach();
        bool finished() const { return finished_.load(); }

    private:
        friend class BatchRunner;
        RunProgress progress_;
        std::atomic<bool> finished_{false};
        std::mutex mutex_;
        std::function<void(const RunTotals&)> on_finished_;
    };

    explicit BatchRunner(Log& log, int workers = 0);
    BatchRunner(Log& log, RunOptions options);
    ~BatchRunner();
    BatchRunner(const BatchRunner&) = delete;
    BatchRunner& operator=(const BatchRunner&) = delete;

    // Starts the run and returns at once. `on_finished` runs on the run's own
    // thread after every folder has finished.
    std::shared_ptr<Run> start(RunInput input, std::function<void(const RunTotals&)> on_finished);

    void wait_until_idle();

private:
    Log& log_;
    RunOptions options_;
    std::mutex runs_mutex_;
    std::vector<std::pair<std::shared_ptr<Run>, std::jthread>> runs_;
};

}  // namespace ostrelle
