#include "core/compose/engine.h"

#include <QThread>
#include <QThreadPool>
#include <cstdint>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/compose/compositor.h"
#include "core/compose/image_cache.h"
#include "core/compose/pending_link.h"
#include "core/compose/run_memory.h"
#include "core/io/file_io.h"
#include "core/io/folder_lock.h"
#include "core/io/image_io.h"
#include "core/io/jpeg_splice.h"
#include "core/io/output.h"
#include "core/io/output_encoder.h"
#include "core/library/frame_shape.h"
#include "core/plan/folder_plan.h"
#include "core/plan/mockup_list.h"
#include "core/plan/output_name.h"

namespace ostrelle {

long long RunTotals::not_written() const {
    long long count = 0;
    for (const WriteFailures& failure : write_failures) count += failure.count;
    return count;
}

namespace {

// The seed of a mockup's grain: its room and artworks, so a mockup comes out
// the same in every run and on every worker (FNV-1a).
std::uint64_t grain_seed(const PlannedMockup& mockup) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto mix = [&hash](const std::string& text) {
        for (const unsigned char byte : text) hash = (hash ^ byte) * 0x100000001b3ULL;
        hash = (hash ^ 0xffU) * 0x100000001b3ULL;
    };
    mix(mockup.mockup_path);
    for (const std::string& artwork : mockup.paste_list) mix(artwork);
    return hash;
}

// A planned mockup that could not be written.
struct MockupFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The lines of one folder, kept until the folder is finished so that they
// reach the run's log together and in the order its work said them, however
// many workers share the run. Each line is marked with the folder.
class FolderLines final : public Log {
public:
    explicit FolderLines(std::string folder) : folder_(std::move(folder)) {}

    void add(Line line) override {
        if (line.folder.empty()) line.folder = folder_;
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }

    std::vector<Line> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    const std::string folder_;
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// The caller's log as the run's threads share it: a folder's lines go in as
// one block that no other line of the run splits.
class RunLog final : public Log {
public:
    explicit RunLog(Log& out) : out_(out) {}

    void add(Line line) override {
        std::lock_guard lock(mutex_);
        out_.add(std::move(line));
    }

    void add_block(std::vector<Line> lines) {
        std::lock_guard lock(mutex_);
        for (Line& line : lines) out_.add(std::move(line));
    }

private:
    Log& out_;
    std::mutex mutex_;
};

// One folder of the run: its plan, which of its mockups are on disk, and
// what it adds to the totals. The mutex guards everything that changes.
struct Folder {
    explicit Folder(std::string name) : lines(std::move(name)) {}

    const Group* images = nullptr;
    FolderPlan plan;
    bool failed = false;
    bool skipped = false;  // a stop came before it was planned
    std::atomic<bool> finished{false};

    std::mutex mutex;
    std::vector<bool> written;
    std::vector<bool> given_up;                  // its base mockup was dropped: planned again
    std::vector<WrittenMockup> written_mockups;  // by plan index; no path when not written
    std::optional<std::string> history_on_disk;
    std::unordered_set<std::string> reserved;  // planned output names
    std::size_t unfinished = 0;
    long long created = 0;
    long long pasted = 0;
    long long not_started = 0;
    std::map<std::string, long long> failures;  // reason -> count
    std::optional<std::string> error;           // the folder failed at its end
    // Why no further mockup of the folder can be written in this run (its
    // lock is held elsewhere, another program changed it); fails the rest at once.
    std::optional<std::string> closed;
    bool replan = false;  // some mockups were given up with their base mockup
    // Everything said while the folder is worked on, until it is finished.
    FolderLines lines;
};

// A planned mockup whose base mockup cannot be used: the base is dropped for
// the rest of the run and its mockups are planned onto other rooms.
struct BaseFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What one worker keeps between compositions.
struct WorkerBuffers {
    cv::Mat work;
    std::weak_ptr<const cv::Mat> work_base;  // the base image `work` was copied from
    std::vector<cv::Rect> pasted_areas;      // what the last mockup changed in it
    PasteBuffers paste;
    // The last room's coded rows, for its next mockup (null when its mockups
    // are encoded whole), and the file they were read from.
    std::shared_ptr<const CodedRoom> coded_room;
    std::string coded_path;
    std::optional<FileIdentity> coded_identity;
};

// Whether a full-size JPEG mockup at the default quality, which stands for
// the room's own, may keep its room's coded rows where nothing was pasted.
bool splices_rooms(const OutputEncoding& encoding) {
    return encoding.format == OutputFormat::jpeg && encoding.quality == OutputEncoding{}.quality &&
           encoding.long_edge == 0 && encoding.max_bytes == 0;
}

// The mockup in `buffers.work` spliced into its room's file (jpeg_splice.h);
// nothing when the room is not a JPEG decoded as stored (a profile to
// convert, a turn) or lacks a restart marker every MCU row.
std::optional<std::vector<unsigned char>> spliced_mockup(const std::string& room_path,
                                                         const FileIdentity& identity,
                                                         WorkerBuffers& buffers,
                                                         const std::vector<cv::Rect>& changed) {
    if (buffers.coded_path != room_path || buffers.coded_identity != identity) {
        buffers.coded_room.reset();
        buffers.coded_path = room_path;
        buffers.coded_identity = identity;
        try {
            std::vector<unsigned char> bytes = read_image_file(room_path);
            const std::optional<PictureHeader> header =
                read_picture_header(bytes.data(), bytes.size());
            if (header && header->format == PictureFormat::jpeg && header->plain &&
                bytes.size() == identity.size && file_identity(room_path) == identity) {
                if (std::optional<CodedRoom> room = coded_room(std::move(bytes))) {
                    buffers.coded_room = std::make_shared<const CodedRoom>(std::move(*room));
                }
            }
        } catch (const std::runtime_error&) {
            // Unread now, it is encoded whole like any other.
        }
    }
    if (!buffers.coded_room) return std::nullopt;
    return splice_mockup(*buffers.coded_room, buffers.work, changed);
}

// Pictures of a few megabytes (file contents, scaled artworks) come and go by
// the hundred in a run. By default the C library hands each of them fresh
// pages from the kernel and gives them back on release; kept in the heap
// instead, freed memory serves the next picture without a page fault.
void keep_freed_memory() {
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
    });
#endif
}

