/*
 * Groups artwork paths by folder and runs one job per group on a thread pool made for that run.
 * The jobs share the run's state and input through shared pointers and add their outcomes to the
 * totals under the run's mutex. The job that brings the pending count to zero calls the completion
 * callback. The runner keeps each pool until a later start finds its run finished, or until the
 * runner is destroyed.
 */
#include "core/batch.h"

#include <QThread>
#include <QThreadPool>

#include "core/file_io.h"
#include "core/output.h"

namespace ostrelle {

std::vector<Group> divide_images_by_folder(const std::vector<std::string>& images) {
    std::vector<Group> groups;
    std::vector<std::string> folders;  // folder part of each group, same index
    for (const std::string& path : images) {
        const std::string folder = folder_part(path);
        std::size_t index = 0;
        while (index < folders.size() && folders[index] != folder) ++index;
        // A new group gets its first path right below, so no group is ever empty: a/1, b/3, a/2
        // gives [a/1, a/2] and [b/3].
        if (index == folders.size()) {
            folders.push_back(folder);
            groups.emplace_back();
        }
        groups[index].push_back(path);
    }
    return groups;
}

std::string format_groups(const std::vector<Group>& groups) {
    std::string out = "[";
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (g > 0) out += ", ";
        out += quoted_list(groups[g]);
    }
    return out + "]";
}

// The callback runs under this same mutex, so once this returns it is neither running nor still to
// come. Calling it from inside the callback would deadlock.
void BatchRunner::Run::detach() {
    std::lock_guard lock(mutex_);
    on_finished_ = nullptr;
}

struct BatchRunner::Pool {
    QThreadPool threads;
    std::shared_ptr<Run> run;
};

BatchRunner::BatchRunner(int workers, JobFunction job)
    : workers_(workers > 0 ? workers : std::max(1, QThread::idealThreadCount())),
      job_(job ? std::move(job) : JobFunction(create_mockup)) {}

BatchRunner::~BatchRunner() { wait_until_idle(); }

std::shared_ptr<BatchRunner::Run> BatchRunner::start(
    RunInput input, std::function<void(const RunTotals&)> on_finished) {
    auto pool = std::make_unique<Pool>();
    pool->threads.setMaxThreadCount(workers_);
    pool->run = std::make_shared<Run>();
    std::shared_ptr<Run> run = pool->run;
    run->on_finished_ = std::move(on_finished);
    // Set before any job is submitted, or an early job could take the count to zero too soon.
    run->pending_ = static_cast<int>(input.groups.size());

    // The inputs are shared read-only by the jobs of this run.
    auto shared = std::make_shared<const RunInput>(std::move(input));
    // With no groups no job would ever report, so the callback runs here, on the caller's thread,
    // before start returns.
    if (shared->groups.empty()) {
        std::lock_guard lock(run->mutex_);
        if (run->on_finished_) run->on_finished_(run->totals_);
    }
    for (std::size_t index = 0; index < shared->groups.size(); ++index) {
        pool->threads.start([run, shared, index, job = job_] {
            const Group& group = shared->groups[index];
            JobOutcome outcome;
            outcome.folder = folder_part(group.front());
            try {
                outcome.result = job(shared->mockups_paths, group, shared->mockups_limit_per_image,
                                     shared->ar_diff_limit);
                outcome.succeeded = true;
            } catch (const std::exception& error) {
                outcome.error = error.what();
            } catch (...) {
                outcome.error = "unknown failure";
            }
            std::lock_guard lock(run->mutex_);
            if (outcome.succeeded) {
                run->totals_.mockups_created += outcome.result.mockups_created;
                run->totals_.images_pasted += outcome.result.images_pasted;
            } else {
                run->totals_.failures.push_back(std::move(outcome));
            }
            // fetch_sub gives the count before the subtraction, so 1 marks the last job.
            if (run->pending_.fetch_sub(1) == 1 && run->on_finished_) {
                run->on_finished_(run->totals_);
            }
        });
    }

    std::lock_guard lock(pools_mutex_);
    // Pools of finished runs are let go here; waiting on them costs nothing.
    std::erase_if(pools_, [](const std::unique_ptr<Pool>& old) {
        if (old->run->pending() > 0) return false;
        old->threads.waitForDone();
        return true;
    });
    pools_.push_back(std::move(pool));
    return run;
}

// Holds the pools' mutex while it waits, so a start on another thread cannot return until these
// jobs end.
void BatchRunner::wait_until_idle() {
    std::lock_guard lock(pools_mutex_);
    for (auto& pool : pools_) pool->threads.waitForDone();
}

}  // namespace ostrelle
