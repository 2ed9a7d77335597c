#include "app/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "app/frames_window.h"
#include "app/results_window.h"
#include "app/style.h"
#include "app/tool_tip.h"
#include "core/file_io.h"
#include "core/folder_lock.h"
#include "core/library_scan.h"
#include "core/output.h"
#include "core/preparation.h"
#include "core/progress_text.h"
#include "core/settings.h"

// The window's resources live in a static library, whose resource data the
// linker drops unless something names it; Q_INIT_RESOURCE does, and it must
// stand outside any namespace.
static void init_resources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    (void)done;
}

namespace ostrelle {

namespace {

constexpr const char* kBaseMockupsPath = "base_mockups_path";
constexpr const char* kImagesPath = "images_path";
constexpr const char* kMockupsLimit = "mockups_limit_per_image";
constexpr const char* kArDiffLimit = "ar_diff_limit";

constexpr int kPollerIntervalMs = 200;
constexpr int kOuterMargin = 15;

const char* const kHelpTexts[] = {
    "All subfolders will also be checked for base mockup images (\"frame_not_found\" subfolder "
    "will be excluded).\nEach base mockup image must have a corresponding .json file with same "
    "name.\nBase mockup images which do not have a proper .json file should be prepared.\nTo "
    "prepare, manually paint frame(s) interior exactly with this color: #feaec9 (red: 254, green: "
    "174, blue: 201)",
    "All subfolders will also be checked for your images.\nThese images are your art that will be "
    "placed on base mockups.",
    "Indicates the maximum number of output mockups for each image in this \"run\".\nNext time you "
    "click \"create mockups\", the program will create different mockups for each image.\n(As long "
    "as you have enough base mockups.)",
    "Used to determine how much pasted image aspect ratio differs from white frame on base "
    "mockup.\nLow value means that they should have better match (value 1.0 would mean that they "
    "are identical).\nTOO LOW VALUE WILL EXCLUDE LOTS OF BASE MOCKUPS so use this with "
    "caution!\nHigh value means that they can differ more, but some part of pasted image will be "
    "cut off on edges.\nExample: if image has aspect ratio 9:16, and frame on base mockup 3:4, "
    "value should be higher than 1.34\nin order to use this base mockup. Otherwise this base "
    "mockup will be omitted.",
    "Output mockups will be created next to images the program finds in chosen folder (or "
    "subfolders).\nIf an image appears on a specific mockup (i.e. set of 3)\nit will not be "
    "duplicated in another configuration of the same base mockup.",
};

QString qt_text(const std::string& utf8) { return QString::fromStdString(utf8); }

// A path from the folder chooser in the system's own file-name bytes, which
// are what core keeps and compares.
std::string file_system_path(const QString& path) {
#ifdef _WIN32
    return path.toStdString();
#else
    return QFile::encodeName(path).toStdString();
#endif
}

QFont control_font(bool bold) {
    QFont font(style::FONT_FAMILY, style::TEXT_SIZE);
    font.setBold(bold);
    return font;
}

int char_width(const QFont& font) { return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')); }

// The three button kinds differ in colours, inner margin and width in characters.
QPushButton* make_button(QWidget* parent, const char* name, const QString& text,
                         const style::ButtonColors& colors, int padding, int width_chars,
                         int margin_x, int margin_y) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setAccessibleName(text);
    const QFont font = control_font(true);
    button->setFont(font);
    // The text sits where the toolkit puts it, in the middle of the button.
    button->setStyleSheet(
        QString("QPushButton { color: %1; background-color: %2; border: %3px solid %4;"
                " padding: %5px; margin: %6px %7px; }"
                "QPushButton:hover { background-color: %8; }"
                "QPushButton:pressed { background-color: %9; }"
                "QPushButton:disabled { color: #a0a0a0; }")
            .arg(colors.text, colors.background)
            .arg(style::BORDER_WIDTH)
            .arg(style::LABEL_TEXT_COLOR)
            .arg(padding)
            .arg(margin_y)
            .arg(margin_x)
            .arg(colors.hover, colors.pressed));
    // The width in characters is a minimum, and so is the width the text
    // needs: a narrow window cuts the folder paths, never a button's text.
    const int chars =
        width_chars * char_width(font) + 2 * padding + 2 * style::BORDER_WIDTH + 2 * margin_x;
    button->setMinimumWidth(std::max(chars, button->sizeHint().width()));
    return button;
}

QPushButton* make_large_button(QWidget* parent, const char* name, const QString& text) {
    return make_button(parent, name, text, style::BUTTON_COLORS, 15, style::BUTTON_WIDTH,
                       kOuterMargin, kOuterMargin);
}

QPushButton* make_stepper_button(QWidget* parent, const char* name, const QString& text,
                                 int margin_y) {
    return make_button(parent, name, text, style::BUTTON_COLORS, 5, style::BUTTON_WIDTH / 2,
                       kOuterMargin, margin_y);
}

QLabel* make_text_label(QWidget* parent, const char* name, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setFont(control_font(false));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setStyleSheet(QString("QLabel { color: %1; background-color: %2; margin: %3px; }")
                             .arg(style::LABEL_TEXT_COLOR, style::LABEL_BG_COLOR)
                             .arg(kOuterMargin));
    return label;
}

QLabel* make_question_label(QWidget* parent, const char* name) {
    auto* label = new QLabel("?", parent);
    label->setObjectName(name);
    label->setAccessibleName("Help");
    const QFont font = control_font(true);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(
        QString("QLabel { color: %1; background-color: %2; border: 1px solid %1; margin: %3px; }")
            .arg(style::LABEL_TEXT_COLOR, style::LABEL_BG_COLOR)
            .arg(kOuterMargin));
    // Four characters wide and two lines high, inside the border.
    label->setFixedSize(4 * char_width(font) + 2 + 2 * kOuterMargin,
                        2 * QFontMetrics(font).lineSpacing() + 2 + 2 * kOuterMargin);
    return label;
}

QString one_decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return QString::fromLatin1(buffer);
}

}  // namespace