// The processors this process may run on (fewer than the machine has under
// a CPU affinity mask or a container's limit).
int processor_count() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Runs `work` on `threads` threads at once and returns when every one has
// returned.
void on_threads(std::size_t threads, const std::function<void()>& work) {
    std::vector<std::jthread> running;
    running.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) running.emplace_back(work);
}

// Calls `work(i)` for each i below `count`, on up to `workers` threads.
template <typename Work>
void for_each_index(std::size_t count, int workers, const Work& work) {
    std::atomic<std::size_t> next{0};
    on_threads(std::min(count, static_cast<std::size_t>(workers)), [&] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    });
}

// A frame of a base mockup as it lies in the mockup composed sx times its
// width and sy times its height. Its sides stay on whole pixels, taking in
// any pixel the frame covers in part, so that no sliver of the whitened
// frame shows beside the artwork.
Frame scaled(const Frame& frame, double sx, double sy) {
    constexpr double kSlack = 1e-6;  // a side that scales to a whole pixel stays on it
    const auto start = [](int v, double s) { return static_cast<int>(std::floor(v * s + kSlack)); };
    const auto end = [](int v, double s) { return static_cast<int>(std::ceil(v * s - kSlack)); };
    const int x = start(frame.x, sx);
    const int y = start(frame.y, sy);
    return Frame{x, y, std::max(1, end(frame.x + frame.w, sx) - x),
                 std::max(1, end(frame.y + frame.h, sy) - y)};
}

// The same for a frame's shape, whose points are pixel centres.
FrameShape scaled(const FrameShape& shape, double sx, double sy) {
    FrameShape result = shape;
    for (cv::Point2d& point : result.points) {
        point = {(point.x + 0.5) * sx - 0.5, (point.y + 0.5) * sy - 0.5};
    }
    return result;
}

WorkerBuffers& worker_buffers() {
    thread_local WorkerBuffers buffers;
    return buffers;
}

// The planned mockups of a run, grouped by base mockup in the order the
// plans first use them, handed to workers that each keep to one base mockup.
class ComposeQueue {
public:
    using Task = std::pair<Folder*, std::size_t>;  // a folder and the index of its planned mockup
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    void add(std::size_t base, Task task) {
        if (base == by_base_.size()) by_base_.emplace_back();
        by_base_[base].push_back(task);
    }

    // The next mockup for a worker that was on `base`: one of that base
    // mockup while it has some, else of the next base mockup nobody has
    // started, else of the one with most left. False when none is left.
    bool next(std::size_t& base, Task& task) {
        std::lock_guard lock(mutex_);
        if (base == kNone || by_base_[base].empty()) {
            while (next_unstarted_ < by_base_.size() && by_base_[next_unstarted_].empty()) {
                ++next_unstarted_;
            }
            if (next_unstarted_ < by_base_.size()) {
                base = next_unstarted_++;
            } else {
                base = kNone;
                std::size_t most = 0;
                for (std::size_t b = 0; b < by_base_.size(); ++b) {
                    if (by_base_[b].size() > most) {
                        most = by_base_[b].size();
                        base = b;
                    }
                }
                if (base == kNone) return false;
            }
        }
        task = by_base_[base].front();
        by_base_[base].pop_front();
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<std::deque<Task>> by_base_;
    std::size_t next_unstarted_ = 0;
};

class Engine {
public:
    Engine(const RunInput& input, const RunOptions& options, RunProgress& progress, Log& log)
        : input_(input),
          options_(options),
          progress_(progress),
          log_(log),
          budget_(options.cache_budget > 0 ? options.cache_budget : default_cache_budget()),
          workers_(options.workers > 0 ? options.workers : processor_count()) {
        // The run's workers are the parallelism; OpenCV's own threads would
        // only compete with them. The setting is the process's, and OpenCV's
        // pool breaks when two threads change it at once (two runs starting
        // side by side), so it is made once.
        static std::once_flag opencv_threads;
        std::call_once(opencv_threads, [] { cv::setNumThreads(1); });
        keep_freed_memory();
    }

