#include "app/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "app/elided_label.h"
#include "app/frames_window.h"
#include "app/keys.h"
#include "app/output_dialog.h"
#include "app/results_window.h"
#include "app/screen_fit.h"
#include "app/style.h"
#include "app/tool_tip.h"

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
    "How the mockups are written: their size, file type, quality, largest file size and file "
    "names.\nClick \"Change\u2026\" to choose them; each choice there has its own help.\n"
    "\"Room light\" lays the room's light, softness and grain on each artwork, with a soft "
    "shadow\nalong the frame, so that it looks hung in the room rather than pasted.",
    "Output mockups will be created next to images the program finds in chosen folder (or "
    "subfolders).\nIf an image appears on a specific mockup (i.e. set of 3)\nit will not be "
    "duplicated in another configuration of the same base mockup.",
};

QString qt_text(const std::string& utf8) { return QString::fromStdString(utf8); }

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
                "QPushButton:disabled { color: #a0a0a0; }"
                // The keyboard's button shows a thicker border in the text's
                // colour; the padding gives way so that nothing moves.
                "QPushButton:focus { border: %10px solid %11; padding: %12px; }")
            .arg(colors.text, colors.background)
            .arg(style::BORDER_WIDTH)
            .arg(style::LABEL_TEXT_COLOR)
            .arg(padding)
            .arg(margin_y)
            .arg(margin_x)
            .arg(colors.hover, colors.pressed)
            .arg(style::BORDER_WIDTH + 1)
            .arg(colors.text)
            .arg(padding - 1));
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

// The look of every text label of the window.
template <typename Label>
Label* styled_text_label(Label* label, const char* name) {
    label->setObjectName(name);
    label->setFont(control_font(false));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setStyleSheet(QString("QLabel { color: %1; background-color: %2; margin: %3px; }")
                             .arg(style::LABEL_TEXT_COLOR, style::LABEL_BG_COLOR)
                             .arg(kOuterMargin));
    return label;
}

QLabel* make_text_label(QWidget* parent, const char* name, const QString& text) {
    return styled_text_label(new QLabel(text, parent), name);
}

// A label that gives way to a narrow window: a path is cut in its middle,
// other texts at their end; neither asks for more than a button's width.
ElidedLabel* make_elided_label(QWidget* parent, const char* name, Qt::TextElideMode mode) {
    return styled_text_label(new ElidedLabel(mode, style::BUTTON_WIDTH, parent), name);
}

QLabel* make_question_label(QWidget* parent, const char* name, const QString& topic,
                            const QString& help) {
    auto* label = new QLabel("?", parent);
    label->setObjectName(name);
    label->setAccessibleName("Help: " + topic);
    label->setAccessibleDescription(help);
    // Tab reaches it, and Enter or Space opens its help.
    label->setFocusPolicy(Qt::TabFocus);
    const QFont font = control_font(true);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(
        QString("QLabel { color: %1; background-color: %2; border: 1px solid %1; margin: %3px; }"
                "QLabel:focus { border-color: %4; background-color: %5; }")
            .arg(style::LABEL_TEXT_COLOR, style::LABEL_BG_COLOR)
            .arg(kOuterMargin)
            .arg(style::BUTTON_TEXT_COLOR, style::BUTTON_COLORS.pressed));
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

MainWindow::MainWindow(Settings settings, Dialogs& dialogs, BatchRunner& runner,
                       ConfigSaver save_config)
    : QWidget(nullptr), dialogs_(dialogs) {
    setWindowTitle("Ostrelle");
#ifdef _WIN32
    QApplication::setWindowIcon(QIcon(resource_path("data/program.ico")));
#endif
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, QColor(style::WINDOW_COLOR));
    setPalette(background);

    controller_ = std::make_unique<LibraryController>(std::move(settings), *this, dialogs, runner,
                                                      std::move(save_config));
    build_controls();
    controller_->show_all();
    bound_to_screen();
}

MainWindow::~MainWindow() = default;