QString resource_path(const QString& name) {
    init_resources();
    return ":/" + name;
}

MainWindow::MainWindow(Json config, Dialogs& dialogs, BatchRunner& runner, ConfigSaver save_config)
    : QWidget(nullptr),
      config_(std::move(config)),
      dialogs_(dialogs),
      runner_(runner),
      save_config_(save_config ? std::move(save_config)
                               : ConfigSaver([](const Json& c) { save_config_json(c); })) {
    // The status poller runs for the life of the window.
    poller_ = new QTimer(this);
    poller_->setInterval(kPollerIntervalMs);
    connect(poller_, &QTimer::timeout, this, &MainWindow::process_checker);
    poller_->start();

    setWindowTitle("Ostrelle");
#ifdef _WIN32
    QApplication::setWindowIcon(QIcon(resource_path("data/program.ico")));
#endif
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, QColor(style::WINDOW_COLOR));
    setPalette(background);

    build_controls();
}

MainWindow::~MainWindow() {
    // A run still going must not call back into a window that is gone.
    if (executor_) executor_->detach();
}

void MainWindow::build_controls() {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    const Qt::Alignment west = Qt::AlignLeft | Qt::AlignVCenter;
    const Qt::Alignment east = Qt::AlignRight | Qt::AlignVCenter;
    int help = 0;
    auto add_question = [&](const char* name, int row) {
        QLabel* label = make_question_label(this, name);
        grid->addWidget(label, row, 2, west);
        auto* tip = new ToolTip(this);
        tip->bind(label, QString::fromUtf8(kHelpTexts[help++]));
    };

    select_mockups_btn_ =
        make_large_button(this, "select_mockups_btn", "Select base mockups folder");
    connect(select_mockups_btn_, &QPushButton::clicked, this,
            &MainWindow::select_base_mockups_folder);
    grid->addWidget(select_mockups_btn_, 0, 0, west);
    select_mockups_label_ = make_text_label(this, "select_mockups_label",
                                            qt_text(config_text(config_, kBaseMockupsPath)));
    grid->addWidget(select_mockups_label_, 0, 1, west);
    add_question("mockups_tooltip_label", 0);
    auto* tutorial_btn =
        make_large_button(this, "mockups_preparation_btn", "Use your base mockups tutorial");
    connect(tutorial_btn, &QPushButton::clicked, this, &MainWindow::open_tutorial);
    grid->addWidget(tutorial_btn, 0, 3, west);

    select_images_btn_ = make_large_button(this, "select_images_btn", "Select images folder");
    connect(select_images_btn_, &QPushButton::clicked, this, &MainWindow::select_images_folder);
    grid->addWidget(select_images_btn_, 1, 0, west);
    select_images_label_ =
        make_text_label(this, "select_images_label", qt_text(config_text(config_, kImagesPath)));
    grid->addWidget(select_images_label_, 1, 1, west);
    // The folder paths give way in a narrow window, so that no button is cut.
    for (QLabel* label : {select_mockups_label_, select_images_label_}) {
        label->setMinimumWidth(style::BUTTON_WIDTH * char_width(label->font()));
    }
    refresh_folder_labels();
    add_question("images_tooltip_label", 1);
    auto* check_btn = make_large_button(this, "check_mockups_btn", "Check base mockups");
    connect(check_btn, &QPushButton::clicked, this, &MainWindow::check_base_mockups);
    grid->addWidget(check_btn, 1, 3, west);

    // A stepper row: the down arrow at the west edge of column 0, the up arrow
    // at its east edge, the value label beside them.
    auto add_stepper_row = [&](int row, const char* prefix, void (MainWindow::*up)(),
                               void (MainWindow::*down)()) {
        const QString name(prefix);
        auto* up_btn =
            make_stepper_button(this, qPrintable(name + "_btn_up"), QString(QChar(0x25B2)), 5);
        connect(up_btn, &QPushButton::clicked, this, up);
        grid->addWidget(up_btn, row, 0, east);
        auto* down_btn = make_stepper_button(this, qPrintable(name + "_btn_down"),
                                             QString(QChar(0x25BC)), kOuterMargin);
        connect(down_btn, &QPushButton::clicked, this, down);
        grid->addWidget(down_btn, row, 0, west);
        QLabel* label = make_text_label(this, qPrintable(name + "_label"), {});
        grid->addWidget(label, row, 1, west);
        add_question(qPrintable(name + "_tooltip_label"), row);
        return label;
    };
    mockups_limit_label_ = add_stepper_row(2, "mockups_limit", &MainWindow::set_mockups_limit_up,
                                           &MainWindow::set_mockups_limit_down);
    ar_limit_label_ = add_stepper_row(3, "ar_limit", &MainWindow::set_ar_limit_up,
                                      &MainWindow::set_ar_limit_down);
    refresh_limit_labels();

    run_btn_ = make_button(this, "run_btn", "Create mockups", style::CREATE_MOCKUPS_COLORS, 15,
                           style::BUTTON_WIDTH, kOuterMargin, kOuterMargin);
    connect(run_btn_, &QPushButton::clicked, this, &MainWindow::create_mockups);
    grid->addWidget(run_btn_, 4, 0, west);
    run_label_ = make_text_label(this, "run_label", {});
    grid->addWidget(run_label_, 4, 1, west);
    add_question("run_tooltip_label", 4);
    show_mockups_btn_ = make_large_button(this, "show_mockups_btn", "Show mockups");
    show_mockups_btn_->setEnabled(false);
    connect(show_mockups_btn_, &QPushButton::clicked, this, &MainWindow::show_mockups);
    grid->addWidget(show_mockups_btn_, 4, 3, west);

    // Under the Create button and the status line: stopping and following a run.
    stop_btn_ = make_stepper_button(this, "stop_btn", "Stop", kOuterMargin);
    stop_btn_->setEnabled(false);
    connect(stop_btn_, &QPushButton::clicked, this, &MainWindow::stop_run);
    grid->addWidget(stop_btn_, 5, 0, west);
    run_progress_ = new QProgressBar(this);
    run_progress_->setObjectName("run_progress");
    run_progress_->setAccessibleName("Run progress");
    run_progress_->setTextVisible(true);
    run_progress_->setMinimumWidth(style::BUTTON_WIDTH * char_width(control_font(false)));
    run_progress_->setFont(control_font(false));
    run_progress_->hide();
    grid->addWidget(run_progress_, 5, 1, west);

    // Extra room from a larger window stays empty, right and below.
    grid->setRowStretch(6, 1);
    grid->setColumnStretch(4, 1);
}