    RunTotals run() {
        progress_.folders_pending = static_cast<int>(input_.groups.size());
        library_ = load_mockup_library(input_.mockups_paths, log_);
        start_folders();
        read_artworks();
        plan_folders();
        compose_all();
        return totals();
    }

private:
    // The folder's lock, for as long as the returned attempt lives; a run
    // holds one only while it reads or writes the folder, so it needs a few
    // descriptors whatever the number of folders.
    LockAttempt lock_folder(const std::string& folder, Log& log) {
        LockAttempt attempt = FolderLock::take(folder, options_.lock_wait);
        if (attempt.lock && attempt.lock->uses_lock_file() && !lock_file_said_.exchange(true)) {
            log.warning("Locking is not supported in " + folder +
                        "; Ostrelle keeps a lock file there instead");
        }
        return attempt;
    }

    void start_folders() {
        folders_.reserve(input_.groups.size());
        for (const Group& group : input_.groups) {
            const std::string name = folder_part(group.front());
            auto folder = std::make_unique<Folder>(name);
            folder->images = &group;
            try {
                const LockAttempt lock = lock_folder(name, folder->lines);
                if (!lock.lock) throw std::runtime_error(lock.reason);
                // A mockup recorded before a crash gave it its name gets it
                // now, before the plan reads the history and names new ones.
                complete_pending_link(name, folder->lines);
                // A crash's half-written mockups and histories; ours alone.
                remove_stale_temporaries(name);
                folder->plan = start_folder_plan(group);
                folder->plan.naming.pattern = input_.output_name;
                folder->plan.naming.extension = output_extension(input_.output.format);
                if (!folder->plan.naming.is_default()) {
                    remove_stale_temporaries(join_path(name, kNamedOutputFolder));
                }
                folder->history_on_disk = folder->plan.history_text;
            } catch (const std::exception& error) {
                // Nothing of the folder is touched; the totals say why.
                folder->failed = true;
                folder->error = error.what();
                finish_folder(*folder);
            }
            folders_.push_back(std::move(folder));
        }
    }

    // Palettes and header sizes of every artwork, one file read each, in parallel.
    void read_artworks() {
        std::vector<std::pair<const std::string*, ArtworkInfo*>> work;
        for (const auto& folder : folders_) {
            if (folder->failed) continue;
            for (const std::string& path : *folder->images) {
                work.emplace_back(&path, &infos_[path]);
            }
        }
        for_each_index(work.size(), workers_, [&](std::size_t i) {
            if (!progress_.stop_requested) *work[i].second = read_artwork_info(*work[i].first);
        });
    }

    void plan_folders() {
        std::vector<Folder*> to_plan;
        for (const auto& folder : folders_) {
            if (!folder->failed) to_plan.push_back(folder.get());
        }
        for_each_index(to_plan.size(), workers_, [&](std::size_t i) {
            Folder* f = to_plan[i];
            // A stop while planning: the folder is left as it was.
            if (progress_.stop_requested) {
                f->skipped = true;
                return;
            }
            try {
                if (input_.again) {
                    plan_folder_remake(f->plan, library_, bases_, *f->images, f->lines);
                } else {
                    plan_folder(f->plan, library_, infos_, bases_, *f->images,
                                input_.mockups_limit_per_image, input_.ar_diff_limit, f->lines);
                }
            } catch (const std::exception& error) {
                f->failed = true;
                f->error = "Cannot plan the mockups of folder " + f->plan.folder + ": " +
                           one_line(error.what());
                f->lines.warning(*f->error);
            }
        });

        long long planned = 0;
        for (const auto& folder : folders_) {
            if (folder->failed || folder->skipped) {
                finish_folder(*folder);  // once: one that failed at its start already is
                continue;
            }
            planned += static_cast<long long>(add_planned(*folder));
        }
        progress_.mockups_planned = planned;
        progress_.planned = true;
        if (options_.after_planning) options_.after_planning();
    }

    // Makes room for the mockups planned since the last call; how many.
    std::size_t add_planned(Folder& folder) {
        const std::size_t count = folder.plan.mockups.size();
        const std::size_t added = count - folder.written.size();
        folder.written.resize(count, false);
        folder.given_up.resize(count, false);
        folder.written_mockups.resize(count);
        folder.unfinished += added;
        for (std::size_t i = count - added; i < count; ++i) {
            folder.reserved.insert(folder.plan.mockups[i].output_path);
        }
        return added;
    }

    // Every planned mockup on the pool. Each worker keeps to one base mockup
    // while it has mockups left, so that its decoded picture and the worker's
    // copy of it serve them all, and then takes a base mockup nobody works on
    // yet; only at the end do workers share one. When base mockups fail, the
    // folders that used them are planned again without them and the new
    // mockups composed in a further round.
    void compose_all() {
        std::vector<std::pair<Folder*, std::size_t>> tasks;
        for (const auto& folder : folders_) {
            if (folder->failed || folder->skipped) continue;
            if (folder->plan.mockups.empty()) finish_folder(*folder);
            for (std::size_t i = 0; i < folder->plan.mockups.size(); ++i) {
                tasks.emplace_back(folder.get(), i);
            }
        }
        while (!tasks.empty()) {
            compose_round(tasks);
            tasks = plan_again();
        }
    }

