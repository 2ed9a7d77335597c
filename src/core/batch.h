#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/folder_job.h"

class QThreadPool;

// The batch run: one folder job per artwork folder on a pool of worker
// threads, one worker per processor.
namespace ostrelle {

using Group = std::vector<std::string>;

// Artwork paths grouped by their folder part (compared as text), groups in the
// order their folders first occur, paths in list order.
std::vector<Group> divide_images_by_folder(const std::vector<std::string>& images);

// "[['a/1.jpg', 'a/2.jpg'], ['b/3.jpg']]"
std::string format_groups(const std::vector<Group>& groups);

struct JobOutcome {
    std::string folder;
    bool succeeded = false;
    JobResult result;
    std::string error;  // why the job failed
};

struct RunTotals {
    long long mockups_created = 0;
    long long images_pasted = 0;
    std::vector<JobOutcome> failures;  // in order of completion
};

// What every job of a run receives, copied at submission.
struct RunInput {
    std::vector<std::string> mockups_paths;
    std::vector<Group> groups;
    int mockups_limit_per_image = 5;
    double ar_diff_limit = 1.5;
};

// The runs one program starts. It must outlive every run: its destructor (or
// wait_until_idle) waits for every submitted job, so closing the window never
// cuts a job short.
class BatchRunner {
public:
    // Runs one folder's job; create_mockup unless a test says otherwise.
    using JobFunction = std::function<JobResult(const std::vector<std::string>& mockups_paths,
                                                const Group& images_paths,
                                                int mockups_limit_per_image, double ar_diff_limit)>;

    // A run in progress or finished: how many of its jobs have no outcome yet.
    class Run {
    public:
        int pending() const { return pending_.load(); }
        // Drops the completion callback; a run whose window is gone finishes silently.
        void detach();

    private:
        friend class BatchRunner;
        std::atomic<int> pending_{0};
        std::mutex mutex_;
        RunTotals totals_;
        std::function<void(const RunTotals&)> on_finished_;
    };

    explicit BatchRunner(int workers = 0, JobFunction job = {});
    ~BatchRunner();
    BatchRunner(const BatchRunner&) = delete;
    BatchRunner& operator=(const BatchRunner&) = delete;

    // Submits one job per group in group order and returns at once.
    // `on_finished` runs on the worker thread that completes the last job,
    // after every outcome has arrived.
    std::shared_ptr<Run> start(RunInput input, std::function<void(const RunTotals&)> on_finished);

    void wait_until_idle();

private:
    struct Pool;
    int workers_;
    JobFunction job_;
    std::mutex pools_mutex_;
    std::vector<std::unique_ptr<Pool>> pools_;
};

}  // namespace ostrelle
