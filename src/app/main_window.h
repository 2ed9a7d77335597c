#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "core/batch.h"
#include "core/json_format.h"

class QLabel;
class QProgressBar;
class QProgressDialog;
class QPushButton;
class QTimer;

namespace ostrelle {

// "data/program.ico" -> the path of that resource; the resources are embedded
// in the program, so the path is the same on every system.
QString resource_path(const QString& name);

// The one window of the program: the two library folders with their counts,
// the two limits, the Create mockups button with its status line, and five
// help labels.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    using ConfigSaver = std::function<void(const Json&)>;

    // Builds the window and starts the status poller; scan_initial_folders()
    // runs the first scans once the window is up.
    MainWindow(Json config, Dialogs& dialogs, BatchRunner& runner,
               ConfigSaver save_config = nullptr);
    ~MainWindow() override;

    void scan_initial_folders();

    // Commands of the controls.
    void select_base_mockups_folder();
    void select_images_folder();
    void set_mockups_limit_up();
    void set_mockups_limit_down();
    void set_ar_limit_up();
    void set_ar_limit_down();
    void open_tutorial();
    void create_mockups();
    // Starts no further compositions of the current run; those in flight
    // finish and are recorded, then the "Finished" box tells what was made.
    void stop_run();
    // Opens a window with the mockups of the last run as pictures.
    void show_mockups();
    // Opens a window with every base mockup and its frames, numbered.
    void check_base_mockups();

    void deactivate_buttons();
    void activate_buttons();

    // Walks `folder` into `chosen` (base mockup mode when `mockups`), asks
    // about base mockups without sidecar, quarantines those without frames
    // and refreshes both folder labels.
    void count_mockups_or_images(const std::string& folder, std::vector<std::string>& chosen,
                                 bool mockups = false);
    void show_popup_new_mockups(const std::vector<std::string>& no_json_mockups);
    void show_popup_no_frames(const std::vector<std::string>& no_frame_mockups);

    std::vector<Group> divide_images_by_folder() const;

    // One tick of the status poller.
    void process_checker();

    const Json& config() const { return config_; }
    std::vector<std::string>& base_mockups() { return base_mockups_; }
    std::vector<std::string>& images() { return images_; }
    bool asked_for_json_creation() const { return asked_for_json_creation_; }
    bool run_in_progress() const { return run_in_progress_; }
    std::shared_ptr<BatchRunner::Run> executor() const { return executor_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_controls();
    void refresh_folder_labels();
    // The base mockups folder and the images folder neither are one nor
    // hold one another.
    bool folders_apart() const;
    void warn_overlapping_folders();
    // Asks for the folder of settings key `key`; false when cancelled or
    // refused for overlapping the folder of `other_key`.
    bool choose_library_folder(const char* key, const char* other_key);
    void refresh_limit_labels();
    void on_closing();
    void finish_run(const RunTotals& totals);
    void show_run_progress();
    void show_preparation_progress(const QString& pass, std::size_t done, std::size_t total);

    Json config_;
    Dialogs& dialogs_;
    BatchRunner& runner_;
    ConfigSaver save_config_;
    std::shared_ptr<BatchRunner::Run> executor_;
    std::vector<std::string> base_mockups_;
    std::vector<std::string> images_;
    bool asked_for_json_creation_ = false;
    // Set from the press of Create mockups until its run has ended: one run at a time.
    bool run_in_progress_ = false;
    bool closed_ = false;
    bool preparing_ = false;

    QTimer* poller_ = nullptr;
    QProgressDialog* progress_ = nullptr;
    QPushButton* select_mockups_btn_ = nullptr;
    QLabel* select_mockups_label_ = nullptr;
    QPushButton* select_images_btn_ = nullptr;
    QLabel* select_images_label_ = nullptr;
    QLabel* mockups_limit_label_ = nullptr;
    QLabel* ar_limit_label_ = nullptr;
    QPushButton* run_btn_ = nullptr;
    QLabel* run_label_ = nullptr;
    QPushButton* stop_btn_ = nullptr;
    QPushButton* show_mockups_btn_ = nullptr;
    RunTotals last_totals_;
    QProgressBar* run_progress_ = nullptr;
    QElapsedTimer compose_clock_;  // from the end of planning, for the time left
};

}  // namespace ostrelle