    void compose_round(const std::vector<std::pair<Folder*, std::size_t>>& tasks) {
        share_memory_for(tasks);
        ComposeQueue queue;
        std::unordered_map<std::string, std::size_t> base_index;
        for (const auto& [folder, i] : tasks) {
            const PlannedMockup& mockup = folder->plan.mockups[i];
            const auto [found, added] = base_index.emplace(mockup.mockup_path, base_index.size());
            // Mockups smaller than their room are composed at their own size
            // on the room reduced once, a JPEG reduced inside the codec.
            const cv::Size stored(mockup.base_size.width, mockup.base_size.height);
            const cv::Size size = fitted_size(stored.width, stored.height, input_.output.long_edge);
            if (added && size != stored) cache_->reduce(mockup.mockup_path, stored, size);
            // The room is to be the file the plan read.
            if (added && mockup.base_identity) {
                cache_->expect(mockup.mockup_path, *mockup.base_identity);
            }
            queue.add(found->second, {folder, i});
            for_each_picture(mockup, [&](const std::string& path) {
                ++uses_.try_emplace(path, 0).first->second;
            });
        }
        on_threads(static_cast<std::size_t>(workers_), [this, &queue] {
            std::size_t base = ComposeQueue::kNone;
            ComposeQueue::Task task;
            while (queue.next(base, task)) compose(*task.first, task.second);
        });
    }

    // The workers and the cache within the run's memory budget, for the
    // largest room of the mockups to come. Fewer workers than asked for are
    // said in a line of the run.
    void share_memory_for(const std::vector<std::pair<Folder*, std::size_t>>& tasks) {
        MemoryNeeds needs;
        const PlannedMockup* largest = nullptr;
        for (const auto& [folder, i] : tasks) {
            const PlannedMockup& mockup = folder->plan.mockups[i];
            const cv::Size stored(mockup.base_size.width, mockup.base_size.height);
            const cv::Size size = fitted_size(stored.width, stored.height, input_.output.long_edge);
            const double scale =
                stored.area() > 0 ? static_cast<double>(size.area()) / stored.area() : 1.0;
            double frame_pixels = 0;
            for (const Frame& frame : mockup.frames) {
                frame_pixels =
                    std::max(frame_pixels, static_cast<double>(frame.w) * frame.h * scale);
            }
            const std::size_t room = static_cast<std::size_t>(size.area()) * 3;
            const std::size_t own =
                worker_own_bytes(size, static_cast<std::size_t>(std::ceil(frame_pixels)),
                                 input_.room_light, input_.output.format);
            if (!largest || room + own > needs.per_worker()) {
                needs.room_bytes = room;
                needs.worker_bytes = own;
                largest = &mockup;
            }
            for (const std::string& artwork : mockup.paste_list) {
                const auto found = infos_.find(artwork);
                if (found == infos_.end() || !found->second.size) continue;
                const ImageSize& art = *found->second.size;
                needs.artwork_bytes = std::max(
                    needs.artwork_bytes, static_cast<std::size_t>(art.width) * art.height * 3);
            }
        }
        const MemoryShare share = share_memory(budget_, workers_, needs);
        if (largest && share.workers < workers_) {
            log_.warning("Using " + std::to_string(share.workers) +
                         (share.workers == 1 ? " worker" : " workers") + " instead of " +
                         std::to_string(workers_) + ": each needs about " +
                         memory_text(needs.per_worker()) + " for the largest base mockup " +
                         largest->mockup_path + " (" + std::to_string(largest->base_size.width) +
                         " x " + std::to_string(largest->base_size.height) +
                         " pixels), and the memory budget is " + memory_text(budget_));
            workers_ = share.workers;
        }
        if (!cache_) cache_.emplace(share.cache_budget);
    }

    static std::string memory_text(std::size_t bytes) {
        constexpr std::size_t kKiB = 1024;
        constexpr std::size_t kMiB = kKiB * 1024;
        if (bytes < kMiB) return std::to_string((bytes + kKiB - 1) / kKiB) + " KiB";
        return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
    }

    // The folders whose mockups were given up with their base mockups, planned
    // again onto the rooms that are left; the new mockups to compose.
    std::vector<std::pair<Folder*, std::size_t>> plan_again() {
        std::vector<std::pair<Folder*, std::size_t>> tasks;
        long long added_total = 0;
        for (const auto& folder : folders_) {
            if (!folder->replan) continue;
            folder->replan = false;
            std::size_t added = 0;
            // Made again, a mockup keeps its room or is not made.
            if (!input_.again && !progress_.stop_requested && !folder->closed && !disk_full_) {
                std::vector<bool> kept(folder->given_up.size());
                for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = !folder->given_up[i];
                const std::size_t first = folder->plan.mockups.size();
                try {
                    plan_folder_again(folder->plan, kept, library_, infos_, bases_, *folder->images,
                                      input_.mockups_limit_per_image, input_.ar_diff_limit,
                                      folder->lines);
                } catch (const std::exception& error) {
                    folder->lines.warning("Cannot plan the mockups of folder " +
                                          folder->plan.folder +
                                          " again: " + one_line(error.what()));
                    folder->plan.mockups.resize(first);
                }
                added = add_planned(*folder);
                for (std::size_t i = first; i < first + added; ++i) {
                    tasks.emplace_back(folder.get(), i);
                }
            }
            added_total += static_cast<long long>(added);
            if (added == 0) finish_folder(*folder);
        }
        progress_.mockups_planned += added_total;
        return tasks;
    }

    template <typename Visit>
    static void for_each_picture(const PlannedMockup& mockup, Visit&& visit) {
        visit(mockup.mockup_path);
        for (const std::string& path : mockup.paste_list) visit(path);
    }