void MainWindow::refresh_folder_labels() {
    select_mockups_label_->setText(qt_text(config_text(config_, kBaseMockupsPath)) +
                                   QString("\n%1 base mockups found").arg(base_mockups_.size()));
    select_images_label_->setText(qt_text(config_text(config_, kImagesPath)) +
                                  QString("\n%1 images found").arg(images_.size()));
    // A long path may be cut by a narrow window; the whole of it is a hover away.
    select_mockups_label_->setToolTip(qt_text(config_text(config_, kBaseMockupsPath)));
    select_images_label_->setToolTip(qt_text(config_text(config_, kImagesPath)));
}

void MainWindow::refresh_limit_labels() {
    mockups_limit_label_->setText(
        QString("Mockups limit per image: %1").arg(config_.at(kMockupsLimit).get<long long>()));
    ar_limit_label_->setText("Allowed aspect ratio difference: " +
                             one_decimal(config_real(config_, kArDiffLimit)));
}

void MainWindow::warn_overlapping_folders() {
    dialogs_.warning(this, "Choose another folder",
                     "The base mockups folder and the images folder must be apart: neither may "
                     "be, contain or lie inside the other.\nPlease choose another folder.");
}

bool MainWindow::folders_apart() const {
    return !folders_overlap(config_text(config_, kBaseMockupsPath),
                            config_text(config_, kImagesPath));
}

