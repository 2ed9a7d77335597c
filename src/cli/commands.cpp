/*
 * Turns parsed arguments into work on the folders and ends with an exit status, from parsing
 * through to the last check of standard output. Control goes from run_command_line through
 * run_parsed_command, which reads the settings, into prepare_command or run_command; a failed
 * precondition there is thrown as Unusable and caught by the same command. The work itself is done
 * by core, which calls back through the two BaseMockupsFace classes and a progress object that
 * worker threads and the bar's thread share. Results go to standard output as text or as one JSON
 * object, while progress and complaints go to standard error. The stop handlers only set a flag
 * and print a message, so the core calls return normally and the summary still appears.
 */
#include "cli/commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <thread>

#include "cli/manifest.h"
#include "core/io/file_io.h"
#include "core/io/output.h"
#include "core/library/base_library.h"
#include "core/library/library_scan.h"
#include "core/library/originals.h"
#include "core/library/preparation.h"
#include "core/plan/output_name.h"
#include "core/run/library_workflow.h"
#include "core/run/progress_text.h"
#include "core/run/settings.h"

namespace ostrelle {

namespace {

// The settings' limits and output, with what the command line gives instead.
RunLimits run_limits_of(const Settings& settings, const CommandLine& line) {
    // The reference output below points into this object, so what is assigned through it is
    // returned with limits. An option counts as given by its presence and not by its value:
    // --long-edge 0 replaces a setting of 2000 with 0, while a missing --long-edge keeps 2000.
    RunLimits limits = run_limits(settings, line.limit, line.ar);
    OutputEncoding& output = limits.output;
    output.long_edge = line.long_edge.value_or(output.long_edge);
    output.format = line.format.value_or(output.format);
    output.quality = line.quality.value_or(output.quality);
    output.max_bytes = line.max_bytes.value_or(output.max_bytes);
    limits.output_name = line.name.value_or(limits.output_name);
    // A plain flag has no "not given" state, so it can only add to the setting: without
    // --room-light a setting that is on stays on, and no argument turns it off.
    limits.room_light = limits.room_light || line.room_light;
    return limits;
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The longest pause between two redraws, so about five a second; a stop request ends the pause
// earlier.
constexpr auto kBarInterval = std::chrono::milliseconds(200);

// A command that cannot start: one line, status 2, nothing changed.
struct Unusable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The error_code overload makes a missing or unreadable path answer false where the other overload
// would throw a filesystem error, which the commands do not catch as Unusable.
bool is_folder(const std::string& path) {
    std::error_code error;
    return fs::is_directory(to_path(path), error);
}

// The text in what names the folder's role in the message, as in "the images folder /art is not a
// folder". The exception ends the command with kExitUnusable.
void require_folder(const std::string& path, const std::string& what) {
    if (!is_folder(path)) throw Unusable("the " + what + " " + path + " is not a folder");
}

// Called before the scan of the base folder in both commands, so overlapping folders end the
// command before anything is moved or rewritten.
void require_apart(const std::string& base, const std::string& images, const std::string& what) {
    if (folders_overlap(base, images)) {
        throw Unusable("the base mockups folder " + base + " and the " + what + " " + images +
                       " overlap: neither may be, contain or lie inside the other");
    }
}

// A steady clock never jumps when the system time is set, so the elapsed time cannot become
// negative.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starting from an explicit array keeps an empty list an array in the output, so a script can loop
// over it without a special case.
Json path_list(const std::vector<std::string>& paths) {
    Json list = Json::array();
    for (const std::string& path : paths) list.push_back(path);
    return list;
}

// Only exactly 1 takes the singular: 0 gives "0 pictures", 1 gives "1 picture". The count is
// unsigned, so callers holding a signed total cast it first.
std::string plural(std::size_t count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Core's lines in a command: none under --quiet, the warnings, or under
// --verbose all; on standard error when standard output carries JSON.
void route_core_lines(const CommandLine& line, Console& console) {
    // The order of the tests makes --quiet win when --verbose is given as well.
    console.show_core_lines(line.quiet     ? Shown::none
                            : line.verbose ? Shown::all
                                           : Shown::warnings,
                            line.json);
}

// A two-way choice: whatever is not run reads "prepare", so a further command that answers in JSON
// needs its own case here.
const char* command_name(Command command) { return command == Command::run ? "run" : "prepare"; }

// A command that cannot start: its reason on standard error and, when
// JSON was asked for, in the one object a script reads.
int unusable(Console& console, const std::string& reason, std::optional<Command> json_for,
             const std::string& hint = {}) {
    // An empty json_for means that no JSON was asked for. The hint is kept out of the object and
    // goes only to the message, so that "error" holds the bare reason.
    if (json_for) {
        Json result = Json::object();
        result["command"] = command_name(*json_for);
        result["error"] = reason;
        result["exit_status"] = kExitUnusable;
        console.out_line(to_compact_json(result));
    }
    console.message(reason + hint);
    return kExitUnusable;
}

// One optional carries both answers unusable needs: whether to write JSON, and for which command.
std::optional<Command> json_for(const CommandLine& line) {
    return line.json ? std::optional<Command>(line.command) : std::nullopt;
}

// ---- prepare ----

void list_paths(Console& console, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) console.out_line("    " + path);
}

// The kept originals in a JSON result, or in a line of the summary when there are any.
void add_originals_use(Json& result, const OriginalsUse& use) {
    // Counts pictures that have a kept original, not files; the folder may hold more files than
    // that, as originals_command shows.
    result["originals_kept"] = use.originals.size();
    result["originals_bytes"] = use.bytes;
}

void print_originals_use(Console& console, const OriginalsUse& use) {
    // The test is on files and not on pictures, so the line is left out only when the folder holds
    // no kept file at all.
    if (use.files == 0) return;
    console.out_line("Originals kept in \"" + std::string(kOriginalsFolder) +
                     "\": " + plural(use.originals.size(), "picture", "pictures") + ", " +
                     disk_size_text(use.bytes) +
                     " (\"ostrelle prepare --forget-originals\" deletes them)");
}

// The answer of prepare without --yes: it reports what the scan found and changes nothing.
// Pictures waiting to be prepared are no failure, so the status is kExitDone in both forms.
int list_preparation(const std::string& base, const ScanResult& scan, const CommandLine& line,
                     Console& console) {
    const OriginalsUse originals = find_originals(base);
    if (line.json) {
        Json result = Json::object();
        result["command"] = "prepare";
        result["changed"] = false;
        result["base_mockups"] = scan.chosen.size();
        result["to_prepare"] = path_list(scan.no_json_mockups);
        result["without_frames"] = path_list(scan.no_frame_mockups);
        add_originals_use(result, originals);
        result["exit_status"] = kExitDone;
        console.out_line(to_compact_json(result));
        return kExitDone;
    }
    console.out_line("Base mockups folder: " + base);
    console.out_line("Base mockups ready: " + std::to_string(scan.chosen.size()));
    console.out_line(plural(scan.no_json_mockups.size(), "picture", "pictures") +
                     " without .json file, to be prepared:");
    list_paths(console, scan.no_json_mockups);
    console.out_line(plural(scan.no_frame_mockups.size(), "base mockup", "base mockups") +
                     " without frames, to be moved to \"frame_not_found\":");
    list_paths(console, scan.no_frame_mockups);
    print_originals_use(console, originals);
    // The hint is printed only when --yes would have something to do, that is when at least one of
    // the two lists is not empty.
    if (!scan.no_json_mockups.empty() || !scan.no_frame_mockups.empty()) {
        console.out_line("Nothing was changed; \"ostrelle prepare --yes\" does it.");
    }
    return kExitDone;
}

// A refused lock: nothing was changed.
int folder_refused(const std::string& base, const std::string& reason, const CommandLine& line,
                   Console& console) {
    // Shared by preparing, undoing and forgetting. The status is kExitFailed and not
    // kExitUnusable, since the arguments were fine and the same command may succeed later.
    if (line.json) {
        Json result = Json::object();
        result["command"] = "prepare";
        result["changed"] = false;
        // The outer array around the single object keeps "failures" a list, as in the other
        // results. The entry is keyed "folder" because the refusal concerns the whole folder and
        // no single picture.
        result["failures"] = Json::array({Json{{"folder", base}, {"reason", reason}}});
        result["exit_status"] = kExitFailed;
        console.out_line(to_compact_json(result));
    } else {
        console.out_line(reason);
    }
    console.message(reason);
    return kExitFailed;
}

// The command line's face of tending the base mockups folder: it always
// agrees (the command was given --yes) and shows preparation's progress on
// standard error.
class PrepareFace : public BaseMockupsFace {
public:
    // Keeps a reference and a pointer, both owned by the callers, so the face must not outlive the
    // command that made it.
    PrepareFace(Console& console, const std::atomic<bool>* stop) : console_(console), stop_(stop) {}

    bool agree_to_prepare(const std::vector<std::string>&) override { return true; }

    // Called by tend_base_mockups once agree_to_prepare has answered true. It wraps
    // preparation.run with the display and hands its result back untouched.
    BaseLibraryChange run_preparation(const Preparation& preparation) override {
        const auto start = Clock::now();
        // Drawn at 0 before the work starts, as the callback first reports after a picture is
        // finished and the terminal would show nothing until then.
        if (console_.terminal().err) {
            console_.show_bar(
                progress_bar_text(0, static_cast<long long>(preparation.pictures.size()), 0.0,
                                  "pictures prepared", console_.terminal().columns));
        }
        // The stop flag travels into the run itself; the callback only displays and has no say in
        // whether the work goes on.
        const BaseLibraryChange change = preparation.run(
            [&](std::size_t finished, std::size_t total) {
                if (console_.terminal().err) {
                    console_.show_bar(progress_bar_text(
                        static_cast<long long>(finished), static_cast<long long>(total),
                        seconds_since(start), "pictures prepared", console_.terminal().columns));
                } else {
                    // Without a terminal a redrawn bar would fill a log file with control text, so
                    // each report becomes a line of its own, such as "Picture 3 of 12 done".
                    console_.err_line("Picture " + std::to_string(finished) + " of " +
                                      std::to_string(total) + " done");
                }
            },
            stop_);
        // Reached on a normal return, stopped or not. An exception skips it, and command_line_main
        // then ends the bar before printing the error.
        console_.end_bar();
        return change;
    }

private:
    Console& console_;
    const std::atomic<bool>* stop_;
};

// Tends the folder and reports the outcome. Preparation and quarantine can each be refused by the
// lock, so a refusal may come after pictures were already prepared, and the report has to tell
// these cases apart.
int prepare_and_quarantine(const std::string& base, ScanResult scan, const CommandLine& line,
                           const Settings& settings, Console& console, Log& log,
                           const std::atomic<bool>* stop) {
    // Under the folder's lock, on what the folder holds by then: a picture
    // another program prepared since the scan is left alone. As after a Yes
    // in the window, the pictures without frames (the new ones and any
    // other) go to frame_not_found.
    PrepareFace face(console, stop);
    // The scan is moved in and must not be used afterwards; tended.scan takes its place for the
    // numbers reported below.
    const TendedBaseMockups tended =
        tend_base_mockups(base, std::move(scan), settings.preparation, face, log);
    const std::optional<std::string> refused = tended.refused();
    // True when preparation ran and had the folder's lock. With preparation done and the
    // quarantine refused, refused is set and changed is true, so the full report follows with a
    // failed status. With preparation refused, or absent while the quarantine is refused, the
    // function ends in folder_refused.
    const bool changed = tended.preparation && !tended.preparation->refused;
    if (refused && !changed) return folder_refused(base, *refused, line, console);
    // An empty change for the references below to bind to when a step did not take place. It must
    // live as long as they do, so it is a local variable of the function and not a temporary.
    const BaseLibraryChange nothing;
    const BaseLibraryChange& preparation = tended.preparation ? *tended.preparation : nothing;
    const std::vector<PreparationFailure>& failures = preparation.failures;
    const std::vector<std::string>& prepared = preparation.prepared;
    // Either step may be absent, and each is tested on its own: pictures can be moved without any
    // having been prepared.
    const std::vector<std::string>& moved =
        tended.quarantine ? tended.quarantine->moved : nothing.moved;
    const ScanResult& after = tended.scan;
    // A refusal that got this far came from the quarantine, and it fails the command although the
    // prepared pictures stay prepared.
    const int status = failures.empty() && !refused ? kExitDone : kExitFailed;
    // Looked up after the tending, so that the originals this very command kept are counted.
    const OriginalsUse originals = find_originals(base);

    if (line.json) {
        Json result = Json::object();
        result["command"] = "prepare";
        result["changed"] = true;
        result["base_mockups"] = after.chosen.size();
        result["prepared"] = path_list(prepared);
        result["moved_to_frame_not_found"] = path_list(moved);
        Json failed = Json::array();
        for (const PreparationFailure& failure : failures) {
            failed.push_back(Json{{"path", failure.image_path}, {"reason", failure.reason}});
        }
        result["failures"] = failed;
        add_originals_use(result, originals);
        result["exit_status"] = status;
        console.out_line(to_compact_json(result));
    } else {
        console.out_line("Finished creating json files for new base mockups.");
        console.out_line("Pictures prepared: " + std::to_string(prepared.size()));
        console.out_line("Moved to \"frame_not_found\" (no frame found): " +
                         std::to_string(moved.size()));
        list_paths(console, moved);
        console.out_line("Base mockups ready: " + std::to_string(after.chosen.size()));
        if (!failures.empty()) {
            console.out_line("These pictures could not be prepared:");
            for (const PreparationFailure& failure : failures)
                console.out_line("    " + failure.image_path + ": " + failure.reason);
        }
        print_originals_use(console, originals);
    }
    // Said in both forms: with --json the object stays alone on standard output, and a person
    // watching standard error still learns of the failures.
    if (!failures.empty()) {
        console.message(plural(failures.size(), "picture", "pictures") + " could not be prepared");
    }
    // Another program took the folder between preparation and the quarantine.
    if (refused) console.message(*refused);
    return status;
}

// The pictures of --undo as absolute paths, each inside the base mockups folder.
std::vector<std::string> pictures_to_undo(const std::string& base, const CommandLine& line) {
    // With --all the list comes from the kept originals and the pictures named on the line are not
    // looked at.
    if (line.all) return undoable_pictures(base);
    // The closing separator makes the prefix test compare whole folder names: with base
    // "/art/base", the picture "/art/base2/a.jpg" does not start with "/art/base/" and is refused.
    // A base such as "/" already ends with the separator and must not get a second one.
    const std::string inside = base.ends_with(kPathSeparator) ? base : base + kPathSeparator;
    std::vector<std::string> pictures;
    for (const std::string& given : line.pictures) {
        // Made absolute and normal first, since the test below compares text: "/art/base/../a.jpg"
        // becomes "/art/a.jpg" and is seen to lie outside.
        const std::string picture = absolute_folder(given);
        if (!picture.starts_with(inside)) {
            // One picture outside the folder ends the whole command, and as the list is built
            // before the undo starts, none of the others has been touched by then.
            throw Unusable("the picture " + picture + " is not in the base mockups folder " + base);
        }
        pictures.push_back(picture);
    }
    return pictures;
}

// Puts kept originals back in the place of their prepared pictures. All names are checked before
// undo_preparations is called, and the result is reported from the one change it returns.
int undo_command(const std::string& base, const CommandLine& line, Console& console, Log& log) {
    const std::vector<std::string> pictures = pictures_to_undo(base, line);
    std::vector<std::string> gone;
    // Only --all needs this list: it explains why some kept originals are not among those put
    // back. It is gathered before the undo, and so shows the folder as the command found it.
    if (line.all) {
        for (const KeptOriginal& kept : find_originals(base).originals) {
            if (kept.state == KeptOriginal::Picture::gone) gone.push_back(kept.picture);
        }
    }
    const BaseLibraryChange change = undo_preparations(base, pictures, log);
    // A refusal means that nothing was undone, so the report below, with its lists of results, is
    // skipped.
    if (change.refused) return folder_refused(base, *change.refused, line, console);
    const int status = change.failures.empty() ? kExitDone : kExitFailed;
    if (line.json) {
        Json result = Json::object();
        result["command"] = "prepare";
        // Judged by what was really put back: with every picture failing it is false and the
        // status is kExitFailed, and with one success among failures it is true with the same
        // status.
        result["changed"] = !change.undone.empty();
        result["undone"] = path_list(change.undone);
        Json failed = Json::array();
        for (const PreparationFailure& failure : change.failures) {
            failed.push_back(Json{{"path", failure.image_path}, {"reason", failure.reason}});
        }
        result["failures"] = failed;
        result["originals_gone"] = path_list(gone);
        result["exit_status"] = status;
        console.out_line(to_compact_json(result));
    } else {
        console.out_line("Originals put back: " + std::to_string(change.undone.size()));
        list_paths(console, change.undone);
        if (!change.failures.empty()) {
            console.out_line("These pictures could not be put back:");
            for (const PreparationFailure& failure : change.failures)
                console.out_line("    " + failure.image_path + ": " + failure.reason);
        }
        if (!gone.empty()) {
            console.out_line(plural(gone.size(), "kept original", "kept originals") +
                             " whose picture is gone, left as they are (\"ostrelle prepare "
                             "--undo PICTURE\" puts one back):");
            list_paths(console, gone);
        }
        // Taken from the state after the undo, as a picture put back has lost its .json file and
        // waits for preparation again.
        console.out_line(plural(change.after.no_json_mockups.size(), "picture", "pictures") +
                         " without .json file, to be prepared.");
    }
    if (!change.failures.empty()) {
        console.message(plural(change.failures.size(), "picture", "pictures") +
                        " could not be put back");
    }
    return status;
}

// The switch has no default, so a compiler can warn when a new state is added without a name. The
// state gone leaves the switch and takes the return at the end, which every path needs in any
// case.
const char* state_name(KeptOriginal::Picture state) {
    switch (state) {
        case KeptOriginal::Picture::prepared:
            return "prepared";
        case KeptOriginal::Picture::not_prepared:
            return "not prepared";
        case KeptOriginal::Picture::quarantined:
            return "in frame_not_found";
        case KeptOriginal::Picture::gone:
            break;
    }
    return "picture gone";
}

// Lists the kept originals without changing any; it works from the base folder alone, with no scan
// of the mockups.
int originals_command(const std::string& base, const CommandLine& line, Console& console) {
    const OriginalsUse use = find_originals(base);
    if (line.json) {
        Json result = Json::object();
        result["command"] = "prepare";
        result["changed"] = false;
        Json list = Json::array();
        for (const KeptOriginal& kept : use.originals) {
            Json one = Json::object();
            one["picture"] = kept.picture;
            one["original"] = kept.original;
            one["state"] = state_name(kept.state);
            one["bytes"] = kept.bytes;
            list.push_back(std::move(one));
        }
        result["originals"] = list;
        result["originals_bytes"] = use.bytes;
        result["exit_status"] = kExitDone;
        console.out_line(to_compact_json(result));
        return kExitDone;
    }
    console.out_line("Base mockups folder: " + base);
    // A picture may have more than one kept file. With 5 files for 3 pictures the line ends in "
    // with 2 earlier ones"; with 3 files for 3 pictures that part is left out. The test also keeps
    // the difference from falling below zero, which the unsigned count of plural could not hold.
    console.out_line(
        "Originals kept: " + plural(use.originals.size(), "picture", "pictures") + ", " +
        disk_size_text(use.bytes) +
        (use.files > use.originals.size()
             ? " with " + plural(use.files - use.originals.size(), "earlier one", "earlier ones")
             : std::string()));
    for (const KeptOriginal& kept : use.originals) {
        console.out_line("    " + kept.picture + " (" + state_name(kept.state) + ", " +
                         disk_size_text(kept.bytes) + ")");
    }
    return kExitDone;
}

// Deletes the kept originals of the base folder; prepared pictures cannot be undone from them
// afterwards. No further question is asked here, since the option itself is the consent.
int forget_command(const std::string& base, const CommandLine& line, Console& console, Log& log) {
    const BaseLibraryChange change = forget_base_originals(base, log);
    if (change.refused) return folder_refused(base, *change.refused, line, console);
    const int status = change.failures.empty() ? kExitDone : kExitFailed;
    if (line.json) {
        Json result = Json::object();
        result["command"] = "prepare";
        // Counts deleted files and not success: when some files go and others fail, "changed" is
        // true while the status is kExitFailed.
        result["changed"] = change.forgotten_files > 0;
        result["forgotten_files"] = change.forgotten_files;
        result["freed_bytes"] = change.forgotten_bytes;
        Json failed = Json::array();
        for (const PreparationFailure& failure : change.failures) {
            // Here image_path goes out under the key "folder", unlike the failures of prepare and
            // undo, which use "path". Scripts read these keys, so they must stay as they are.
            failed.push_back(Json{{"folder", failure.image_path}, {"reason", failure.reason}});
        }
        result["failures"] = failed;
        result["exit_status"] = status;
        console.out_line(to_compact_json(result));
    } else {
        console.out_line("Kept originals deleted: " + std::to_string(change.forgotten_files) +
                         " files, " + disk_size_text(change.forgotten_bytes) + " freed");
        for (const PreparationFailure& failure : change.failures)
            console.out_line("    " + failure.reason);
    }
    if (!change.failures.empty()) console.message("some kept originals could not be deleted");
    return status;
}

// ---- run ----

// Progress of a run on standard error: a bar redrawn a few times a second
// on a terminal, otherwise one line per finished folder.
class RunReporter {
public:
    // The number of folders is fixed for the whole run. The progress object is only referenced and
    // must outlive the reporter, whose thread reads it until the destructor has joined it.
    RunReporter(Console& console, const RunProgress& progress, std::size_t folders)
        : console_(console), progress_(progress), folders_(folders) {
        // Off a terminal no thread is started, and folder_finished does the reporting. Exactly one
        // of the two ways is active, as both test the same value.
        if (!console_.terminal().err) return;
        ticker_ = std::jthread([this](std::stop_token stop) {
            // The mutex guards no data; it exists because a condition variable can only wait with
            // a lock. It can therefore be local to the thread.
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            while (!stop.stop_requested()) {
                draw();
                // The predicate is always false, so a spurious wake does not cut the pause short,
                // and only the interval's end or a stop request does. If the stop comes 50 ms
                // after a redraw, the thread leaves at once and does not sleep the other 150 ms.
                wake.wait_for(lock, stop, kBarInterval, [] { return false; });
            }
        });
    }

    // The order matters. The thread is joined before the last draw, so that two threads never draw
    // or touch composing_since_ at once; the last draw then shows the final counts, and only after
    // it is the bar ended.
    ~RunReporter() {
        if (ticker_.joinable()) {
            ticker_.request_stop();
            ticker_.join();
            draw();
            console_.end_bar();
        }
    }

    // Called on a worker as each folder ends.
    void folder_finished(const std::string& folder) {
        // On a terminal the bar already shows the progress, and a line here would break into it.
        if (console_.terminal().err) return;
        // The value of the atomic increment is kept in a local: two workers ending together get,
        // say, 3 and 4, while a second read of the counter could give both 4.
        const std::size_t finished = ++folders_finished_;
        std::string text = "Folder finished (" + std::to_string(finished) + " of " +
                           std::to_string(folders_) + " folders";
        // The total of mockups is known only once planning is over. Before that the line reads
        // "Folder finished (3 of 10 folders): /art/a", afterwards "Folder finished (3 of 10
        // folders, 12 of 40 mockups): /art/a".
        if (progress_.planned) {
            text += ", " + std::to_string(progress_.mockups_finished.load()) + " of " +
                    std::to_string(progress_.mockups_planned.load()) + " mockups";
        }
        console_.err_line(text + "): " + folder);
    }

private:
    // Runs on the ticker's thread and, once that is joined, on the thread destroying the reporter.
    // Never both at a time, which is why composing_since_ needs no lock.
    void draw() {
        if (!progress_.planned) {
            console_.show_bar("Planning mockups of " + plural(folders_, "folder", "folders"));
            return;
        }
        // The time left comes from the pace of composing, which starts once all is planned.
        if (!composing_since_) composing_since_ = Clock::now();
        // The start is noted by the first draw that finds planning finished, so it can lag by
        // about one interval. Measuring from the start of the run would count planning as slow
        // composing and overstate the time left.
        console_.show_bar(progress_bar_text(
            progress_.mockups_finished.load(), progress_.mockups_planned.load(),
            seconds_since(*composing_since_), "mockups", console_.terminal().columns));
    }

    Console& console_;
    // Written by the run while the ticker reads it.
    const RunProgress& progress_;
    std::size_t folders_;
    // Atomic because several workers may end a folder at the same moment.
    std::atomic<std::size_t> folders_finished_{0};
    // Empty until a draw finds the planning finished, and never reset after that.
    std::optional<Clock::time_point> composing_since_;
    // Declared last and so destroyed first: members are destroyed in reverse order, and the thread
    // uses the others.
    std::jthread ticker_;
};

// A run's face of tending the base mockups folder: nothing is prepared
// during a run, and what was moved apart is said on standard error.
class RunFace : public BaseMockupsFace {
public:
    explicit RunFace(Console& console) : console_(console) {}

    // The refusal leaves unprepared pictures in the scan's no_json_mockups, from which run_command
    // then tells the user that they are left out.
    bool agree_to_prepare(const std::vector<std::string>&) override { return false; }

    void moved_apart(const BaseLibraryChange& change) override {
        if (change.refused) console_.message(*change.refused);
        console_.message(plural(change.moved.size(), "base mockup", "base mockups") +
                         " without frames moved to \"frame_not_found\"");
    }

private:
    Console& console_;
};

// What a run works on, settled before any mockup is made. When named_mockups is set, the look at
// the folders ended early and both bases and images are empty.
struct RunSetup {
    std::string base;
    std::string artworks;  // the images folder, or the one folder of --folder
    bool one_folder = false;
    // The folder of named mockups that the one folder is or lies in: nothing
    // there is an artwork, and nothing is run.
    std::string named_mockups;
    // The first scan of the base folder; in a whole run it is replaced by the scan that follows
    // the quarantine.
    ScanResult bases;
    // The chosen artworks. Only a --folder job gets past the checks with none.
    std::vector<std::string> images;
};

// The "mockups" folder that `folder` (absolute) is or lies in: any below the
// images folder, and otherwise `folder` itself when so named. "" when none.
// A whole run never takes artworks from one, so neither does a folder job,
// which a scheduler may be handed every folder below the images folder.
std::string named_mockups_folder_of(const std::string& folder, const std::string& images) {
    // Works on the text of the paths alone, without looking at the disk, so symbolic links are not
    // followed.
    const fs::path path = to_path(folder);
    // Takes three forms that matter below: empty when there is no images folder or no relative
    // path exists, starting with ".." when the folder lies outside, and "." when it is the images
    // folder itself.
    const fs::path relative =
        images.empty() ? fs::path() : path.lexically_relative(to_path(absolute_folder(images)));
    if (!relative.empty() && *relative.begin() != ".." && relative != ".") {
        fs::path inside = to_path(absolute_folder(images));
        // Walks down from the images folder and stops at the outermost match. With images "/art"
        // and folder "/art/x/mockups/y", the parts are "x", "mockups" and "y"; the second one
        // matches and "/art/x/mockups" is returned.
        for (const fs::path& part : relative) {
            inside /= part;
            if (is_named_output_folder_name(from_path(part))) return from_path(inside);
        }
        // Below the images folder, but no part of the way has such a name. The names above the
        // images folder do not count.
        return {};
    }
    if (relative == ".") return {};  // the images folder itself is walked by whole runs
    // Outside the images folder only the last name is judged: "/other/mockups" is returned as it
    // is, while "/other/mockups/y" gives an empty string.
    return is_named_output_folder_name(from_path(path.filename())) ? folder : std::string();
}

// Settles the folders and scans them, throwing Unusable at the first thing that prevents a run.
// The cheap checks come before the scans, and nothing is written or moved here.
RunSetup look_at_run_folders(const CommandLine& line, const Settings& settings, Log& log) {
    RunSetup setup;
    setup.base = line.base ? absolute_folder(*line.base) : settings.base_mockups_path;
    setup.one_folder = line.folder.has_value();
    // The narrowest choice wins: --folder, then --images, then the settings.
    setup.artworks = line.folder   ? absolute_folder(*line.folder)
                     : line.images ? absolute_folder(*line.images)
                                   : settings.images_path;
    const std::string artworks_name = setup.one_folder ? "artwork folder" : "images folder";
    require_folder(setup.base, "base mockups folder");
    require_folder(setup.artworks, artworks_name);
    if (setup.one_folder) {
        setup.named_mockups = named_mockups_folder_of(setup.artworks, settings.images_path);
        // Leaves before the overlap check and the scans, since nothing will be run. This is no
        // error: run_command sees the name, says why there is nothing to do and ends with
        // kExitDone.
        if (!setup.named_mockups.empty()) return setup;
    }
    require_apart(setup.base, setup.artworks, artworks_name);

    setup.bases = scan_folder(setup.base, true, log);
    if (setup.bases.chosen.empty()) {
        std::string text = "no prepared base mockups in " + setup.base;
        // Tells an empty folder from one that only lacks preparation; in the second case the
        // message adds how many pictures wait and which command prepares them.
        if (!setup.bases.no_json_mockups.empty()) {
            text += "; " + plural(setup.bases.no_json_mockups.size(), "picture", "pictures") +
                    " there need \"ostrelle prepare --yes\" first";
        }
        throw Unusable(text);
    }
    setup.images = scan_folder(setup.artworks, false, log, !setup.one_folder).chosen;
    // A whole run without images points to a wrong folder and is refused. One empty artwork folder
    // is normal for a scheduler that hands over every folder, so that job goes on and ends with
    // nothing to do.
    if (setup.images.empty() && !setup.one_folder) {
        throw Unusable("no images in " + setup.artworks);
    }
    return setup;
}

// Each line of `text` on standard output; a last line break ends the last line.
void print_lines(const std::string& text, Console& console) {
    // For "a\nb\n" the loop prints "a" with start at 0 and "b" with start at 2, then start is 4,
    // the length, and it ends without an extra empty line. An empty line in the middle is printed,
    // and an empty text prints nothing.
    std::size_t start = 0;
    while (start < text.size()) {
        // Without a further line break find gives npos, which min brings down to the text's
        // length, so a last line without a break is printed too.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        console.out_line(text.substr(start, end - start));
        start = end + 1;
    }
}

// The sections are printed one after the other without tests, because one whose text is empty
// prints no line.
void print_run_summary(const RunTotals& totals, Console& console) {
    print_lines(finished_text(totals), console);
    print_lines(folders_without_mockups_text(totals, totals.folders_without_mockups.size()),
                console);
    print_lines(artworks_without_room_text(totals, true), console);
    print_lines(over_limit_text(totals), console);
    print_lines(failed_folders_text(totals, "    "), console);
    print_lines(not_written_text(totals, "    "), console);
    print_lines(dropped_bases_text(totals, "    "), console);
}

// Builds the object only; the caller prints it. The status is passed in because it also depends on
// the manifest and on a stop, which the totals do not tell.
Json run_json(const RunTotals& totals, const RunSetup& setup, const std::vector<std::string>& moved,
              int status) {
    Json result = Json::object();
    result["command"] = "run";
    result["mockups_created"] = totals.mockups_created;
    result["images_pasted"] = totals.images_pasted;
    result["mockups_not_written"] = totals.not_written();
    Json written = Json::array();
    Json mockups = Json::array();
    // Each mockup goes into both lists, as a bare path in "written" and with its details in
    // "mockups", so the two have the same length and order.
    for (const WrittenMockup& mockup : totals.written) {
        written.push_back(mockup.path);
        Json one = Json::object();
        one["file"] = mockup.path;
        one["room"] = mockup.room;
        one["artworks"] = path_list(mockup.artworks);
        one["width"] = mockup.width;
        one["height"] = mockup.height;
        one["bytes"] = mockup.bytes;
        mockups.push_back(std::move(one));
    }
    result["written"] = written;
    result["mockups"] = mockups;
    Json failures = Json::array();
    for (const JobOutcome& failure : totals.failures) {
        failures.push_back(Json{{"folder", failure.folder}, {"reason", failure.error}});
    }
    result["failures"] = failures;
    Json write_failures = Json::array();
    for (const WriteFailures& failure : totals.write_failures) {
        write_failures.push_back(
            Json{{"folder", failure.folder}, {"reason", failure.reason}, {"count", failure.count}});
    }
    result["write_failures"] = write_failures;
    Json dropped = Json::array();
    for (const auto& [path, reason] : totals.dropped_base_mockups) {
        dropped.push_back(Json{{"path", path}, {"reason", reason}});
    }
    result["dropped_base_mockups"] = dropped;
    // In a whole run this is the scan made after the tending, so it names the pictures really left
    // out of the run.
    result["unprepared_base_mockups"] = path_list(setup.bases.no_json_mockups);
    result["moved_to_frame_not_found"] = path_list(moved);
    result["folders_without_mockups"] = path_list(totals.folders_without_mockups);
    result["artworks_without_room"] = path_list(totals.artworks_without_room);
    result["mockups_over_limit"] = totals.over_limit;
    result["exit_status"] = status;
    return result;
}

}  // namespace

// Gives one spelling to each path, which the comparisons by text depend on: "/art/./x/../y/"
// becomes "/art/y". The root "/" has no relative part and keeps its separator, as there is nothing
// to shorten it to. It serves for pictures as well as folders.
std::string absolute_folder(const std::string& given) {
    std::error_code error;
    fs::path path = fs::absolute(to_path(given), error);
    // When the path cannot be made absolute, the given one is used and normalised all the same, so
    // the caller gets a path and no exception.
    if (error) path = to_path(given);
    path = path.lexically_normal();
    // "/art/x/" names the same folder as "/art/x", and so must its files.
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return from_path(path);
}

// Chooses one of five jobs. The three on kept originals need only the base folder and return
// before the overlap check and the scan; the other two share the scan, and --yes decides between
// listing and doing.
int prepare_command(const CommandLine& line, const Settings& settings, Console& console,
                    StopSignals* stop_signals) {
    // Comes before the logs are used, so that the very first line from core already obeys --quiet,
    // --verbose and --json.
    route_core_lines(line, console);
    ConsoleLog console_log(console);
    // Passes lines on to console_log, which is declared first and so outlives it.
    LinesOnce log(console_log);
    try {
        const std::string base =
            line.base ? absolute_folder(*line.base) : settings.base_mockups_path;
        require_folder(base, "base mockups folder");
        // The order of these tests is the precedence: with more than one of the flags set, the
        // first match decides.
        if (line.undo) return undo_command(base, line, console, log);
        if (line.originals) return originals_command(base, line, console);
        if (line.forget_originals) return forget_command(base, line, console, log);
        // Artworks taken for new base mockups would be rewritten and quarantined.
        require_apart(base, settings.images_path, "images folder");
        ScanResult scan = scan_folder(base, true, log);
        // The one gate before pictures are rewritten. Everything above it only reads, and
        // PrepareFace agrees without asking because this line has been passed.
        if (!line.yes) return list_preparation(base, scan, line, console);
        // A picture is prepared whole or left as it was, so a second signal
        // may end preparation at once.
        std::atomic<bool> stop_requested{false};
        // Active until the end of the try block. The handler refers to stop_requested, which is
        // declared before it and therefore still exists while a signal can arrive.
        const CatchFirstStop stop(stop_signals, [&] {
            stop_requested = true;
            console.message(
                "stopping: no further picture is prepared; the one being prepared is finished "
                "(Ctrl-C again ends at once)");
        });
        const int status = prepare_and_quarantine(base, std::move(scan), line, settings, console,
                                                  log, &stop_requested);
        // A stop outranks the result of the work, even when some pictures failed, so a script can
        // tell an interrupted command from a finished one.
        return stop_requested ? kExitStopped : status;
    } catch (const Unusable& error) {
        // Also receives what pictures_to_undo throws from inside undo_command.
        return unusable(console, error.what(), json_for(line));
    }
}

// Goes through fixed stages: look at the folders, tend the base mockups, compose, write the
// manifest, report. Only the first stage can end it early; after that the summary or the JSON
// object is printed whatever the stages brought.
int run_command(const CommandLine& line, const Settings& settings, Console& console,
                RunOptions options, StopSignals* stop_signals) {
    route_core_lines(line, console);
    ConsoleLog log(console);
    // The library is walked more than once before the run begins.
    LinesOnce library_log(log);
    RunSetup setup;
    try {
        setup = look_at_run_folders(line, settings, library_log);
    } catch (const Unusable& error) {
        return unusable(console, error.what(), json_for(line));
    }
    // The caller's options hold unless the command line names a value.
    if (line.workers) options.workers = *line.workers;
    if (line.cache) options.cache_budget = *line.cache;

    // The window's scan before a run moves base mockups without frames
    // apart; one folder job leaves the base mockups folder alone, since other
    // machines may be reading it at the same time.
    std::vector<std::string> moved;
    // The scan is passed as a copy and then replaced by the one that comes back, so that base
    // mockups just moved apart are not planned into the run.
    if (!setup.one_folder) {
        RunFace face(console);
        TendedBaseMockups tended =
            tend_base_mockups(setup.base, setup.bases, settings.preparation, face, library_log);
        // Kept only for the JSON result; the message on standard error comes from RunFace.
        if (tended.quarantine) moved = tended.quarantine->moved;
        setup.bases = std::move(tended.scan);
    }
    if (!setup.bases.no_json_mockups.empty()) {
        console.message(plural(setup.bases.no_json_mockups.size(), "picture", "pictures") + " in " +
                        setup.base +
                        " not prepared and left out of this run; \"ostrelle prepare --yes\" "
                        "prepares them");
    }

    RunTotals totals;
    bool stopped = false;
    // Three cases: the folder holds named mockups, it has no artworks, or there is work. In the
    // first two the totals stay empty, so the status is kExitDone unless the manifest fails.
    if (!setup.named_mockups.empty()) {
        // For the folder itself the message reads "/art/mockups is where named mockups are
        // written"; for one below it, "/art/mockups/x lies in /art/mockups, which is where named
        // mockups are written".
        console.message(setup.artworks +
                        (setup.named_mockups == setup.artworks
                             ? std::string()
                             : " lies in " + setup.named_mockups + ", which") +
                        " is where named mockups are written, not a folder of artworks; nothing "
                        "to do");
    } else if (setup.images.empty()) {
        console.message("no images in " + setup.artworks + "; nothing to do");
    } else {
        RunInput input =
            make_run_input(setup.bases.chosen, setup.images, run_limits_of(settings, line), log);
        input.again = line.again;

        // The order of these locals is needed: the reporter's thread and the stop handler both use
        // progress, so it is declared first and destroyed last. The block's end also removes the
        // bar before the summary is printed.
        RunProgress progress;
        RunReporter reporter(console, progress, input.groups.size());
        // The caller's callback is copied out before it is replaced, so that the new one can call
        // it; calling options.on_folder_finished from inside would call itself. It may be empty,
        // hence the test.
        const auto folder_finished = options.on_folder_finished;
        // Refers to locals of this block, so it must not be called once run_mockups has returned.
        options.on_folder_finished = [&](const std::string& folder) {
            if (folder_finished) folder_finished(folder);
            reporter.folder_finished(folder);
        };
        const CatchFirstStop stop(stop_signals, [&] {
            progress.stop_requested = true;
            console.message(
                "stopping: no further mockup is started; those being made are finished and "
                "recorded (Ctrl-C again ends at once)");
        });
        totals = run_mockups(input, options, progress, log);
        // Copied out because progress ends with the block, while the status and the last message
        // still need it.
        stopped = progress.stop_requested;
    }

    // Written before the summary, so that its exit status counts the manifest too.
    std::optional<std::string> manifest_error;
    // Written after a stopped run and after one with nothing to do as well, from whatever
    // totals.written then holds. A failure is kept as text and not thrown on, since the mockups
    // exist and their summary must still appear.
    if (line.manifest) {
        try {
            write_file_atomic(*line.manifest, manifest_csv(totals.written));
        } catch (const std::exception& error) {
            manifest_error =
                "cannot write the manifest " + *line.manifest + ": " + one_line(error.what());
        }
    }

    // Any one of these fails the command, even when all other mockups were made.
    const bool failed = !totals.failures.empty() || totals.not_written() > 0 ||
                        !totals.dropped_base_mockups.empty() || totals.over_limit > 0 ||
                        manifest_error;
    // A stop wins over a failure in the status; the messages below still tell about both.
    const int status = stopped ? kExitStopped : failed ? kExitFailed : kExitDone;
    if (line.json) {
        console.out_line(to_compact_json(run_json(totals, setup, moved, status)));
    } else {
        print_run_summary(totals, console);
    }
    // Joins the reasons into one message with "; " between them, as in "2 folders failed (disk
    // full); 3 mockups could not be written". Each part adds the separator only if something
    // stands before it, so the text never begins with one.
    if (failed) {
        std::string text;
        // Only the first folder's reason is quoted, to keep this to one line; the summary and the
        // JSON list hold them all.
        if (!totals.failures.empty()) {
            text = plural(totals.failures.size(), "folder", "folders") + " failed (" +
                   totals.failures.front().error + ")";
        }
        if (totals.not_written() > 0) {
            if (!text.empty()) text += "; ";
            text += plural(static_cast<std::size_t>(totals.not_written()), "mockup", "mockups") +
                    " could not be written";
        }
        if (!totals.dropped_base_mockups.empty()) {
            if (!text.empty()) text += "; ";
            text += plural(totals.dropped_base_mockups.size(), "base mockup", "base mockups") +
                    " could not be used";
        }
        if (totals.over_limit > 0) {
            if (!text.empty()) text += "; ";
            text += plural(static_cast<std::size_t>(totals.over_limit), "mockup", "mockups") +
                    " over the size limit";
        }
        if (manifest_error) {
            if (!text.empty()) text += "; ";
            text += *manifest_error;
        }
        console.message(text);
    }
    // A message of its own and not part of the joined text, since a stopped run need not have
    // failed at anything.
    if (stopped) {
        console.message("stopped; " +
                        plural(static_cast<std::size_t>(totals.not_started), "planned mockup",
                               "planned mockups") +
                        " not started, which the next run makes");
    }
    return status;
}

namespace {

// Parses, answers what needs no settings, reads the settings and hands over to a command. Each way
// out returns a status, and the caller checks the output afterwards.
int run_parsed_command(const std::vector<std::string>& arguments, Console& console,
                       const std::string& home, StopSignals* stop_signals) {
    CommandLine line;
    try {
        line = parse_command_line(arguments);
    } catch (const UsageError& error) {
        // A failed parse leaves line at its defaults, where json is false, so the raw arguments
        // are searched again for --json.
        return unusable(console, error.what(), json_command(arguments), " (see ostrelle --help)");
    }
    if (line.command == Command::help) {
        std::string text = help_text();
        // out_line ends the line itself, so a break left at the end of the text would print an
        // empty line.
        if (text.ends_with('\n')) text.pop_back();
        console.out_line(text);
        return kExitDone;
    }
    // Help and version return before the settings are read, so both still work when the settings
    // cannot be read.
    if (line.command == Command::version) {
        console.out_line(version_text());
        return kExitDone;
    }

    Settings settings;
    try {
        // Before the command has said which lines it shows: on standard output.
        StdoutLog log;
        settings = read_settings(home, log);
    } catch (const std::exception& error) {
        // The arguments were parsed by now, so line tells whether to answer in JSON. Unreadable
        // settings stop the command before any folder is looked at.
        return unusable(console, error.what(), json_for(line));
    }
    if (line.command == Command::prepare)
        return prepare_command(line, settings, console, stop_signals);
    // Empty options stand for the defaults, which run_command changes only where --workers or
    // --cache is given.
    return run_command(line, settings, console, {}, stop_signals);
}

}  // namespace

// The outermost step of a command: it judges standard output after everything has been written to
// it, for help and version too.
int run_command_line(const std::vector<std::string>& arguments, Console& console,
                     const std::string& home, StopSignals* stop_signals) {
    const int status = run_parsed_command(arguments, console, home, stop_signals);
    // Results cut short by a full disk or a reader gone away are a failure,
    // whatever the command did.
    const std::string lost = console.lost_output();
    if (lost.empty()) return status;
    console.message("cannot write to standard output (" + lost + ")");
    // Only a success is turned into a failure. kExitStopped and kExitUnusable say more about what
    // happened and are kept.
    return status == kExitDone ? kExitFailed : status;
}

}  // namespace ostrelle