    std::optional<std::string> dropped_reason(const std::string& mockup_path) {
        std::lock_guard lock(dropped_mutex_);
        const auto found = dropped_.find(mockup_path);
        if (found == dropped_.end()) return std::nullopt;
        return found->second;
    }

    // Said among the lines of the folder whose mockup found the fault.
    void drop_base(const std::string& mockup_path, const std::string& reason, Log& log) {
        std::lock_guard lock(dropped_mutex_);
        if (!dropped_.emplace(mockup_path, reason).second) return;
        dropped_order_.push_back(mockup_path);
        bases_.drop(mockup_path);
        log.warning("The base mockup " + mockup_path + " is left out of this run: " + reason);
    }

    void compose(Folder& folder, std::size_t index) {
        const PlannedMockup& mockup = folder.plan.mockups[index];
        std::optional<std::string> closed;
        {
            std::lock_guard lock(folder.mutex);
            closed = folder.closed;
        }
        bool left_out = false;
        if (disk_full_ || progress_.stop_requested) {
            std::lock_guard lock(folder.mutex);
            if (disk_full_) {
                ++folder.failures[disk_full_reason()];
            } else {
                ++folder.not_started;
                left_out = true;
            }
        } else if (closed) {
            std::lock_guard lock(folder.mutex);
            ++folder.failures[*closed];
        } else if (dropped_reason(mockup.mockup_path)) {
            give_up(folder, index);
        } else {
            try {
                const auto start = std::chrono::steady_clock::now();
                const long long pasted = compose_and_write(folder, index);
                const std::chrono::duration<double> elapsed =
                    std::chrono::steady_clock::now() - start;
                folder.lines.line("Time taken: " + format_real(elapsed.count()) + " seconds");
                std::lock_guard lock(folder.mutex);
                ++folder.created;
                folder.pasted += pasted;
            } catch (const BaseFailure& error) {
                drop_base(mockup.mockup_path, one_line(error.what()), folder.lines);
                give_up(folder, index);
            } catch (const WriteError& error) {
                if (error.disk_full()) note_disk_full(error.code().message(), folder.lines);
                fail(folder, mockup, error.code().message());
            } catch (const std::exception& error) {
                fail(folder, mockup, one_line(error.what()));
            }
        }
        if (!left_out) ++progress_.mockups_finished;
        // A picture no later mockup needs leaves the cache; its memory serves the next decode.
        for_each_picture(mockup, [this](const std::string& path) {
            if (--uses_.at(path) == 0) cache_->release(path);
        });

        bool last = false;
        {
            std::lock_guard lock(folder.mutex);
            // A folder with mockups to plan again finishes after that.
            last = --folder.unfinished == 0 && !folder.replan;
        }
        if (last) finish_folder(folder);
    }

    void give_up(Folder& folder, std::size_t index) {
        std::lock_guard lock(folder.mutex);
        folder.given_up[index] = true;
        folder.replan = true;
    }

