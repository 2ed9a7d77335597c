/*
 * Groups artwork paths by folder, lists the mockups already made for them, and carries out runs on
 * threads of their own. start() makes a Run shared by the caller and its thread; the thread calls
 * run_mockups, marks the run finished and then hands the totals to the callback. The Run's mutex
 * orders that ending against detach(), while runs_mutex_ guards the list of runs and their
 * threads. Threads of finished runs are joined at the next start(), the others in
 * wait_until_idle().
 */
#include "core/run/batch.h"

#include <algorithm>

#include "core/io/file_io.h"
#include "core/io/output.h"
#include "core/plan/mockup_list.h"

namespace ostrelle {

std::vector<Group> divide_images_by_folder(const std::vector<std::string>& images) {
    std::vector<Group> groups;
    std::vector<std::string> folders;  // folder part of each group, same index
    for (const std::string& path : images) {
        const std::string folder = folder_part(path);
        // The search goes through the folders met so far, so a/1, b/3, a/2 gives [a/1, a/2] and
        // [b/3]. A group is made only when there is a path to put in it, which is why
        // group.front() can be used without a check.
        std::size_t index = 0;
        while (index < folders.size() && folders[index] != folder) ++index;
        if (index == folders.size()) {
            folders.push_back(folder);
            groups.emplace_back();
        }
        groups[index].push_back(path);
    }
    return groups;
}

std::vector<WrittenMockup> existing_mockups(const std::vector<std::string>& images, Log& log) {
    std::vector<WrittenMockup> mockups;
    for (const Group& group : divide_images_by_folder(images)) {
        std::vector<WrittenMockup> folder;
        try {
            for (ListedMockup& listed : read_mockup_list(folder_part(group.front())).mockups) {
                if (!is_regular_file(listed.file)) continue;
                WrittenMockup mockup;
                mockup.path = std::move(listed.file);
                mockup.room = std::move(listed.room);
                mockup.artworks = std::move(listed.artworks);
                folder.push_back(std::move(mockup));
            }
        } catch (const std::exception& error) {
            log.warning(one_line(error.what()));
        }
        // Named mockups lie a folder below the others: each folder's together.
        std::vector<std::string> places;
        for (const WrittenMockup& mockup : folder) {
            const std::string place = folder_part(mockup.path);
            if (std::find(places.begin(), places.end(), place) == places.end()) {
                places.push_back(place);
            }
        }
        for (const std::string& place : places) {
            for (const WrittenMockup& mockup : folder) {
                if (folder_part(mockup.path) == place) mockups.push_back(mockup);
            }
        }
    }
    return mockups;
}

std::string format_groups(const std::vector<Group>& groups) {
    std::string out = "[";
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (g > 0) out += ", ";
        out += quoted_list(groups[g]);
    }
    return out + "]";
}

void BatchRunner::Run::detach() {
    // The run's thread holds this mutex while it calls back, so detach() waits for a callback
    // under way, and none starts once it has returned. The callback itself must not call detach():
    // the mutex is not recursive.
    std::lock_guard lock(mutex_);
    on_finished_ = nullptr;
}

BatchRunner::BatchRunner(Log& log, int workers) : log_(log) { options_.workers = workers; }

BatchRunner::BatchRunner(Log& log, RunOptions options) : log_(log), options_(std::move(options)) {}

BatchRunner::~BatchRunner() { wait_until_idle(); }

std::shared_ptr<BatchRunner::Run> BatchRunner::start(
    RunInput input, std::function<void(const RunTotals&)> on_finished) {
    auto run = std::make_shared<Run>();
    run->on_finished_ = std::move(on_finished);
    // Set before the thread exists, so pending() does not read zero in the moment before
    // run_mockups begins.
    run->progress_.folders_pending = static_cast<int>(input.groups.size());

    // The thread holds its own share of the Run, which therefore lives on when the caller drops
    // its pointer. The runner itself is held by plain pointer.
    std::jthread thread([this, run, input = std::move(input)] {
        RunTotals totals;
        try {
            totals = run_mockups(input, options_, run->progress_, log_);
        } catch (const std::exception& error) {
            // Only running out of memory or threads gets here.
            totals.failures.push_back(JobOutcome{"", error.what()});
        }
        std::lock_guard lock(run->mutex_);
        run->finished_ = true;
        if (run->on_finished_) run->on_finished_(totals);
    });

    std::lock_guard lock(runs_mutex_);
    // Threads of finished runs are let go here; joining them costs nothing.
    std::erase_if(runs_, [](auto& old) {
        if (!old.first->finished()) return false;
        old.second.join();
        return true;
    });
    runs_.emplace_back(run, std::move(thread));
    return run;
}

void BatchRunner::wait_until_idle() {
    // Held while joining, so a start() from another thread waits until the runs listed here have
    // ended.
    std::lock_guard lock(runs_mutex_);
    for (auto& [run, thread] : runs_) {
        if (thread.joinable()) thread.join();
    }
    runs_.clear();
}

}  // namespace ostrelle