void MainWindow::scan_initial_folders() {
    // Artworks taken for new base mockups would be rewritten and quarantined.
    if (!folders_apart()) warn_overlapping_folders();
    count_mockups_or_images(config_text(config_, kBaseMockupsPath), base_mockups_, true);
    count_mockups_or_images(config_text(config_, kImagesPath), images_);
}

bool MainWindow::choose_library_folder(const char* key, const char* other_key) {
    const QString chosen = dialogs_.choose_folder(this);
    if (chosen.isEmpty()) return false;
    const std::string folder = file_system_path(chosen);
    if (folders_overlap(folder, config_text(config_, other_key))) {
        warn_overlapping_folders();
        return false;
    }
    config_[key] = folder;
    return true;
}

void MainWindow::select_base_mockups_folder() {
    if (!choose_library_folder(kBaseMockupsPath, kImagesPath)) return;
    asked_for_json_creation_ = false;
    count_mockups_or_images(config_text(config_, kBaseMockupsPath), base_mockups_, true);
}

void MainWindow::select_images_folder() {
    if (!choose_library_folder(kImagesPath, kBaseMockupsPath)) return;
    count_mockups_or_images(config_text(config_, kImagesPath), images_);
}

void MainWindow::set_mockups_limit_up() {
    const long long value = config_.at(kMockupsLimit).get<long long>();
    config_[kMockupsLimit] = std::min<long long>(100, value + 1);
    refresh_limit_labels();
}

void MainWindow::set_mockups_limit_down() {
    const long long value = config_.at(kMockupsLimit).get<long long>();
    config_[kMockupsLimit] = std::max<long long>(1, value - 1);
    refresh_limit_labels();
}

void MainWindow::set_ar_limit_up() {
    config_[kArDiffLimit] = std::min(2.0, config_real(config_, kArDiffLimit) + 0.1);
    refresh_limit_labels();
}

void MainWindow::set_ar_limit_down() {
    config_[kArDiffLimit] = std::max(1.2, config_real(config_, kArDiffLimit) - 0.1);
    refresh_limit_labels();
}

void MainWindow::open_tutorial() {
    dialogs_.open_url(
        QUrl(QStringLiteral("https://" OSTRELLE_TUTORIAL_HOST "/rdr/mockups_tutorial")));
}

void MainWindow::deactivate_buttons() {
    select_mockups_btn_->setEnabled(false);
    select_images_btn_->setEnabled(false);
    run_btn_->setEnabled(false);
}

void MainWindow::activate_buttons() {
    select_mockups_btn_->setEnabled(true);
    select_images_btn_->setEnabled(true);
    // A preparation that ends during a run must not open the door to a second run.
    run_btn_->setEnabled(!run_in_progress_);
}

void MainWindow::count_mockups_or_images(const std::string& folder,
                                         std::vector<std::string>& chosen, bool mockups) {
    ScanResult scan = scan_folder(folder, mockups);
    chosen = std::move(scan.chosen);
    if (mockups && !folders_apart()) {
        // Nothing is prepared or moved while the folders overlap.
        refresh_folder_labels();
        return;
    }

    if (!scan.no_json_mockups.empty() && !asked_for_json_creation_) {
        asked_for_json_creation_ = true;
        if (dialogs_.question(
                this, "New base mockups found",
                QString("%1 pictures were found without .json files in selected base mockups "
                        "folder.\nDo you want to create .json files for them?\nThe program will "
                        "find frame(s) contours coordinates automatically if they are painted with "
                        "below color.\nPlease make sure frame(s) interior is painted exactly with "
                        "this color: #feaec9 (red: 254, green: 174, blue: 201).\n")
                    .arg(scan.no_json_mockups.size()))) {
            show_popup_new_mockups(scan.no_json_mockups);
            return;  // the fresh scan after preparation did the rest
        }
    }
    if (!scan.no_frame_mockups.empty()) show_popup_no_frames(scan.no_frame_mockups);
    refresh_folder_labels();
}