    // Composes the mockup, writes it and records it; the number of artworks
    // pasted. A mockup is written only with every artwork in it.
    long long compose_and_write(Folder& folder, std::size_t index) {
        const PlannedMockup& mockup = folder.plan.mockups[index];
        const ImageCache::Image base = cache_->get(mockup.mockup_path);
        if (base->empty() || base->type() != CV_8UC3) {
            throw BaseFailure("it cannot be decoded");
        }
        const cv::Size stored(mockup.base_size.width, mockup.base_size.height);
        const cv::Size size = fitted_size(stored.width, stored.height, input_.output.long_edge);
        if (base->size() != size) {
            // The picture was decoded whole: it is not the one planned on.
            throw BaseFailure("it is " + format_size(base->cols, base->rows) +
                              " pixels now, not the " +
                              format_size(mockup.base_size.width, mockup.base_size.height) +
                              " it was when the run began");
        }
        if (cache_->changed(mockup.mockup_path)) {
            // Another picture of the same size: the frames may lie elsewhere in it.
            throw BaseFailure("it changed since the run began");
        }
        // Frames where they lie in the room as decoded.
        std::vector<Frame> frames = mockup.frames;
        std::vector<FrameShape> shapes = mockup.shapes;
        if (size != stored) {
            const double sx = static_cast<double>(base->cols) / mockup.base_size.width;
            const double sy = static_cast<double>(base->rows) / mockup.base_size.height;
            for (Frame& frame : frames) frame = scaled(frame, sx, sy);
            for (FrameShape& shape : shapes) shape = scaled(shape, sx, sy);
        }

        WorkerBuffers& buffers = worker_buffers();
        // The mockups of one base image come one after another: the frames the
        // last one filled are restored instead of copying the whole picture.
        const bool same_room = buffers.work_base.lock() == base;
        if (same_room) {
            for (const cv::Rect& area : buffers.pasted_areas)
                (*base)(area).copyTo(buffers.work(area));
        } else {
            base->copyTo(buffers.work);
        }
        // Until the paste has told what it changed, the copy is not to be trusted.
        buffers.work_base.reset();
        std::vector<std::string> paste_list = mockup.paste_list;
        const PasteOutcome outcome = paste_artworks(
            frames, paste_list, buffers.work,
            [this](const std::string& path) { return cache_->get(path); }, buffers.paste, shapes,
            PasteLook{.room_light = input_.room_light,
                      .seed = input_.room_light ? grain_seed(mockup) : 0,
                      .same_room = same_room});
        buffers.pasted_areas = outcome.pasted_areas;
        buffers.work_base = base;
        for (const std::string& skipped : outcome.skipped) folder.lines.warning(skipped);
        if (outcome.outside_base) {
            throw BaseFailure("a frame reaches past the edge of the picture");
        }
        if (!outcome.skipped.empty()) throw MockupFailure(outcome.skipped.front());
        if (!outcome.output_path) throw MockupFailure("no frame got as far as its artwork");

        EncodedOutput output;
        WrittenMockup written{.path = {},
                              .room = mockup.mockup_path,
                              .artworks = mockup.paste_list,
                              .width = 0,
                              .height = 0,
                              .bytes = 0};
        try {
            const cv::Mat fitted = fit_long_edge(buffers.work, input_.output.long_edge);
            written.width = fitted.cols;
            written.height = fitted.rows;
            std::optional<std::vector<unsigned char>> spliced;
            if (splices_rooms(input_.output) && size == stored && mockup.base_identity) {
                spliced = spliced_mockup(mockup.mockup_path, *mockup.base_identity, buffers,
                                         outcome.pasted_areas);
            }
            if (spliced) {
                output.bytes = std::move(*spliced);
                output.quality = input_.output.quality;
            } else {
                output = encode_output_within(fitted, input_.output);
            }
            written.bytes = output.bytes.size();
            if (output.over_limit) {
                folder.lines.warning(mockup.output_path + " is " +
                                     std::to_string(output.bytes.size()) +
                                     " bytes, over the limit of " +
                                     std::to_string(input_.output.max_bytes) + " bytes");
            }
        } catch (const cv::Exception& error) {
            throw MockupFailure("cannot encode " + mockup.output_path + ": " + error.what());
        } catch (const std::runtime_error& error) {
            throw MockupFailure("cannot encode " + mockup.output_path + ": " +
                                one_line(error.what()));
        }
        if (options_.before_write) options_.before_write(mockup.output_path);
        // A named mockup's folder is made by the first mockup that needs it.
        if (!folder.plan.naming.is_default()) create_folder(folder_part(mockup.output_path));
        const std::string temporary = write_temporary(
            mockup.output_path, std::string_view(reinterpret_cast<const char*>(output.bytes.data()),
                                                 output.bytes.size()));
        commit(folder, index, temporary, std::move(written));
        return outcome.images_pasted;
    }

    // The history file as it stands; nothing when there is none.
    static std::optional<std::string> history_now(const FolderPlan& plan) {
        if (!entry_exists(plan.history_path)) return std::nullopt;
        return read_text_file(plan.history_path);
    }

    // Takes the folder's lock and makes sure no other program has recorded
    // anything in the folder since this run last wrote its history: the plan
    // would then be out of date, and writing the history would lose the
    // other program's records. Throws, closing the folder for the run.
    LockAttempt take_unchanged_folder(Folder& folder) {
        LockAttempt lock = lock_folder(folder.plan.folder, folder.lines);
        std::string reason;
        if (!lock.lock) {
            reason = lock.reason;
        } else if (history_now(folder.plan) != folder.history_on_disk) {
            reason = "another program recorded mockups in the folder " + folder.plan.folder +
                     " during this run; the next run makes the rest";
        }
        if (!reason.empty()) {
            if (!folder.closed) {
                folder.closed = reason;
                folder.lines.warning(reason);
            }
            throw MockupFailure(reason);
        }
        return lock;
    }

    // The folder's next name that no file takes and no other mockup of this
    // run is given; it is reserved.
    std::string next_free_name(Folder& folder, const PlannedMockup& mockup) {
        const std::string path = free_output_path(
            folder.plan.naming, folder.plan.folder, mockup.paste_list.front(), mockup.mockup_path,
            [&](const std::string& candidate) {
                return folder.reserved.contains(candidate) || entry_exists(candidate);
            });
        folder.reserved.insert(path);
        return path;
    }

    // The pending record of a written mockup. A name taken since the plan
    // (another program, the user) is never replaced: the mockup takes the
    // next free one.
    PendingLink pending_link_for(Folder& folder, const PlannedMockup& mockup,
                                 const std::string& temporary, std::size_t bytes) {
        return PendingLink{.temporary = temporary,
                           .path = entry_exists(mockup.output_path) ? next_free_name(folder, mockup)
                                                                    : mockup.output_path,
                           .bytes = bytes,
                           .room = mockup.mockup_path,
                           .artworks = mockup.paste_list,
                           .new_artworks = {},
                           .pattern = folder.plan.naming.pattern,
                           .replaces = mockup.replaces};
    }

    // Gives the recorded temporary its name, or the next free one when that
    // was taken meanwhile; a crash then finds the mockup under the name the
    // pending record gives.
    void link_under_free_name(Folder& folder, const PlannedMockup& mockup, PendingLink& link) {
        while (!rename_no_replace(link.temporary, link.path)) {
            link.path = next_free_name(folder, mockup);
            write_pending_link(folder.plan.folder, link);
        }
    }

