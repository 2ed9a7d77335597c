/*
 * Connects the view's commands with the settings, the scans of the two library folders, the
 * preparation of base mockups and the runs that make mockups. A scan of the base mockups passes
 * this object to tend_base_mockups, whose questions and results come back through
 * agree_to_prepare, run_preparation, prepared, moving_apart and moved_apart, and show_findings
 * then tells them in one box. Slow work runs on background_ and posts back to the controller's
 * thread, where members and view are touched. The flags preparing_ and run_in_progress_ keep
 * commands from overlapping, and refresh_commands has to follow their changes. start_run begins a
 * run, the poller shows its progress and finish_run ends it.
 */
#include "app/library_controller.h"

#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "app/file_names.h"
#include "app/tutorial.h"
#include "core/io/file_io.h"
#include "core/io/output.h"
#include "core/io/settings_file.h"
#include "core/library/base_library.h"
#include "core/library/library_scan.h"
#include "core/library/originals.h"
#include "core/library/preparation.h"
#include "core/run/library_workflow.h"
#include "core/run/progress_text.h"
#include "core/run/settings.h"
#include "demo_library.h"

namespace ostrelle {

namespace {

// At 200 ms the status and the progress are renewed about five times a second.
constexpr int kPollerIntervalMs = 200;

QString qt_text(const std::string& utf8) { return QString::fromStdString(utf8); }

// Raises a flag for the life of a scope, so that no exception can leave it
// raised; `hand_on()` leaves it raised for someone else to lower.
class RaisedFlag {
public:
    explicit RaisedFlag(bool& flag) : flag_(&flag) { flag = true; }
    // Lowers the flag to false whatever it was before, so two of these must not be nested on one
    // flag: the inner one would lower it too early.
    ~RaisedFlag() {
        if (flag_) *flag_ = false;
    }
    // A copy would lower the flag a second time, at the end of its own scope.
    RaisedFlag(const RaisedFlag&) = delete;
    RaisedFlag& operator=(const RaisedFlag&) = delete;
    void hand_on() { flag_ = nullptr; }

private:
    // Null once handed on; the destructor then leaves the flag alone.
    bool* flag_;
};

// Runs `action` when the scope is left, however it is left.
template <typename Action>
class OnExit {
public:
    explicit OnExit(Action action) : action_(std::move(action)) {}
    // The action must not throw: a destructor is noexcept by default, so an exception leaving it
    // would end the program.
    ~OnExit() { action_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    Action action_;
};

// The folder itself when it is there, otherwise the nearest folder above it
// that is: where a folder chooser opens.
std::string existing_folder(const std::string& folder) {
    // With /home/a present and /home/a/pics missing, /home/a/pics/old gives /home/a. A relative
    // name with no folder present ends as an empty path.
    std::filesystem::path path = to_path(folder);
    std::error_code error;
    while (!path.empty() && !std::filesystem::is_directory(path, error)) {
        // A root is its own parent, so without this check a missing drive would keep the loop
        // going forever.
        if (path == path.parent_path()) break;
        path = path.parent_path();
    }
    return from_path(path);
}

// A folder with nothing in it, or none at all.
bool folder_is_empty(const std::string& folder) {
    // is_empty reports an error both for a missing folder and for one that can't be read. Only the
    // missing one counts as empty; a folder that is there but unreadable counts as filled, so the
    // demo is not offered for it.
    std::error_code error;
    const bool empty = std::filesystem::is_empty(to_path(folder), error);
    return error ? !entry_exists(folder) : empty;
}

}  // namespace

// Passes every line on and keeps the warnings, for the box that follows.
class KeptWarnings final : public Log {
public:
    explicit KeptWarnings(Log& into) : into_(into) {}
    void add(Line line) override {
        // Kept before the line is passed on, because the move below leaves `line` without its
        // text.
        if (line.kind == LineKind::warning) kept_.add(line);
        into_.add(std::move(line));
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> texts;
        for (const Line& line : kept_.lines()) texts.push_back(line.text);
        return texts;
    }

private:
    Log& into_;
    RecordingLog kept_;
};

namespace {

// reason_of_move and show_findings recognise a line by this beginning, so it has to match the
// wording that preparation logs; otherwise the picture falls back to the general reason and its
// line is told twice.
constexpr const char* kFarPaintPrefix = "No frame was found in ";

// Why a picture went to "frame_not_found": a line of preparation that named
// its off-colour paint, otherwise the frames its sidecar lacks.
std::string reason_of_move(const std::string& picture, const std::vector<std::string>& lines) {
    // For the picture room.png, the line "No frame was found in room.png: too pale" gives "too
    // pale". The colon after the name keeps a longer name that merely starts the same from
    // matching.
    const std::string prefix = kFarPaintPrefix + picture + ": ";
    for (const std::string& line : lines) {
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return "no frame painted in #feaec9 was found";
}

}  // namespace

namespace box_text {

QString new_mockups_question(std::size_t pictures) {
    return QString(
               "%1 pictures were found without .json files in selected base mockups "
               "folder.\nDo you want to create .json files for them?\nThe program will "
               "find frame(s) contours coordinates automatically if they are painted with "
               "below color.\nPlease make sure frame(s) interior is painted exactly with "
               "this color: #feaec9 (red: 254, green: 174, blue: 201).\n")
        .arg(pictures);
}

QString no_frames_warning(std::size_t pictures) {
    return QString(
               "%1 base mockups in chosen folder has no frame coordinates.\nMoving wrong base "
               "mockups to \"frame_not_found\" subfolder and deleting unnecessary .json "
               "file.\nPlease make sure frame(s) interior is painted exactly with this color: "
               "#feaec9 (red: 254, green: 174, blue: 201).\nAfter that, manually move them "
               "back to main folder. Files in \"frame_not_found\" subfolder will be ignored.")
        .arg(pictures);
}

QString waiting_question(std::size_t pictures) {
    return QString(
               "%1 pictures wait for preparation in the base mockups folder: they have no .json "
               "files yet, so no mockup can be made with them.\nDo you want to create .json files "
               "for them now?\nPlease make sure frame(s) interior is painted exactly with this "
               "color: #feaec9 (red: 254, green: 174, blue: 201).")
        .arg(pictures);
}

// Both paths go into one arg call, which fills the places in a single pass; with chained calls a
// "%2" inside the first path would be replaced as well.
QString demo_question(const std::string& base_folder, const std::string& images_folder) {
    return QString(
               "Your base mockups folder and images folder are empty:\n%1\n%2\nTry the demo "
               "library? A few rooms with frames painted in #feaec9 and a few artworks are drawn "
               "into these folders; prepare the rooms, then press Create mockups.\n\"Use your "
               "base mockups tutorial\" shows how to paint your own rooms.")
        .arg(path_text(base_folder), path_text(images_folder));
}

QString finished(const RunTotals& totals) {
    return qt_text(finished_text(totals) + run_notes_text(totals));
}

// An empty text means there is nothing to tell, and finish_run then opens no box; not_written
// follows the same rule.
QString failed_folders(const RunTotals& totals) { return qt_text(failed_folders_text(totals, "")); }

QString not_written(const RunTotals& totals) { return qt_text(not_written_text(totals, "")); }

// Empty without failures, which show_findings takes as no part to add; otherwise a heading and one
// line for each picture with its reason.
QString not_prepared(const std::vector<PreparationFailure>& failures) {
    if (failures.empty()) return {};
    std::string text = "These pictures could not be prepared:";
    for (const PreparationFailure& failure : failures) {
        text += "\n" + failure.image_path + ": " + failure.reason;
    }
    return qt_text(text);
}

QString undo_question(const std::string& picture) {
    return QString(
               "Put the original of %1 back and delete its frames?\n%2\nIt will be offered for "
               "preparation again.")
        .arg(qt_text(file_name_part(picture)), qt_text(picture));
}

// Chained arg calls are enough here: the first value is a number and cannot bring in a place mark
// of its own.
QString forget_question(std::size_t pictures, std::uintmax_t bytes) {
    return QString(
               "Delete the kept originals of %1 pictures (%2)?\nPreparation cannot be undone "
               "after that.")
        .arg(pictures)
        .arg(qt_text(disk_size_text(bytes)));
}

// Nothing planned yet reads as planning. With 3 done of 10 the text begins "3 of 10 mockups are
// made. Stop after the mockups in progress".
QString close_during_run(long long done, long long planned) {
    const QString made = planned > 0 ? QString("%1 of %2 mockups are made").arg(done).arg(planned)
                                     : QString("The mockups are being planned");
    return made +
           ". Stop after the mockups in progress, or keep the window until the run ends? "
           "Either way the window closes then.";
}

}  // namespace box_text

// An empty `save_config` falls back to save_config_json. Nothing is scanned or shown here;
// show_all and scan_initial_folders do that once they are called.
LibraryController::LibraryController(Settings settings, LibraryView& view, Dialogs& dialogs,
                                     BatchRunner& runner, ConfigSaver save_config)
    : settings_(std::move(settings)),
      view_(view),
      dialogs_(dialogs),
      runner_(runner),
      save_config_(save_config ? std::move(save_config)
                               : ConfigSaver([](const Json& c) { save_config_json(c); })) {
    // The status poller runs for the life of the workflow.
    poller_ = new QTimer(this);
    poller_->setInterval(kPollerIntervalMs);
    // Ticks before the first run do nothing, since process_checker returns while there is no
    // executor.
    connect(poller_, &QTimer::timeout, this, &LibraryController::process_checker);
    poller_->start();
    // A stepper held down changes the limit many times a second; the file is
    // written once it rests.
    save_timer_ = new QTimer(this);
    // Starting a running timer begins its wait anew, so a row of quick steps ends in one write,
    // kSaveDelayMs after the last.
    save_timer_->setSingleShot(true);
    save_timer_->setInterval(kSaveDelayMs);
    connect(save_timer_, &QTimer::timeout, this, [this] { save_settings(); });
}

LibraryController::~LibraryController() {
    // A run still going must not call back into a workflow that is gone.
    if (executor_) executor_->detach();
}

void LibraryController::show_all() {
    refresh_folders();
    refresh_limits();
    refresh_output();
    refresh_commands();
}

// Shows the counts of the last scan; the folders are not read again here.
void LibraryController::refresh_folders() {
    view_.show_folders(settings_.base_mockups_path, base_mockups_.size(), settings_.images_path,
                       images_.size());
}

void LibraryController::refresh_limits() {
    view_.show_limits(settings_.mockups_limit_per_image, settings_.ar_diff_limit);
}

void LibraryController::refresh_output() {
    view_.show_output(OutputChoice{settings_.output, settings_.output_name});
    view_.show_room_light(settings_.room_light);
}

// Saved at once, unlike the limits: a switch is not held down and cannot cause a stream of writes.
void LibraryController::set_room_light(bool on) {
    settings_.room_light = on;
    save_settings();
}

// Does nothing once closed: close() has already written the settings, and no later timer may write
// them again.
void LibraryController::save_settings_soon() {
    if (!closed_) save_timer_->start();
}

void LibraryController::save_settings() {
    // This write covers a delayed one still waiting, so the timer is stopped rather than left to
    // write the same settings again.
    save_timer_->stop();
    try {
        save_config_(settings_.to_record());
    } catch (const std::exception& error) {
        log_.line(std::string("Settings could not be saved: ") + error.what());
        // Said once while the window is open; closing says it again.
        if (!save_failure_shown_) {
            // Raised before the box opens, so that a save that fails while the box is still open
            // does not bring up a second one.
            save_failure_shown_ = true;
            dialogs_.warning(view_.dialog_parent(), "Settings not saved",
                             QString("The settings could not be saved:\n%1").arg(error.what()));
        }
    }
}

// Works out the whole state from the flags each time. Call it after a change to preparing_,
// run_in_progress_, stop_asked_ or mockups_exist_, or the buttons keep showing the old state.
void LibraryController::refresh_commands() {
    CommandState state;
    // Only preparation blocks choosing folders; a run works on the lists it was given at its
    // start.
    state.choose_folders = !preparing_;
    // A preparation that ends during a run must not open the door to a second run.
    state.create_mockups = !preparing_ && !run_in_progress_;
    state.stop = run_in_progress_ && !stop_asked_;
    // The last run's own list counts too, so this stays enabled even if the lookup among the
    // images finds nothing.
    state.show_mockups = mockups_exist_ || !last_totals_.written.empty();
    state.make_again = state.create_mockups && mockups_exist_;
    view_.enable_commands(state);
}

void LibraryController::warn_overlapping_folders() {
    dialogs_.warning(view_.dialog_parent(), "Choose another folder",
                     "The base mockups folder and the images folder must be apart: neither may "
                     "be, contain or lie inside the other.\nPlease choose another folder.");
}

bool LibraryController::folders_apart() const {
    return !folders_overlap(settings_.base_mockups_path, settings_.images_path);
}

// The order matters: default folders are made first, then both are scanned, and only then is it
// known whether the demo should be offered.
void LibraryController::scan_initial_folders() {
    // A first start has its default folders to put pictures in; a folder of
    // the user's own that is missing (an unplugged disk) is not made.
    if (!default_folder_.empty()) {
        for (const auto& [folder, name] : {std::pair{settings_.base_mockups_path, "mockups_base"},
                                           std::pair{settings_.images_path, "images"}}) {
            // A folder is made only while its setting still equals the default path; a changed
            // setting or an existing entry is left as it is.
            if (folder != join_path(default_folder_, name) || entry_exists(folder)) continue;
            std::error_code error;
            std::filesystem::create_directories(to_path(folder), error);
            log_.line(error ? "Could not create the folder " + folder + ": " + error.message()
                            : "Created the folder " + folder);
        }
    }
    // Artworks taken for new base mockups would be rewritten and quarantined.
    if (!folders_apart()) warn_overlapping_folders();
    // Overlapping folders are still counted, but count_mockups_or_images then skips preparing and
    // moving.
    count_mockups_or_images(settings_.base_mockups_path, base_mockups_, true);
    count_mockups_or_images(settings_.images_path, images_);
    if (folders_apart() && folder_is_empty(settings_.base_mockups_path) &&
        folder_is_empty(settings_.images_path) &&
        dialogs_.question(
            view_.dialog_parent(), "Try the demo library",
            box_text::demo_question(settings_.base_mockups_path, settings_.images_path))) {
        draw_demo();
    }
}

// Refused while a preparation or a run is going on. True means every demo picture was written.
bool LibraryController::draw_demo() {
    if (preparing_ || run_in_progress_) return false;
    // The paths are captured by copy, so the job never reads settings_ from its own thread.
    const std::vector<std::string> failed = background_.wait_for<std::vector<std::string>>(
        [bases = settings_.base_mockups_path, images = settings_.images_path](const JobContext&) {
            return draw_demo_library(bases, images);
        });
    for (const std::string& file : failed) log_.warning("Could not write the demo picture " + file);
    if (!failed.empty()) {
        dialogs_.warning(
            view_.dialog_parent(), "Demo library not drawn",
            qt_text("These demo pictures could not be written:\n" + quoted_list(failed)));
    }
    // Lets the scan below ask about the rooms just drawn even if the question was answered before.
    // Both folders are scanned after a failure as well, since some pictures may have been written.
    asked_for_json_creation_ = false;
    count_mockups_or_images(settings_.base_mockups_path, base_mockups_, true);
    count_mockups_or_images(settings_.images_path, images_);
    return failed.empty();
}

// `chosen_folder` is the setting itself, not a copy: it changes only when true is returned. A
// cancelled chooser or a folder overlapping the other one leaves it untouched, so the callers save
// and scan on true alone. With /art/images as the other folder, choosing /art is turned down.
bool LibraryController::choose_library_folder(std::string& chosen_folder,
                                              const std::string& other_folder) {
    if (preparing_) return false;
    const QString chosen =
        dialogs_.choose_folder(view_.dialog_parent(), path_text(existing_folder(chosen_folder)));
    if (chosen.isEmpty()) return false;
    const std::string folder = file_system_path(chosen);
    if (folders_overlap(folder, other_folder)) {
        warn_overlapping_folders();
        return false;
    }
    chosen_folder = folder;
    return true;
}

void LibraryController::select_base_mockups_folder() {
    if (!choose_library_folder(settings_.base_mockups_path, settings_.images_path)) return;
    save_settings();
    // The one-time question belongs to a folder, so a newly chosen one may be asked about again.
    asked_for_json_creation_ = false;
    count_mockups_or_images(settings_.base_mockups_path, base_mockups_, true);
}

void LibraryController::select_images_folder() {
    if (!choose_library_folder(settings_.images_path, settings_.base_mockups_path)) return;
    save_settings();
    count_mockups_or_images(settings_.images_path, images_);
}

void LibraryController::set_mockups_limit_up() {
    // step_mockups_limit gives the next value. The view is refreshed at once while the save waits,
    // so a held stepper shows each value without writing each one.
    settings_.mockups_limit_per_image = step_mockups_limit(settings_.mockups_limit_per_image, 1);
    save_settings_soon();
    refresh_limits();
}

void LibraryController::set_mockups_limit_down() {
    settings_.mockups_limit_per_image = step_mockups_limit(settings_.mockups_limit_per_image, -1);
    save_settings_soon();
    refresh_limits();
}

void LibraryController::set_ar_limit_up() {
    settings_.ar_diff_limit = step_ar_diff_limit(settings_.ar_diff_limit, 1);
    save_settings_soon();
    refresh_limits();
}

void LibraryController::set_ar_limit_down() {
    settings_.ar_diff_limit = step_ar_diff_limit(settings_.ar_diff_limit, -1);
    save_settings_soon();
    refresh_limits();
}

void LibraryController::change_output() {
    // No value means the dialog was cancelled, and nothing is saved then.
    if (const std::optional<OutputChoice> chosen = dialogs_.choose_output(
            view_.dialog_parent(), OutputChoice{settings_.output, settings_.output_name})) {
        settings_.output = chosen->encoding;
        settings_.output_name = chosen->name;
        save_settings();
        refresh_output();
    }
}

void LibraryController::open_tutorial() {
    const QStringList places = tutorial_places();
    if (const std::optional<Tutorial> tutorial = find_tutorial(places)) {
        dialogs_.show_markdown(view_.dialog_parent(), "Use your base mockups tutorial",
                               tutorial->markdown);
        return;
    }
    // Names every place that was tried, so the user can see where the tutorial is looked for.
    dialogs_.warning(
        view_.dialog_parent(), "Tutorial not found",
        "The tutorial could not be read from any of these files:\n" + places.join('\n'));
}

// Fills `chosen`, which is base_mockups_ or images_, from a scan of `folder`. For base mockups the
// scan is followed by tending, which may ask, prepare and move pictures, and the list is then
// replaced by what is left. Must not be called again from within the tending: findings_ and
// tend_log_ hold the state of one pass.
void LibraryController::count_mockups_or_images(const std::string& folder,
                                                std::vector<std::string>& chosen, bool mockups) {
    ScanResult scan = scan_folder(folder, mockups, log_);
    // Copied, not moved, because the scan itself is still passed on to tend_base_mockups.
    chosen = scan.chosen;
    if (mockups) waiting_ = scan.no_json_mockups;
    // Nothing is prepared or moved while the folders overlap.
    if (mockups && folders_apart()) {
        KeptWarnings kept(log_);
        findings_ = {};
        // Lets prepared() read the warnings of this pass. It points at a local, so `forget` clears
        // it at the end of the block, even after an exception and before `kept` is gone.
        tend_log_ = &kept;
        {
            OnExit forget([this] { tend_log_ = nullptr; });
            const TendedBaseMockups tended =
                tend_base_mockups(folder, std::move(scan), settings_.preparation, *this, kept);
            chosen = tended.scan.chosen;
            waiting_ = tended.scan.no_json_mockups;
        }
        // The final counts are on view before the box opens, so the user reads the findings beside
        // numbers that already agree with them.
        refresh_folders();
        show_findings();
        return;
    }
    refresh_folders();
    // Existing mockups are looked up from images_, so the answer is renewed once that list has
    // been.
    if (!mockups) refresh_mockups_exist();
}

bool LibraryController::agree_to_prepare(const std::vector<std::string>& pictures) {
    if (prepare_now_) return true;  // agreed to at Create mockups' offer
    if (asked_for_json_creation_) return false;
    // Set before the answer is known: a No also counts as asked, and later scans leave the
    // pictures waiting without asking again. Choosing a base folder or drawing the demo clears it.
    asked_for_json_creation_ = true;
    if (!dialogs_.question(view_.dialog_parent(), "New base mockups found",
                           box_text::new_mockups_question(pictures.size()))) {
        return false;
    }
    log_.line("answered yes");
    return true;
}

BaseLibraryChange LibraryController::run_preparation(const Preparation& preparation) {
    // However preparation ends, its progress closes and, the flag lowered
    // first, the commands come back.
    OnExit restore([this] {
        view_.preparation_ended();
        refresh_commands();
    });
    // Declared after `restore` and therefore destroyed before it, so that refresh_commands finds
    // preparing_ already lowered and enables the commands again.
    RaisedFlag preparing(preparing_);
    refresh_commands();
    view_.preparation_started(preparation.pictures.size());
    // A new flag for each preparation, shared with the job: the job keeps it alive by its own
    // copy, and a stop meant for an earlier preparation can't reach this one.
    preparation_stop_ = std::make_shared<std::atomic<bool>>(false);
    preparation_error_ = nullptr;
    // The folder's lock is held only while preparation works, never while a box waits.
    const BaseLibraryChange change = background_.wait_for<BaseLibraryChange>(
        [this, run = preparation.run, stop = preparation_stop_,
         hook = preparation_hook_](const JobContext& job) {
            // Preparation watches a plain atomic flag, while the job is stopped through a stop
            // token; this callback passes the token's request on for as long as the job runs.
            const std::stop_callback stopped(job.stop, [stop] { *stop = true; });
            // On the preparing thread: only copies and the way back are used here.
            return run(
                [&job, &hook, this](std::size_t done, std::size_t total) {
                    if (hook) hook(done);
                    job.post([this, done, total] { show_preparation_progress(done, total); });
                },
                stop.get());
        });
    // An error of the view, caught in show_preparation_progress, surfaces here once the job has
    // ended. The exchange empties the member, so it can't be thrown twice.
    if (preparation_error_) std::rethrow_exception(std::exchange(preparation_error_, nullptr));
    return change;
}

void LibraryController::show_preparation_progress(std::size_t done, std::size_t total) {
    // Late calls of a preparation given up, or after the view failed, show nothing.
    if (!preparing_ || preparation_error_) return;
    try {
        view_.preparation_progress(done, total);
    } catch (...) {
        // This runs from a posted call, where an exception has no caller of ours to reach. It is
        // kept for run_preparation to throw again, and the job is asked to stop in the meantime.
        preparation_error_ = std::current_exception();
        *preparation_stop_ = true;
    }
}

void LibraryController::prepared(const BaseLibraryChange& change) {
    // A refusal is told at once and leaves findings_ unprepared, so show_findings does not claim
    // that json files were made.
    if (change.refused) {
        dialogs_.warning(view_.dialog_parent(), "Folder in use", qt_text(*change.refused));
        return;
    }
    // Told with what the quarantine does next, in one box.
    findings_.prepared = true;
    findings_.failures = change.failures;
    // Null outside a tending pass, when there are no kept warnings to read.
    if (tend_log_) {
        // texts() returns a fresh vector that lives as long as the loop, so its lines can be moved
        // out.
        for (std::string& line : tend_log_->texts()) {
            // Named again with the pictures not prepared.
            if (!line.starts_with("Could not prepare ")) findings_.lines.push_back(std::move(line));
        }
    }
}

void LibraryController::moving_apart(const std::vector<std::string>& pictures) {
    // Noted before the move and used as the number in the warning; a refused move sets it back to
    // zero.
    findings_.moving = pictures.size();
}

void LibraryController::moved_apart(const BaseLibraryChange& change) {
    if (change.refused) {
        findings_.moving = 0;
        dialogs_.warning(view_.dialog_parent(), "Folder in use", qt_text(*change.refused));
        return;
    }
    findings_.moved = change.moved;
}

// Joins the parts of one pass into a single box. Preparation alone, with no other line, gives an
// information box; with one failure there are two parts and it becomes a warning. A move without
// preparation has its own title.
void LibraryController::show_findings() {
    // Taken out before any box opens, so that the same findings are not shown twice.
    const Findings found = std::exchange(findings_, {});
    if (!found.prepared && found.moving == 0) return;
    QStringList parts;
    if (found.prepared) {
        parts << "Finished creating json files for new base mockups.";
        QStringList lines;
        // A line that gives the reason for a moved picture is left out here, as reason_of_move
        // repeats it beside that picture's name.
        for (const std::string& line : found.lines) {
            // A picture painted in another pink is told with its move below.
            const bool told_below = std::any_of(
                found.moved.begin(), found.moved.end(), [&](const std::string& picture) {
                    return line.starts_with(kFarPaintPrefix + picture + ": ");
                });
            if (!told_below) lines << qt_text(line);
        }
        if (!lines.isEmpty()) parts << lines.join('\n');
        if (const QString text = box_text::not_prepared(found.failures); !text.isEmpty())
            parts << text;
    }
    // The number counts the pictures about to be moved, the list names those that were, so the two
    // can differ when a move fails.
    if (found.moving > 0) {
        QString moved = box_text::no_frames_warning(found.moving);
        if (!found.moved.empty()) moved += "\n\nMoved to \"frame_not_found\":";
        for (const std::string& picture : found.moved)
            moved += "\n" + qt_text(picture + ": " + reason_of_move(picture, found.lines));
        parts << moved;
    }
    const QString text = parts.join("\n\n");
    if (!found.prepared) {
        dialogs_.warning(view_.dialog_parent(), "Base mockups without frames found", text);
    } else if (parts.size() == 1) {
        dialogs_.information(view_.dialog_parent(), "Finished", text);
    } else {
        dialogs_.warning(view_.dialog_parent(), "Finished", text);
    }
}

void LibraryController::create_mockups() { start_run(false); }

void LibraryController::make_again() { start_run(true); }

// Depends on images_, so the images have to be scanned before the answer means anything.
std::vector<WrittenMockup> LibraryController::all_mockups() {
    return existing_mockups(images_, log_);
}

void LibraryController::refresh_mockups_exist() {
    mockups_exist_ = !all_mockups().empty();
    refresh_commands();
}

// The rejected mockup may have been the last one, so what exists is looked up again.
void LibraryController::mockup_rejected() { refresh_mockups_exist(); }

// Only marks the run; the closing itself follows when finish_run emits run_ended_for_close.
// Without a run nothing happens and no signal comes.
void LibraryController::close_when_run_ends(bool stop) {
    if (!run_in_progress_) return;
    close_after_run_ = true;
    if (stop) stop_run();
    // Comes after stop_run, because the text depends on stop_asked_; shown now instead of at the
    // next tick.
    view_.show_status(closing_text());
}

QString LibraryController::closing_text() const {
    return stop_asked_ ? "Stopping; the window closes when the mockups in progress are made"
                       : "The window closes when the run ends";
}

// Scans both folders anew, so a run uses what is on disk now and not what the last scan found.
// Each check that fails returns before the run flag is raised. `again` asks for the mockups that
// already exist to be made again.
void LibraryController::start_run(bool again) {
    if (run_in_progress_ || preparing_) return;
    if (!folders_apart()) {
        warn_overlapping_folders();
        return;
    }
    // Read before the scan, which may raise the flag itself. Otherwise a No given during this very
    // scan would be followed at once by a second question about the same pictures.
    const bool asked_before = asked_for_json_creation_;
    count_mockups_or_images(settings_.base_mockups_path, base_mockups_, true);
    // Answered No before: the pictures that wait are why nothing can be made.
    if (asked_before && base_mockups_.empty() && !waiting_.empty()) {
        if (!dialogs_.question(view_.dialog_parent(), "Base mockups wait for preparation",
                               box_text::waiting_question(waiting_.size()))) {
            return;
        }
        log_.line("answered yes");
        {
            // Makes agree_to_prepare say yes without its own question during this scan, and is
            // lowered right after it.
            RaisedFlag agreed(prepare_now_);
            count_mockups_or_images(settings_.base_mockups_path, base_mockups_, true);
        }
    }
    count_mockups_or_images(settings_.images_path, images_);

    if (base_mockups_.empty() || images_.empty()) {
        const char* text = base_mockups_.empty() && images_.empty()
                               ? "No images and base mockups found in selected folders!"
                           : base_mockups_.empty() ? "No base mockups found in selected folder!"
                                                   : "No images found in selected folder!";
        dialogs_.warning(view_.dialog_parent(), "Choose another folder", text);
        return;
    }

    // Needs the fresh images_ from the scan above. The commands are refreshed because Make again
    // was enabled although nothing is left to make.
    if (again && all_mockups().empty()) {
        dialogs_.information(
            view_.dialog_parent(), "Make again",
            "There are no mockups to make again in " + qt_text(settings_.images_path) + ".");
        refresh_mockups_exist();
        return;
    }

    RunInput input = make_run_input(base_mockups_, images_, run_limits(settings_), log_);
    input.again = again;
    // Another program working in one of the folders: nothing is started.
    if (const std::optional<std::string> reason = folder_in_use(input)) {
        dialogs_.warning(view_.dialog_parent(), "Folder in use", qt_text(*reason));
        return;
    }

    // Raised before the runner starts; if starting throws, the destructor lowers it again.
    RaisedFlag running(run_in_progress_);
    stop_asked_ = false;
    // Left invalid until planning has ended, so refresh_run_progress starts it at the first look
    // after that.
    compose_clock_.invalidate();
    refresh_commands();
    view_.show_run_progress(0, 0, "Planning mockups");
    // The run calls back on its own thread; the workflow goes on on this one.
    executor_ = runner_.start(std::move(input),
                              [this, back = background_.hand_back()](const RunTotals& totals) {
                                  back->post([this, totals] { finish_run(totals); });
                              });
    running.hand_on();  // lowered when the run has finished
}

// The flag is lowered and the totals are stored first, since refresh_mockups_exist enables the
// commands from both. The boxes come last, one after another, each only if it has something to
// tell.
void LibraryController::finish_run(const RunTotals& totals) {
    run_in_progress_ = false;
    last_totals_ = totals;
    refresh_mockups_exist();
    // close() may have released the executor before this posted call arrives.
    if (executor_) refresh_run_progress();
    if (close_after_run_) {
        // The window is about to close, so no result boxes hold it up.
        emit run_ended_for_close();
        return;
    }
    dialogs_.information(view_.dialog_parent(), "Finished", box_text::finished(totals));
    if (const QString text = box_text::failed_folders(totals); !text.isEmpty()) {
        dialogs_.warning(view_.dialog_parent(), "Some folders failed", text);
    }
    if (const QString text = box_text::not_written(totals); !text.isEmpty()) {
        dialogs_.warning(view_.dialog_parent(), "Some mockups were not written", text);
    }
    if (const QString text = qt_text(dropped_bases_text(totals, "")); !text.isEmpty()) {
        dialogs_.warning(view_.dialog_parent(), "Some base mockups could not be used", text);
    }
}

void LibraryController::process_checker() {
    // The executor is kept after its run, until the next run or close(). Later ticks then find
    // nothing pending and clear the status.
    if (!executor_) return;
    const int pending = executor_->pending();
    if (close_after_run_ && run_in_progress_) {
        view_.show_status(closing_text());
    } else {
        view_.show_status(
            pending > 0 ? QString("Please wait, processing...\nPending subfolders: %1").arg(pending)
                        : QString());
    }
    refresh_run_progress();
}

// Reads through executor_ unchecked, so callers make sure there is one.
void LibraryController::refresh_run_progress() {
    const RunProgress& progress = executor_->progress();
    if (!progress.planned) {
        view_.show_run_progress(0, 0, "Planning mockups");
        return;
    }
    // Started only once planning is over, so the elapsed time passed to the progress text leaves
    // planning out.
    if (!compose_clock_.isValid()) compose_clock_.start();
    const long long total = progress.mockups_planned;
    // Holds the count at the planned total, so the bar can't pass its end.
    const long long done = std::min(progress.mockups_finished.load(), total);
    const double elapsed = static_cast<double>(compose_clock_.elapsed()) / 1000.0;
    // 30 of 120 is shown as such; a plan of nothing is shown as 1 of 1, because 0 of 0 stands for
    // planning above.
    view_.show_run_progress(static_cast<int>(total > 0 ? done : 1),
                            static_cast<int>(std::max<long long>(total, 1)),
                            QString::fromStdString(mockups_progress_text(done, total, elapsed)));
}

void LibraryController::stop_run() {
    if (!run_in_progress_ || !executor_) return;
    // Compositions in flight finish and are recorded; no new one starts.
    executor_->stop();
    // run_in_progress_ stays raised until finish_run, so no new run can begin while the last
    // compositions finish; only Stop is disabled.
    stop_asked_ = true;
    refresh_commands();
}

// True only if the picture was really put back. A No, a refusal or a failure gives false, and
// after the last two the folder is still scanned again.
bool LibraryController::undo_preparation(const std::string& picture) {
    if (preparing_) return false;
    if (!dialogs_.question(view_.dialog_parent(), "Undo preparation",
                           box_text::undo_question(picture))) {
        return false;
    }
    const std::string base = settings_.base_mockups_path;
    BaseLibraryChange change;
    {
        // The flag lowered first, then the commands come back.
        OnExit restore([this] { refresh_commands(); });
        // The same flag as for preparation, so that choosing folders, preparing and starting a run
        // are blocked while the originals are put back.
        RaisedFlag busy(preparing_);
        refresh_commands();
        change = background_.wait_for<BaseLibraryChange>([base, picture, this](const JobContext&) {
            // Only copies are used here, and the log, which takes lines from any thread.
            return undo_preparations(base, {picture}, log_);
        });
    }
    if (change.refused) {
        dialogs_.warning(view_.dialog_parent(), "Folder in use", qt_text(*change.refused));
    } else if (!change.failures.empty()) {
        // Only one picture was asked for, so the first failure is its own.
        dialogs_.warning(
            view_.dialog_parent(), "Preparation not undone",
            qt_text("Could not undo the preparation of " + change.failures.front().image_path +
                    ":\n" + change.failures.front().reason));
    }
    // Scanned again without the question: the picture is to be painted
    // again first, and is offered with the others at the next question.
    const bool asked = std::exchange(asked_for_json_creation_, true);
    count_mockups_or_images(base, base_mockups_, true);
    asked_for_json_creation_ = asked;
    return !change.undone.empty();
}

// Counts first, so that the question can name the number and the size, then deletes on another
// job. The closing box reports what was really deleted, which can be less than the question named.
bool LibraryController::forget_originals() {
    if (preparing_) return false;
    const std::string base = settings_.base_mockups_path;
    const OriginalsUse use = background_.wait_for<OriginalsUse>(
        [base](const JobContext&) { return find_originals(base); });
    if (use.files == 0) {
        dialogs_.information(view_.dialog_parent(), "Forget originals",
                             "No originals are kept in the base mockups folder.");
        return false;
    }
    if (!dialogs_.question(view_.dialog_parent(), "Forget originals",
                           box_text::forget_question(use.originals.size(), use.bytes))) {
        return false;
    }
    BaseLibraryChange change;
    {
        // The flag lowered first, then the commands come back.
        OnExit restore([this] { refresh_commands(); });
        RaisedFlag busy(preparing_);
        refresh_commands();
        change = background_.wait_for<BaseLibraryChange>(
            [base, this](const JobContext&) { return forget_base_originals(base, log_); });
    }
    // Nothing was deleted when the folder was refused, so the report is skipped.
    if (change.refused) {
        dialogs_.warning(view_.dialog_parent(), "Folder in use", qt_text(*change.refused));
        return false;
    }
    QString text = QString("Deleted %1 kept originals: %2 freed.")
                       .arg(change.forgotten_files)
                       .arg(qt_text(disk_size_text(change.forgotten_bytes)));
    for (const PreparationFailure& failure : change.failures)
        text += "\n" + qt_text(failure.reason);
    dialogs_.information(view_.dialog_parent(), "Forget originals", text);
    // True as soon as one file is gone, even if others failed; their reasons are in the box above.
    return change.forgotten_files > 0;
}

// Can be called more than once; only the first call acts. closed_ is set before saving, so no
// delayed save can start any more.
void LibraryController::close() {
    if (closed_) return;
    closed_ = true;
    // Cleared so that a failing last save is shown even if one was shown before.
    save_failure_shown_ = false;
    save_settings();
    // The jobs already submitted still run to their end; the program waits for them.
    if (executor_) {
        // Detached before it is released, so that a run still going does not report back to a
        // closed workflow.
        executor_->detach();
        executor_.reset();
    }
    poller_->stop();
}

}  // namespace ostrelle