void MainWindow::build_controls() {
    // On a screen smaller than the controls (twice the scale on a 1366 x 768
    // panel) the window scrolls rather than stand past the screen's edges.
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("main_scroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll_);
    content_ = new QWidget;
    content_->setObjectName("main_content");
    content_->setAutoFillBackground(true);
    auto* grid = new QGridLayout(content_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    const Qt::Alignment west = Qt::AlignLeft | Qt::AlignVCenter;
    const Qt::Alignment east = Qt::AlignRight | Qt::AlignVCenter;
    int help = 0;
    auto add_question = [&](const char* name, int row, const QString& topic) {
        const QString text = QString::fromUtf8(kHelpTexts[help++]);
        QLabel* label = make_question_label(this, name, topic, text);
        grid->addWidget(label, row, 2, west);
        auto* tip = new ToolTip(this);
        tip->bind(label, text);
    };

    select_mockups_btn_ =
        make_large_button(this, "select_mockups_btn", "Select base mockups folder");
    LibraryController* c = controller_.get();
    connect(select_mockups_btn_, &QPushButton::clicked, c,
            &LibraryController::select_base_mockups_folder);
    grid->addWidget(select_mockups_btn_, 0, 0, west);
    select_mockups_label_ = make_elided_label(this, "select_mockups_label", Qt::ElideMiddle);
    grid->addWidget(select_mockups_label_, 0, 1, west);
    add_question("mockups_tooltip_label", 0, "base mockups folder");
    auto* tutorial_btn =
        make_large_button(this, "mockups_preparation_btn", "Use your base mockups tutorial");
    connect(tutorial_btn, &QPushButton::clicked, c, &LibraryController::open_tutorial);
    grid->addWidget(tutorial_btn, 0, 3, west);

    select_images_btn_ = make_large_button(this, "select_images_btn", "Select images folder");
    connect(select_images_btn_, &QPushButton::clicked, c, &LibraryController::select_images_folder);
    grid->addWidget(select_images_btn_, 1, 0, west);
    select_images_label_ = make_elided_label(this, "select_images_label", Qt::ElideMiddle);
    grid->addWidget(select_images_label_, 1, 1, west);
    add_question("images_tooltip_label", 1, "images folder");
    auto* check_btn = make_large_button(this, "check_mockups_btn", "Check base mockups");
    connect(check_btn, &QPushButton::clicked, this, &MainWindow::check_base_mockups);
    grid->addWidget(check_btn, 1, 3, west);

    // A stepper row: the down arrow at the west edge of column 0, the up arrow
    // at its east edge, the value label beside them.
    auto add_stepper_row = [&](int row, const char* prefix, const QString& topic,
                               void (LibraryController::*up)(), void (LibraryController::*down)()) {
        const QString name(prefix);
        auto* up_btn =
            make_stepper_button(this, qPrintable(name + "_btn_up"), QString(QChar(0x25B2)), 5);
        repeat_when_held(up_btn);
        connect(up_btn, &QPushButton::clicked, c, up);
        grid->addWidget(up_btn, row, 0, east);
        auto* down_btn = make_stepper_button(this, qPrintable(name + "_btn_down"),
                                             QString(QChar(0x25BC)), kOuterMargin);
        repeat_when_held(down_btn);
        connect(down_btn, &QPushButton::clicked, c, down);
        grid->addWidget(down_btn, row, 0, west);
        QLabel* label = make_text_label(this, qPrintable(name + "_label"), {});
        grid->addWidget(label, row, 1, west);
        add_question(qPrintable(name + "_tooltip_label"), row, topic);
        return label;
    };
    mockups_limit_label_ = add_stepper_row(2, "mockups_limit", "mockups limit per image",
                                           &LibraryController::set_mockups_limit_up,
                                           &LibraryController::set_mockups_limit_down);
    ar_limit_label_ =
        add_stepper_row(3, "ar_limit", "allowed aspect ratio difference",
                        &LibraryController::set_ar_limit_up, &LibraryController::set_ar_limit_down);

    // How the mockups are written, changed in a dialog of its own.
    auto* output_btn = make_button(this, "output_btn", QString("Change") + QChar(0x2026),
                                   style::BUTTON_COLORS, 5, style::BUTTON_WIDTH, kOuterMargin, 5);
    output_btn->setAccessibleName("Change output");
    // As wide as the buttons above and below it, though lower.
    output_btn->setMinimumWidth(
        std::max(output_btn->minimumWidth(), select_images_btn_->minimumWidth()));
    connect(output_btn, &QPushButton::clicked, c, &LibraryController::change_output);
    grid->addWidget(output_btn, 4, 0, west);
    output_label_ = make_elided_label(this, "output_label", Qt::ElideRight);
    grid->addWidget(output_label_, 4, 1, west);
    add_question("output_tooltip_label", 4, "output");
    room_light_box_ = new QCheckBox("Room light", this);
    room_light_box_->setObjectName("room_light_box");
    room_light_box_->setFont(QFont(style::FONT_FAMILY, style::TEXT_SIZE));
    room_light_box_->setToolTip(
        "Lights each artwork like the wall around its frame, with the photograph's softness\n"
        "and grain and a soft shadow along the frame.");
    connect(room_light_box_, &QCheckBox::toggled, c, &LibraryController::set_room_light);
    grid->addWidget(room_light_box_, 4, 3, west);

    run_btn_ = make_button(this, "run_btn", "Create mockups", style::CREATE_MOCKUPS_COLORS, 15,
                           style::BUTTON_WIDTH, kOuterMargin, kOuterMargin);
    connect(run_btn_, &QPushButton::clicked, c, &LibraryController::create_mockups);
    grid->addWidget(run_btn_, 5, 0, west);
    run_label_ = make_elided_label(this, "run_label", Qt::ElideRight);
    grid->addWidget(run_label_, 5, 1, west);
    add_question("run_tooltip_label", 5, "create mockups");
    show_mockups_btn_ = make_large_button(this, "show_mockups_btn", "Show mockups");
    connect(show_mockups_btn_, &QPushButton::clicked, this, &MainWindow::show_mockups);
    grid->addWidget(show_mockups_btn_, 5, 3, west);

    // Under the Create button and the status line: stopping and following a run.
    stop_btn_ = make_stepper_button(this, "stop_btn", "Stop", kOuterMargin);
    connect(stop_btn_, &QPushButton::clicked, c, &LibraryController::stop_run);
    grid->addWidget(stop_btn_, 6, 0, west);
    run_progress_ = new ElidedProgressBar(this);
    run_progress_->setObjectName("run_progress");
    run_progress_->setAccessibleName("Run progress");
    run_progress_->setTextVisible(true);
    run_progress_->setFont(control_font(false));
    // Wide enough for a long run's text on one line; the row has room for it
    // under the status line and the help marks.
    run_progress_->setMinimumWidth(
        QFontMetrics(run_progress_->font())
            .horizontalAdvance("Mockups: 00000 of 00000, about 00 h 00 min left") +
        4 * kOuterMargin);
    run_progress_->hide();
    grid->addWidget(run_progress_, 6, 1, 1, 3, west);

    // Under Stop: the mockups made so far, made again with the output of now.
    make_again_btn_ = make_large_button(this, "make_again_btn", "Make again");
    make_again_btn_->setToolTip(
        "Makes every existing mockup again with the output settings of now: the same rooms\n"
        "and artworks, in the new size, format and names. Each old file is replaced once its\n"
        "new one is written.");
    connect(make_again_btn_, &QPushButton::clicked, c, &LibraryController::make_again);
    grid->addWidget(make_again_btn_, 7, 0, west);
    connect(c, &LibraryController::run_ended_for_close, this, &QWidget::close);

    // Extra room from a larger window stays empty, right and below.
    grid->setRowStretch(8, 1);
    grid->setColumnStretch(4, 1);
    scroll_->setWidget(content_);
    enter_presses_buttons(this);
}

QSize MainWindow::sizeHint() const { return content_->sizeHint(); }

void MainWindow::bound_to_screen() {
    const QScreen* screen = this->screen();
    if (!screen) return;
    // The window needs the controls' least size, or the free screen less
    // the window system's frame where that is smaller.
    const QSize frame = frameGeometry().size() - geometry().size();
    scroll_->setMinimumSize(
        content_->minimumSizeHint().boundedTo(screen->availableGeometry().size() - frame));
}

void MainWindow::show_folders(const std::string& base_folder, std::size_t base_mockups,
                              const std::string& images_folder, std::size_t images) {
    select_mockups_label_->setText(qt_text(base_folder) +
                                   QString("\n%1 base mockups found").arg(base_mockups));
    select_images_label_->setText(qt_text(images_folder) +
                                  QString("\n%1 images found").arg(images));
}

void MainWindow::show_limits(long long mockups_limit, double ar_diff_limit) {
    mockups_limit_label_->setText(QString("Mockups limit per image: %1").arg(mockups_limit));
    ar_limit_label_->setText("Allowed aspect ratio difference: " + one_decimal(ar_diff_limit));
}

void MainWindow::show_output(const OutputChoice& output) {
    output_label_->setText(output_text(output.encoding, output.name));
}

void MainWindow::show_room_light(bool on) {
    const QSignalBlocker quiet(room_light_box_);
    room_light_box_->setChecked(on);
}

void MainWindow::enable_commands(const CommandState& state) {
    select_mockups_btn_->setEnabled(state.choose_folders);
    select_images_btn_->setEnabled(state.choose_folders);
    run_btn_->setEnabled(state.create_mockups);
    stop_btn_->setEnabled(state.stop);
    show_mockups_btn_->setEnabled(state.show_mockups);
    make_again_btn_->setEnabled(state.make_again);
}

void MainWindow::show_status(const QString& text) { run_label_->setText(text); }

void MainWindow::show_run_progress(int value, int maximum, const QString& text) {
    run_progress_->setRange(0, maximum);
    run_progress_->setValue(value);
    run_progress_->setFormat(text);
    run_progress_->show();
}

void MainWindow::preparation_started(std::size_t total) {
    progress_ = new QProgressDialog(this);
    progress_->setWindowTitle("Ostrelle");
    progress_->setCancelButton(nullptr);
    progress_->setWindowModality(Qt::WindowModal);
    progress_->setMinimumDuration(0);
    progress_->setRange(0, static_cast<int>(total));
}

void MainWindow::preparation_progress(std::size_t done, std::size_t total) {
    if (!progress_) return;
    progress_->setLabelText(
        QString("Preparing base mockups\nPrepared: %1 of %2").arg(done).arg(total));
    progress_->setValue(static_cast<int>(done));
}

void MainWindow::preparation_ended() {
    delete progress_;
    progress_ = nullptr;
}

void MainWindow::check_base_mockups() {
    auto* frames = new FramesWindow(controller_->base_mockups(), controller_->base_mockups_folder(),
                                    dialogs_, this, controller_.get());
    frames->setAttribute(Qt::WA_DeleteOnClose);
    frames->show();
    fit_on_screen(frames);
}

void MainWindow::show_mockups() {
    auto* results =
        new ResultsWindow(controller_->all_mockups(), controller_->last_totals(), dialogs_, this);
    results->setAttribute(Qt::WA_DeleteOnClose);
    connect(results, &ResultsWindow::mockup_rejected, controller_.get(),
            &LibraryController::mockup_rejected);
    results->show();
    fit_on_screen(results);
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    // A size from a larger screen, or one the window system kept, is brought
    // onto this one; again once the window system has added its frame.
    bound_to_screen();
    fit_on_screen(this);
    QTimer::singleShot(0, this, [this] {
        bound_to_screen();
        fit_on_screen(this);
    });
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Preparation rewrites the user's photographs one by one on a thread of
    // the pool; the window waits for it, so nothing it reports to is gone.
    if (!controller_->can_close()) {
        event->ignore();
        return;
    }
    // A run goes on without the window only when the user knows it: it is
    // stopped or waited for, with the window open until it ends.
    if (controller_->run_in_progress()) {
        event->ignore();
        if (closing_after_run_) return;
        long long done = 0;
        long long planned = 0;
        if (const auto run = controller_->executor(); run && run->progress().planned) {
            done = run->progress().mockups_finished.load();
            planned = run->progress().mockups_planned.load();
        }
        const int choice = dialogs_.choose(
            this, "Mockups are being made", box_text::close_during_run(done, planned),
            {"Stop after these mockups", "Keep the window until the run ends", "Cancel"});
        if (choice != 0 && choice != 1) return;
        // The run may have ended while the question was open.
        if (controller_->run_in_progress()) {
            closing_after_run_ = true;
            controller_->close_when_run_ends(choice == 0);
            return;
        }
    }
    controller_->close();
    event->accept();
}

}  // namespace ostrelle