    // Records the written mockup in the folder's history, then puts it under
    // its name. A crash in between leaves the pending record, which the next
    // run completes: no mockup is ever on disk without its record, and no
    // record stays without its mockup. A mockup that cannot be put in place
    // is taken out of the history again.
    void commit(Folder& folder, std::size_t index, const std::string& temporary,
                WrittenMockup written) {
        const PlannedMockup& mockup = folder.plan.mockups[index];
        std::lock_guard lock(folder.mutex);
        LockAttempt folder_lock;
        try {
            folder_lock = take_unchanged_folder(folder);
        } catch (...) {
            remove_quietly(temporary);
            throw;
        }
        if (!mockup.replaces.empty()) {
            commit_remade(folder, index, temporary, std::move(written));
            return;
        }
        PendingLink link = pending_link_for(folder, mockup, temporary, written.bytes);
        const UsageHistory before = history_after(folder.plan, folder.written);
        for (const std::string& artwork : mockup.paste_list) {
            if (!before.find(artwork)) link.new_artworks.push_back(artwork);
        }
        folder.written[index] = true;
        const std::string history =
            to_indented_json(history_after(folder.plan, folder.written).to_json());
        try {
            write_pending_link(folder.plan.folder, link);
            write_file_atomic(folder.plan.history_path, history);
        } catch (...) {
            folder.written[index] = false;
            remove_quietly(temporary);
            remove_pending_link(folder.plan.folder);
            throw;
        }
        folder.history_on_disk = history;

        try {
            if (options_.after_record) options_.after_record(link.path);
            link_under_free_name(folder, mockup, link);
        } catch (...) {
            take_back(folder, index, link);
            throw;
        }
        written.path = link.path;
        folder.written_mockups[index] = std::move(written);
        write_list(folder);
        remove_pending_link(folder.plan.folder);
    }

    // The folder's list of mockups with those written so far, in plan order,
    // so that any number of workers leave the same list.
    static MockupList list_after(const Folder& folder) {
        MockupList list = folder.plan.list;
        for (std::size_t i = 0; i < folder.written_mockups.size(); ++i) {
            const WrittenMockup& written = folder.written_mockups[i];
            if (written.path.empty()) continue;
            const PlannedMockup& mockup = folder.plan.mockups[i];
            if (mockup.replaces.empty()) {
                list.mockups.push_back(
                    ListedMockup{written.path, mockup.mockup_path, mockup.paste_list});
                continue;
            }
            for (ListedMockup& listed : list.mockups) {
                if (listed.file == mockup.replaces) listed.file = written.path;
            }
        }
        return list;
    }

    // The mockup is in place and in the history either way; only the gallery
    // and Make again miss it when its line in the list cannot be written.
    bool write_list(Folder& folder) {
        try {
            write_mockup_list(folder.plan.folder, list_after(folder));
            return true;
        } catch (const std::exception& error) {
            folder.lines.warning("Cannot write the list of mockups of folder " +
                                 folder.plan.folder + ": " + one_line(error.what()));
            return false;
        }
    }

    // A mockup made again. Under its old name the new file is renamed over
    // it: the old or the new is there at every moment. Under a new name it is
    // linked as a new mockup is, with the pending record naming the old file,
    // which goes only once the new one has its name and its line in the list.
    void commit_remade(Folder& folder, std::size_t index, const std::string& temporary,
                       WrittenMockup written) {
        const PlannedMockup& mockup = folder.plan.mockups[index];
        if (mockup.output_path == mockup.replaces) {
            std::error_code error;
            std::filesystem::rename(to_path(temporary), to_path(mockup.output_path), error);
            if (error) {
                remove_quietly(temporary);
                throw WriteError("cannot replace " + mockup.output_path, error);
            }
            folder.written[index] = true;
            written.path = mockup.output_path;
            folder.written_mockups[index] = std::move(written);
            return;
        }
        PendingLink link = pending_link_for(folder, mockup, temporary, written.bytes);
        try {
            write_pending_link(folder.plan.folder, link);
            if (options_.after_record) options_.after_record(link.path);
            link_under_free_name(folder, mockup, link);
        } catch (...) {
            remove_quietly(temporary);
            remove_pending_link(folder.plan.folder);
            throw;
        }
        folder.written[index] = true;
        written.path = link.path;
        folder.written_mockups[index] = std::move(written);
        // Unlisted, the new file would be unknown to the next Make again: the
        // old one stays with its line.
        if (write_list(folder)) remove_quietly(mockup.replaces);
        remove_pending_link(folder.plan.folder);
    }

    // The mockup recorded last cannot have its name: its record leaves the
    // history again. When even that cannot be written, the pending record
    // and the temporary stay for the next run, which puts it in place.
    void take_back(Folder& folder, std::size_t index, const PendingLink& link) {
        folder.written[index] = false;
        const std::string history =
            to_indented_json(history_after(folder.plan, folder.written).to_json());
        try {
            write_file_atomic(folder.plan.history_path, history);
        } catch (const std::exception& error) {
            folder.lines.warning("Cannot take " + link.path +
                                 " out of the usage history of folder " + folder.plan.folder +
                                 ": " + one_line(error.what()) + "; the next run puts it in place");
            // The folder's history stays as it is on disk for the rest of the run.
            folder.closed = "the usage history of folder " + folder.plan.folder +
                            " cannot be written: " + one_line(error.what());
            return;
        }
        folder.history_on_disk = history;
        remove_quietly(link.temporary);
        remove_pending_link(folder.plan.folder);
    }

