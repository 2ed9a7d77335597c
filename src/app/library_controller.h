#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/background.h"
#include "app/dialogs.h"
#include "core/io/json_format.h"
#include "core/io/output.h"
#include "core/library/preparation.h"
#include "core/run/batch.h"
#include "core/run/library_workflow.h"
#include "core/run/settings.h"

class QTimer;
class QWidget;

namespace ostrelle {

class KeptWarnings;

// The texts of the boxes the workflow shows, kept together so they can be
// checked word for word.
namespace box_text {
QString new_mockups_question(std::size_t pictures);
QString no_frames_warning(std::size_t pictures);
// Create mockups with no base mockup ready while `pictures` wait, the
// preparation question having been answered No.
QString waiting_question(std::size_t pictures);
// Both library folders empty at the start.
QString demo_question(const std::string& base_folder, const std::string& images_folder);
// The totals, then only where they apply: why folders got no mockup, the
// artworks that fit no room and the mockups over the size limit.
QString finished(const RunTotals& totals);
// Empty when nothing failed, or when every mockup was written.
QString failed_folders(const RunTotals& totals);
QString not_written(const RunTotals& totals);
// Each picture preparation failed on, with its reason; empty when none failed.
QString not_prepared(const std::vector<PreparationFailure>& failures);
QString undo_question(const std::string& picture);
QString forget_question(std::size_t pictures, std::uintmax_t bytes);
QString close_during_run(long long done, long long planned);
}  // namespace box_text

// Which commands the user can give right now.
struct CommandState {
    bool choose_folders = true;
    bool create_mockups = true;
    bool stop = false;
    bool show_mockups = false;
    bool make_again = false;
};

// What the workflow shows; the window draws it, a test records it.
class LibraryView {
public:
    virtual ~LibraryView() = default;
    // The parent of the boxes the workflow opens (none in tests).
    virtual QWidget* dialog_parent() { return nullptr; }
    virtual void show_folders(const std::string& base_folder, std::size_t base_mockups,
                              const std::string& images_folder, std::size_t images) = 0;
    virtual void show_limits(long long mockups_limit, double ar_diff_limit) = 0;
    // How the mockups will be written.
    virtual void show_output(const OutputChoice& output) = 0;
    // Whether the room's light is laid on the artworks.
    virtual void show_room_light(bool on) = 0;
    virtual void enable_commands(const CommandState& state) = 0;
    // The status line under Create mockups.
    virtual void show_status(const QString& text) = 0;
    // `maximum` 0 means busy with no count yet.
    virtual void show_run_progress(int value, int maximum, const QString& text) = 0;
    virtual void preparation_started(std::size_t total) = 0;
    virtual void preparation_progress(std::size_t done, std::size_t total) = 0;
    virtual void preparation_ended() = 0;
};

// The window's face of the library workflow (library_workflow.h), without
// any widget: it asks the questions and shows the boxes of the scans, of
// preparation and of the quarantine, steps the limits, and follows a run
// with its progress and its closing boxes. Preparation and the run work off
// the GUI thread. It keeps the settings record and writes the settings file
// whenever a setting changes (a stepper once it rests) and on closing.
class LibraryController : public QObject, private BaseMockupsFace {
    Q_OBJECT

public:
    using ConfigSaver = std::function<void(const Json&)>;

    // Starts the status poller. `save_config` is given the settings record to
    // keep; it defaults to the settings file.
    LibraryController(Settings settings, LibraryView& view, Dialogs& dialogs, BatchRunner& runner,
                      ConfigSaver save_config = nullptr);
    ~LibraryController() override;

    // Shows the folders, the limits and the commands as they stand.
    void show_all();
    // The library folders that are the defaults below `folder` (<home>/Ostrelle
    // for an installed program) are made at the first scans when missing.
    void set_default_folder(std::string folder) { default_folder_ = std::move(folder); }
    // Makes the default folders that are missing, scans both folders and,
    // when both are empty, offers the demo library.
    void scan_initial_folders();

    void select_base_mockups_folder();
    void select_images_folder();
    void set_mockups_limit_up();
    void set_mockups_limit_down();
    void set_ar_limit_up();
    void set_ar_limit_down();
    // Asks for the output settings; the next run writes its mockups so.
    void change_output();
    void set_room_light(bool on);
    // Shows the tutorial the program ships, or says where it was looked for.
    void open_tutorial();
    // Draws the demo library into the two folders and scans them, which
    // offers its rooms for preparation. False when a file could not be drawn.
    bool draw_demo();
    void create_mockups();
    // Makes the existing mockups of the images folder again with the output
    // settings of now: the same rooms and artworks, the history as it is.
    void make_again();
    // Every mockup the images folder's artwork folders hold, folder by folder.
    std::vector<WrittenMockup> all_mockups();
    // A mockup was rejected in a gallery: the commands follow what is left.
    void mockup_rejected();
    // The window is to close once the run has ended, after stopping it when
    // `stop`; no closing boxes are shown then.
    void close_when_run_ends(bool stop);
    // Starts no further compositions of the current run; those in flight
    // finish and are recorded, then the "Finished" box tells what was made.
    void stop_run();
    // One tick of the status poller.
    void process_checker();