void MainWindow::show_popup_new_mockups(const std::vector<std::string>& no_json_mockups) {
    print_line("answered yes");
    // Preparation rewrites photographs: one program at a time in the folder.
    const std::string folder = config_text(config_, kBaseMockupsPath);
    const std::unique_ptr<FolderLock> lock = FolderLock::try_take(folder);
    if (!lock) {
        dialogs_.warning(this, "Folder in use", qt_text(folder_locked_message(folder)));
        refresh_folder_labels();
        return;
    }
    deactivate_buttons();
    preparing_ = true;

    progress_ = new QProgressDialog(this);
    progress_->setWindowTitle("Ostrelle");
    progress_->setCancelButton(nullptr);
    progress_->setWindowModality(Qt::WindowModal);
    progress_->setMinimumDuration(0);
    progress_->setRange(0, static_cast<int>(no_json_mockups.size()));
    prepare_new_mockups(no_json_mockups, config_, [this](std::size_t done, std::size_t total) {
        show_preparation_progress("Prepared", done, total);
    });
    delete progress_;
    progress_ = nullptr;
    preparing_ = false;

    dialogs_.information(this, "Finished", "Finished creating json files for new base mockups.");
    activate_buttons();
    count_mockups_or_images(config_text(config_, kBaseMockupsPath), base_mockups_, true);
}

void MainWindow::show_preparation_progress(const QString& pass, std::size_t done,
                                           std::size_t total) {
    if (!progress_) return;
    progress_->setLabelText(
        QString("Preparing base mockups\n%1: %2 of %3").arg(pass).arg(done).arg(total));
    progress_->setValue(static_cast<int>(done));
    // Keep the window painted while the UI thread works.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void MainWindow::show_popup_no_frames(const std::vector<std::string>& no_frame_mockups) {
    dialogs_.warning(
        this, "Base mockups without frames found",
        QString("%1 base mockups in chosen folder has no frame coordinates.\nMoving wrong base "
                "mockups to \"frame_not_found\" subfolder and deleting unnecessary .json "
                "file.\nPlease make sure frame(s) interior is painted exactly with this color: "
                "#feaec9 (red: 254, green: 174, blue: 201).\nAfter that, manually move them back "
                "to main folder. Files in \"frame_not_found\" subfolder will be ignored.")
            .arg(no_frame_mockups.size()));
    quarantine_mockups(no_frame_mockups);
}

std::vector<Group> MainWindow::divide_images_by_folder() const {
    std::vector<Group> groups = ostrelle::divide_images_by_folder(images_);
    print_line(format_groups(groups));
    return groups;
}

void MainWindow::create_mockups() {
    if (run_in_progress_) return;
    if (!folders_apart()) {
        warn_overlapping_folders();
        return;
    }
    count_mockups_or_images(config_text(config_, kBaseMockupsPath), base_mockups_, true);
    count_mockups_or_images(config_text(config_, kImagesPath), images_);

    if (base_mockups_.empty() || images_.empty()) {
        const char* text = base_mockups_.empty() && images_.empty()
                               ? "No images and base mockups found in selected folders!"
                           : base_mockups_.empty() ? "No base mockups found in selected folder!"
                                                   : "No images found in selected folder!";
        dialogs_.warning(this, "Choose another folder", text);
        return;
    }

    RunInput input;
    input.groups = divide_images_by_folder();
    // Another program working in one of the folders: nothing is started. The
    // run takes the folders for itself; this only looks first.
    for (const Group& group : input.groups) {
        const std::string folder = folder_part(group.front());
        if (!FolderLock::try_take(folder)) {
            dialogs_.warning(this, "Folder in use", qt_text(folder_locked_message(folder)));
            return;
        }
    }
    input.mockups_paths = base_mockups_;
    input.mockups_limit_per_image = config_int(config_, kMockupsLimit);
    input.ar_diff_limit = config_real(config_, kArDiffLimit);

    run_in_progress_ = true;
    run_btn_->setEnabled(false);
    stop_btn_->setEnabled(true);
    compose_clock_.invalidate();
    run_progress_->setRange(0, 0);
    run_progress_->setFormat("Planning mockups");
    run_progress_->show();
    // The last job calls back on its worker thread; the window is updated on its own.
    executor_ = runner_.start(std::move(input), [this](const RunTotals& totals) {
        QMetaObject::invokeMethod(
            this, [this, totals] { finish_run(totals); }, Qt::QueuedConnection);
    });
}