    void fail(Folder& folder, const PlannedMockup& mockup, const std::string& reason) {
        folder.lines.warning("Cannot write " + mockup.output_path + ": " + reason);
        std::lock_guard lock(folder.mutex);
        ++folder.failures[reason];
    }

    // Said among the lines of the folder that found the disk full.
    void note_disk_full(const std::string& reason, Log& log) {
        std::lock_guard lock(disk_mutex_);
        if (!disk_full_) {
            disk_full_reason_ = reason;
            log.warning("The disk is full: no further mockups are started");
        }
        disk_full_ = true;
    }

    std::string disk_full_reason() {
        std::lock_guard lock(disk_mutex_);
        return disk_full_reason_;
    }

    // The history as the run leaves it: rewritten only when it differs from
    // the file, so that a folder without one gets "{}" and a full disk does
    // not fail a folder whose history is already right.
    void finish_folder(Folder& folder) {
        if (folder.finished.exchange(true)) return;
        if (!folder.failed && !folder.skipped) {
            std::lock_guard lock(folder.mutex);
            const std::string history =
                to_indented_json(history_after(folder.plan, folder.written).to_json());
            if (folder.history_on_disk != history && !folder.closed) {
                try {
                    const LockAttempt folder_lock = take_unchanged_folder(folder);
                    write_file_atomic(folder.plan.history_path, history);
                    folder.history_on_disk = history;
                } catch (const MockupFailure&) {
                    // The folder is another program's now; it keeps its history.
                } catch (const std::exception& error) {
                    folder.error = "Cannot write the usage history of folder " +
                                   folder.plan.folder + ": " + one_line(error.what());
                    folder.lines.warning(*folder.error);
                }
            }
        }
        log_.add_block(folder.lines.take());
        --progress_.folders_pending;
        if (options_.on_folder_finished) {
            options_.on_folder_finished(folder_part(folder.images->front()));
        }
    }

    RunTotals totals() {
        RunTotals totals;
        for (const auto& folder : folders_) {
            const std::string name = folder_part(folder->images->front());
            if (folder->error) {
                totals.failures.push_back(JobOutcome{name, *folder->error});
            }
            totals.mockups_created += folder->created;
            totals.images_pasted += folder->pasted;
            totals.not_started += folder->not_started;
            std::size_t without_room = 0;
            // Made again, nothing new was asked of the rooms.
            const bool placing = !folder->error && !folder->skipped && !input_.again;
            if (placing) {
                for (const std::string& image : *folder->images) {
                    if (!fits_some_room(image)) {
                        totals.artworks_without_room.push_back(image);
                        ++without_room;
                    }
                }
            }
            // A folder none of whose artworks fits a room is named by them instead.
            if (placing && folder->plan.mockups.empty() && without_room < folder->images->size()) {
                totals.folders_without_mockups.push_back(name);
            }
            for (const auto& [reason, count] : folder->failures) {
                totals.write_failures.push_back(WriteFailures{name, reason, count});
            }
            for (const WrittenMockup& mockup : folder->written_mockups) {
                if (!mockup.path.empty()) totals.written.push_back(mockup);
            }
        }
        totals.stopped = progress_.stop_requested;
        totals.mockups_planned = progress_.mockups_planned;
        totals.max_bytes = input_.output.max_bytes;
        for (const WrittenMockup& mockup : totals.written) {
            if (totals.max_bytes > 0 && static_cast<long long>(mockup.bytes) > totals.max_bytes) {
                ++totals.over_limit;
                totals.largest_over_limit = std::max(totals.largest_over_limit, mockup.bytes);
            }
        }
        for (const std::string& path : dropped_order_) {
            totals.dropped_base_mockups.emplace_back(path, dropped_.at(path));
        }
        return totals;
    }

    // False for an artwork whose size is known and fits the first frame of
    // no base mockup: no limit or history will ever give it a mockup.
    bool fits_some_room(const std::string& image) const {
        const auto info = infos_.find(image);
        if (info == infos_.end() || !info->second.colors || !info->second.size) return true;
        return std::ranges::any_of(library_, [&](const LibraryEntry& entry) {
            return !entry.frames.empty() &&
                   fits_frame(*info->second.size, entry.frames[0], shape_at(entry.shapes, 0),
                              input_.ar_diff_limit)
                       .ok;
        });
    }

    const RunInput& input_;
    const RunOptions& options_;
    RunProgress& progress_;
    RunLog log_;
    const std::size_t budget_;
    std::optional<ImageCache> cache_;  // made with the first compositions, once the rooms are known
    std::vector<LibraryEntry> library_;
    BaseMockupCheck bases_;
    ArtworkInfos infos_;
    std::unordered_map<std::string, std::atomic<int>> uses_;  // compositions still to come
    std::vector<std::unique_ptr<Folder>> folders_;
    std::atomic<bool> disk_full_{false};
    std::mutex disk_mutex_;
    std::string disk_full_reason_;
    std::atomic<bool> lock_file_said_{false};
    std::mutex dropped_mutex_;
    std::unordered_map<std::string, std::string> dropped_;  // base mockup -> why
    std::vector<std::string> dropped_order_;
    int workers_;
};

}  // namespace

RunTotals run_mockups(const RunInput& input, const RunOptions& options, RunProgress& progress,
                      Log& log) {
    Engine engine(input, options, progress, log);
    return engine.run();
}

}  // namespace ostrelle