    // False while preparation rewrites the user's photographs.
    bool can_close() const { return !preparing_; }
    // Called on the preparing thread after each picture, before its progress
    // is shown; a test holds preparation there.
    void set_preparation_hook(std::function<void(std::size_t done)> hook) {
        preparation_hook_ = std::move(hook);
    }
    // Asks, then puts the kept original of `picture` (a base mockup, or one
    // in frame_not_found) back and deletes its sidecar, off the GUI thread
    // under the folder's lock, and scans the base mockups folder again, so
    // that the picture is among those to prepare. True when it was put back.
    bool undo_preparation(const std::string& picture);
    // Asks, then deletes every kept original below the base mockups folder
    // and says how much disk that freed. True when something was deleted.
    bool forget_originals();

    // Saves the settings and lets a run go on to its end without the window.
    void close();

signals:
    // The run ended after close_when_run_ends(): the window may close now.
    void run_ended_for_close();

public:
    // How long a stepper rests before the settings file is written.
    static constexpr int kSaveDelayMs = 500;

    const Settings& settings() const { return settings_; }
    const std::string& base_mockups_folder() const { return settings_.base_mockups_path; }
    const std::vector<std::string>& base_mockups() const { return base_mockups_; }
    const std::vector<std::string>& images() const { return images_; }
    bool run_in_progress() const { return run_in_progress_; }
    std::shared_ptr<BatchRunner::Run> executor() const { return executor_; }
    const RunTotals& last_totals() const { return last_totals_; }

private:
    // Walks `folder` into `chosen` (base mockup mode when `mockups`, when the
    // base mockups folder is also tended) and refreshes both folder labels.
    void count_mockups_or_images(const std::string& folder, std::vector<std::string>& chosen,
                                 bool mockups = false);
    // The steps of tending the base mockups folder, as the window shows them.
    bool agree_to_prepare(const std::vector<std::string>& pictures) override;
    BaseLibraryChange run_preparation(const Preparation& preparation) override;
    void prepared(const BaseLibraryChange& change) override;
    void moving_apart(const std::vector<std::string>& pictures) override;
    void moved_apart(const BaseLibraryChange& change) override;
    void show_preparation_progress(std::size_t done, std::size_t total);
    void start_run(bool again);
    // The status line while the window waits for the run to close.
    QString closing_text() const;
    // The one box of what tending the folder found, once it is done.
    void show_findings();
    void finish_run(const RunTotals& totals);
    // Whether any artwork folder holds a mockup, looked at again.
    void refresh_mockups_exist();
    bool folders_apart() const;
    void warn_overlapping_folders();
    // Asks for a folder into `chosen_folder`; false when cancelled or refused
    // for overlapping `other_folder`.
    bool choose_library_folder(std::string& chosen_folder, const std::string& other_folder);
    // Writes the settings file now; a failure is logged and told once.
    void save_settings();
    void save_settings_soon();
    void refresh_folders();
    void refresh_limits();
    void refresh_output();
    void refresh_commands();
    void refresh_run_progress();

    Settings settings_;
    LibraryView& view_;
    Dialogs& dialogs_;
    BatchRunner& runner_;
    ConfigSaver save_config_;
    // The workflow's own lines, as the window has always printed them; a
    // run's go to the runner's log.
    StdoutLog log_;
    QTimer* poller_ = nullptr;
    QTimer* save_timer_ = nullptr;
    bool save_failure_shown_ = false;
    std::shared_ptr<BatchRunner::Run> executor_;
    std::vector<std::string> base_mockups_;
    std::vector<std::string> images_;
    std::string default_folder_;
    bool asked_for_json_creation_ = false;
    // Raised while Create mockups prepares the pictures the user agreed to at its offer.
    bool prepare_now_ = false;
    // The pictures of the base mockups folder without a sidecar, at its last scan.
    std::vector<std::string> waiting_;
    // What tending the base mockups folder found, gathered for one box.
    struct Findings {
        bool prepared = false;
        std::vector<std::string> lines;  // the warnings of preparation, naming their files
        std::vector<PreparationFailure> failures;
        std::size_t moving = 0;          // pictures without frames, before they are moved
        std::vector<std::string> moved;  // to "frame_not_found"
    };
    Findings findings_;
    // The warnings of the tending under way, kept for the box.
    KeptWarnings* tend_log_ = nullptr;
    // Raised from the press of Create mockups until its run has ended: one run at a time.
    bool run_in_progress_ = false;
    bool stop_asked_ = false;
    bool close_after_run_ = false;
    bool mockups_exist_ = false;
    bool preparing_ = false;
    // Raised by a view that failed to show progress: preparation stops after
    // the picture in hand, and the error is thrown once it has.
    std::shared_ptr<std::atomic<bool>> preparation_stop_;
    std::exception_ptr preparation_error_;
    std::function<void(std::size_t)> preparation_hook_;
    bool closed_ = false;
    RunTotals last_totals_;
    QElapsedTimer compose_clock_;  // from the end of planning, for the time left
    Background background_{this};
};

}  // namespace ostrelle
