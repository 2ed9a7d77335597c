#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "app/library_controller.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QProgressDialog;
class QPushButton;
class QScrollArea;

namespace ostrelle {

// "data/program.ico" -> the path of that resource; the resources are embedded
// in the program, so the path is the same on every system.
QString resource_path(const QString& name);

// The one window of the program: the two library folders with their counts,
// the two limits, the output settings, the Create mockups button with its status line, and six
// help labels. The workflow behind the controls is the controller's; the
// window lays the controls out, wires them to it and draws what it shows.
class MainWindow : public QWidget, public LibraryView {
    Q_OBJECT

public:
    using ConfigSaver = LibraryController::ConfigSaver;

    // Builds the window and its controller; scan_initial_folders() runs the
    // first scans once the window is up.
    MainWindow(Settings settings, Dialogs& dialogs, BatchRunner& runner,
               ConfigSaver save_config = nullptr);
    ~MainWindow() override;

    void scan_initial_folders() { controller_->scan_initial_folders(); }
    LibraryController& controller() { return *controller_; }

    // Opens a window with the mockups of the last run as pictures.
    void show_mockups();
    // Opens a window with every base mockup and its frames, numbered.
    void check_base_mockups();

    // What the controller shows.
    QWidget* dialog_parent() override { return this; }
    void show_folders(const std::string& base_folder, std::size_t base_mockups,
                      const std::string& images_folder, std::size_t images) override;
    void show_limits(long long mockups_limit, double ar_diff_limit) override;
    void show_output(const OutputChoice& output) override;
    void show_room_light(bool on) override;
    void enable_commands(const CommandState& state) override;
    void show_status(const QString& text) override;
    void show_run_progress(int value, int maximum, const QString& text) override;
    void preparation_started(std::size_t total) override;
    void preparation_progress(std::size_t done, std::size_t total) override;
    void preparation_ended() override;

    // As large as the controls ask, however small the screen.
    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void build_controls();
    // The least size: the controls', or the screen's when that is smaller.
    void bound_to_screen();

    Dialogs& dialogs_;
    std::unique_ptr<LibraryController> controller_;

    QProgressDialog* progress_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QPushButton* select_mockups_btn_ = nullptr;
    QLabel* select_mockups_label_ = nullptr;
    QPushButton* select_images_btn_ = nullptr;
    QLabel* select_images_label_ = nullptr;
    QLabel* mockups_limit_label_ = nullptr;
    QLabel* ar_limit_label_ = nullptr;
    QLabel* output_label_ = nullptr;
    QCheckBox* room_light_box_ = nullptr;
    QPushButton* run_btn_ = nullptr;
    QLabel* run_label_ = nullptr;
    QPushButton* stop_btn_ = nullptr;
    QPushButton* show_mockups_btn_ = nullptr;
    QPushButton* make_again_btn_ = nullptr;
    bool closing_after_run_ = false;  // the user chose to close once the run ends
    QProgressBar* run_progress_ = nullptr;
};

}  // namespace ostrelle