void MainWindow::finish_run(const RunTotals& totals) {
    run_in_progress_ = false;
    run_btn_->setEnabled(true);
    stop_btn_->setEnabled(false);
    if (executor_) show_run_progress();
    last_totals_ = totals;
    show_mockups_btn_->setEnabled(!last_totals_.written.empty());
    dialogs_.information(this, "Finished",
                         QString("All images have been processed.\nMockups created: %1\nImages "
                                 "pasted (total sum on all created mockups): %2\n")
                             .arg(totals.mockups_created)
                             .arg(totals.images_pasted));
    if (!totals.failures.empty()) {
        QString text = "These folders could not be processed:\n";
        for (const JobOutcome& failure : totals.failures) {
            text += qt_text(failure.folder) + ": " + qt_text(failure.error) + "\n";
        }
        dialogs_.warning(this, "Some folders failed", text);
    }
    if (totals.not_written() > 0) {
        QString text = QString("%1 mockups could not be written:\n").arg(totals.not_written());
        for (const WriteFailures& failure : totals.write_failures) {
            text += qt_text(failure.folder) + ": " + QString::number(failure.count) + " (" +
                    qt_text(failure.reason) + ")\n";
        }
        text += "The next run will try them again.";
        dialogs_.warning(this, "Some mockups were not written", text);
    }
}

void MainWindow::process_checker() {
    if (!executor_) return;
    const int pending = executor_->pending();
    run_label_->setText(
        pending > 0 ? QString("Please wait, processing...\nPending subfolders: %1").arg(pending)
                    : QString());
    show_run_progress();
}

void MainWindow::show_run_progress() {
    const RunProgress& progress = executor_->progress();
    if (!progress.planned) {
        run_progress_->setRange(0, 0);  // busy until the plan tells how many
        run_progress_->setFormat("Planning mockups");
        return;
    }
    if (!compose_clock_.isValid()) compose_clock_.start();
    const long long total = progress.mockups_planned;
    const long long done = std::min(progress.mockups_finished.load(), total);
    run_progress_->setRange(0, static_cast<int>(std::max<long long>(total, 1)));
    run_progress_->setValue(static_cast<int>(total > 0 ? done : 1));
    const double elapsed = static_cast<double>(compose_clock_.elapsed()) / 1000.0;
    run_progress_->setFormat(QString::fromStdString(mockups_progress_text(done, total, elapsed)));
}

void MainWindow::check_base_mockups() {
    auto* frames =
        new FramesWindow(base_mockups_, config_text(config_, kBaseMockupsPath), dialogs_, this);
    frames->setAttribute(Qt::WA_DeleteOnClose);
    frames->show();
}

void MainWindow::show_mockups() {
    auto* results = new ResultsWindow(last_totals_, dialogs_, this);
    results->setAttribute(Qt::WA_DeleteOnClose);
    results->show();
}

void MainWindow::stop_run() {
    if (!run_in_progress_ || !executor_) return;
    // Compositions in flight finish and are recorded; no new one starts.
    executor_->stop();
    stop_btn_->setEnabled(false);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Preparation rewrites the user's photographs one by one; it keeps the
    // window until it has finished.
    if (preparing_) {
        event->ignore();
        return;
    }
    on_closing();
    event->accept();
}

void MainWindow::on_closing() {
    if (closed_) return;
    closed_ = true;
    try {
        save_config_(config_);
    } catch (const std::exception& error) {
        print_line(std::string("Settings could not be saved: ") + error.what());
        dialogs_.warning(this, "Settings not saved",
                         QString("The settings could not be saved:\n%1").arg(error.what()));
    }
    // The jobs already submitted still run to their end; the program waits for them.
    if (executor_) {
        executor_->detach();
        executor_.reset();
    }
    poller_->stop();
}

}  // namespace ostrelle
