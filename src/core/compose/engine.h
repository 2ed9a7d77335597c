#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/io/output.h"
#include "core/io/output_encoder.h"
#include "core/plan/output_name.h"

// The run engine: plans every artwork folder of a run, then composes all
// planned mockups on one pool of workers, and records each mockup in its
// folder's usage history as it puts its file in place.
namespace ostrelle {

using Group = std::vector<std::string>;

// What a run works on, copied when it starts.
struct RunInput {
    std::vector<std::string> mockups_paths;
    std::vector<Group> groups;  // the artworks of one folder each, in scan order
    int mockups_limit_per_image = 5;
    double ar_diff_limit = 1.5;
    OutputEncoding output;  // the mockups' size, format, quality and byte limit
    // How the mockups are named: {artwork} and {room} stand for the main
    // artwork's and the base mockup's file names without extension.
    std::string output_name = kDefaultOutputPattern;
    // "Room light": the artworks take on the light, softness and grain of
    // the room around each frame.
    bool room_light = false;
    // Make again: each folder's listed mockups are composed anew with these
    // output settings, the same rooms and artworks, the history kept as it
    // is; a mockup under a new name replaces its old file once in place.
    bool again = false;
};

// A folder that could not be processed at all.
struct JobOutcome {
    std::string folder;
    std::string error;  // why the folder failed
};

// Mockups of one folder that could not be written for one reason.
struct WriteFailures {
    std::string folder;
    std::string reason;  // the system's words, e.g. "No space left on device"
    long long count = 0;
};

// A mockup the run wrote, and what it shows.
struct WrittenMockup {
    std::string path;
    std::string room;                   // the base mockup it was made from
    std::vector<std::string> artworks;  // frame by frame, as the plan lists the frames
    int width = 0;                      // as written
    int height = 0;
    std::size_t bytes = 0;
};

struct RunTotals {
    long long mockups_created = 0;  // written and recorded
    long long images_pasted = 0;    // over the mockups written
    std::vector<JobOutcome> failures;
    std::vector<WriteFailures> write_failures;  // in folder order
    std::vector<WrittenMockup> written;         // every mockup written, folder by folder
    long long not_started = 0;                  // left out because a stop was asked for
    bool stopped = false;                       // a stop was asked for
    long long mockups_planned = 0;
    // Folders that did not fail and for which nothing could be planned.
    std::vector<std::string> folders_without_mockups;
    // Base mockups given up during the run, with why; their mockups went to
    // the rooms next in each artwork's ranking.
    std::vector<std::pair<std::string, std::string>> dropped_base_mockups;
    // Artworks whose size fits the first frame of no base mockup within
    // ar_diff_limit, in folder and scan order.
    std::vector<std::string> artworks_without_room;
    // Mockups written larger than the byte limit even at the lowest quality.
    long long over_limit = 0;
    std::size_t largest_over_limit = 0;
    long long max_bytes = 0;  // the limit of the run; 0: none

    long long not_written() const;
};

// The live state of a run, read from other threads while it goes.
struct RunProgress {
    std::atomic<int> folders_pending{0};        // folders whose mockups are not all finished
    std::atomic<bool> planned{false};           // every plan is made
    std::atomic<long long> mockups_planned{0};  // known once planned is set
    // Written or failed; those left out after a stop are not counted, so that
    // the count stays where the stop left it.
    std::atomic<long long> mockups_finished{0};
    std::atomic<bool> stop_requested{false};  // start no further compositions
};

struct RunOptions {
    int workers = 0;  // 0: one per processor
    // Bytes of memory for the decoded pictures kept and the workers' own
    // copies of their rooms; fewer workers run when it cannot hold them
    // all. 0: default_cache_budget().
    std::size_t cache_budget = 0;
    // Called with a mockup's path just before its file is written; a test
    // makes the write fail by throwing (WriteError for a system failure).
    std::function<void(const std::string& output_path)> before_write;
    // Called with a mockup's path once it is recorded in its folder's
    // history and before it gets that name; a test looks at the folder as a
    // crash at that moment would leave it. With several workers it is called
    // from several threads at once.
    std::function<void(const std::string& output_path)> after_record;
    // Called once every folder is planned, before anything is composed; a
    // test changes the library there.
    std::function<void()> after_planning;
    // Called on a worker when a folder has finished, with the folder's path.
    std::function<void(const std::string& folder)> on_folder_finished;
    // How long a folder's lock is waited for while another program holds it.
    // A run holds a folder's lock only while it reads or writes the folder.
    std::chrono::milliseconds lock_wait{3000};
};

// Runs the whole run and returns when every planned mockup is written, has
// failed or was left out after a stop. A full disk stops the run from
// starting further compositions; what was not written is reported per
// folder with its reason and is made by a later run.
//
// The run's lines go to `log`. Those of one artwork folder (each marked with
// it) are kept until the folder is finished and then added one after another,
// in the order its work said them, whatever the number of workers; the lines
// of the whole run (the base mockups that cannot be read) go in at once.
RunTotals run_mockups(const RunInput& input, const RunOptions& options, RunProgress& progress,
                      Log& log);

}  // namespace ostrelle
