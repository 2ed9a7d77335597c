/*
 * Builds the dialog that edits how mockups are written, and the one-line summary of such a choice.
 * The constructor fills the controls from an OutputChoice and connects them only after their first
 * values are set, so it brings the enabled states and the name example into line itself. From then
 * on the controls hold the choices: choice() and encoding() read them afresh, and nothing is saved
 * here. The largest file is kept as a number and a unit, where shown_unit_ says how the number is
 * to be read, and the two initial_ fields let a limit the box has to round pass through unchanged.
 */
#include "app/output_dialog.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cmath>

#include "app/elided_label.h"
#include "app/screen_fit.h"
#include "app/size_text.h"
#include "app/style.h"
#include "app/tool_tip.h"
#include "core/plan/output_name.h"

namespace ostrelle {

namespace {

// The order of the format box. Each item carries its enum value as data, and the code reads that
// value rather than the row, so the order here can change freely.
constexpr OutputFormat kFormats[] = {OutputFormat::jpeg, OutputFormat::webp, OutputFormat::avif,
                                     OutputFormat::png};

// The largest-file units, as the unit box lists them.
constexpr double kUnitBytes[] = {1e3, 1e6};
// Both a row of the unit box and a place in kUnitBytes: the box's items, these two constants and
// the array must keep one order.
constexpr int kKilobytes = 0;
constexpr int kMegabytes = 1;
// Only what the size box starts with when there is no limit yet, as 2.0 MB. It counts once the
// user picks "At most".
constexpr long long kDefaultLimitBytes = 2'000'000;
// The artwork and room the file names' example is made for.
constexpr const char* kSampleArtwork = "poppies.jpg";
constexpr const char* kSampleRoom = "living_room.jpg";

const char* const kLongEdgeHelp =
    "Full size keeps each mockup as large as its base mockup.\nA number of pixels makes the "
    "longer side of each mockup that long; a mockup is never made larger than its base mockup.";
const char* const kFormatHelp =
    "The file type of the mockups. JPEG opens everywhere;\nWebP and AVIF make smaller files "
    "that look the same; PNG loses nothing but makes large files.";
const char* const kQualityHelp =
    "Higher quality keeps more detail and makes larger files; 85 to 95 suits most uses.\nPNG "
    "always keeps every detail, so it has no quality.";
const char* const kNameHelp =
    "mockup_output numbers the mockups beside each artwork: mockup_output.jpg, "
    "mockup_output_0.jpg, ...\nA pattern with {artwork} and {room} names each mockup after what "
    "it shows (poppies_living_room.jpg)\nand puts it in a folder \"mockups\" beside the artwork.";
const char* const kMaxSizeHelp =
    "A JPEG, WebP or AVIF mockup larger than this is written again at a lower quality,\ndown to "
    "50, until it fits (1 MB is 1000 KB). PNG files keep their size.";

// PNG is lossless, so a quality would mean nothing. The summary line leaves the number out and the
// dialog disables the quality box by this one test.
bool has_quality(OutputFormat format) { return format != OutputFormat::png; }

// The "?" of a choice, as the main window draws its help marks, sized for a dialog.
QLabel* help_mark(QWidget* parent, const char* name, const QString& topic, const QString& text) {
    auto* label = new QLabel("?", parent);
    label->setObjectName(name);
    label->setAccessibleName("Help: " + topic);
    label->setAccessibleDescription(text);
    // Tab reaches the mark, so the keyboard can get to the help without a mouse; the focus style
    // below shows where it stands.
    label->setFocusPolicy(Qt::TabFocus);
    QFont font(style::FONT_FAMILY, style::TEXT_SIZE);
    font.setBold(true);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QString("QLabel { color: %1; background-color: %2; border: 1px solid %1; }"
                                 "QLabel:focus { border-color: %3; background-color: %4; }")
                             .arg(style::LABEL_TEXT_COLOR, style::LABEL_BG_COLOR,
                                  style::BUTTON_TEXT_COLOR, style::BUTTON_COLORS.pressed));
    const QFontMetrics metrics(font);
    // Sized from the font rather than in fixed pixels, so that the mark grows with the text.
    label->setFixedSize(3 * metrics.horizontalAdvance(QLatin1Char('0')) + 2,
                        metrics.lineSpacing() + 8);
    auto* tip = new ToolTip(parent);
    tip->bind(label, text);
    return label;
}

}  // namespace

QString output_format_label(OutputFormat format) {
    switch (format) {
        case OutputFormat::jpeg:
            return "JPEG";
        case OutputFormat::webp:
            return "WebP";
        case OutputFormat::avif:
            return "AVIF";
        case OutputFormat::png:
            return "PNG";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a format is added without a label.
    return {};
}

// A long edge of 0 reads as full size, and a limit of 0 is left out, as is the default name
// pattern. PNG at full size with neither limit nor pattern gives "Output: full size, PNG".
QString output_text(const OutputEncoding& encoding, const std::string& name) {
    QString text = "Output: ";
    text += encoding.long_edge > 0 ? QString("%1 px").arg(encoding.long_edge) : "full size";
    text += ", " + output_format_label(encoding.format);
    if (has_quality(encoding.format)) text += QString(" %1").arg(encoding.quality);
    if (encoding.max_bytes > 0) text += ", at most " + file_size_text(encoding.max_bytes);
    if (name != kDefaultOutputPattern) text += ", named " + QString::fromStdString(name);
    return text;
}

// Each row's controls are created before add_row makes its help mark. Qt's Tab order follows
// creation, so Tab goes from a row's controls to its help; moving a block moves it in the Tab
// order too.
OutputDialog::OutputDialog(const OutputChoice& choice, QWidget* parent) : QDialog(parent) {
    const OutputEncoding& current = choice.encoding;
    setWindowTitle("Output");
    setAccessibleName("Output");
    setModal(true);

    // The grid has no parent until it is added to the outer layout at the end, so the widgets are
    // given the dialog as parent directly.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    int row = 0;
    // Adds a title, its controls and a help mark as one grid row, and moves row on. The buddy is
    // the widget that takes the focus when the title's "&" letter is pressed; titles without one
    // leave that to their radio buttons.
    auto add_row = [&](const QString& title, QLayout* controls, QWidget* buddy, const char* help,
                       const char* help_name, const QString& topic) {
        auto* label = new QLabel(title, this);
        label->setBuddy(buddy);
        grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        grid->addLayout(controls, row, 1);
        grid->addWidget(help_mark(this, help_name, topic, help), row, 2, Qt::AlignVCenter);
        ++row;
    };

    // Long edge: the base mockup's own size, or a number of pixels.
    full_size_ = new QRadioButton("F&ull size", this);
    full_size_->setObjectName("full_size");
    resized_ = new QRadioButton("At &most", this);
    resized_->setObjectName("resized");
    // The four radio buttons of the dialog share one parent, and Qt makes such siblings exclusive.
    // Without a group for each pair, picking a largest file would uncheck the long edge choice.
    auto* edge_group = new QButtonGroup(this);
    edge_group->addButton(full_size_);
    edge_group->addButton(resized_);
    long_edge_ = new QSpinBox(this);
    long_edge_->setObjectName("long_edge");
    long_edge_->setAccessibleName("Long edge in pixels");
    // The range has to come before the value: a spin box starts with 0 to 99 and would cut 2000
    // down to 99.
    long_edge_->setRange(static_cast<int>(kLongEdgeMin), static_cast<int>(kLongEdgeMax));
    long_edge_->setSuffix(" px");
    long_edge_->setValue(current.long_edge > 0 ? current.long_edge : 2000);
    (current.long_edge > 0 ? resized_ : full_size_)->setChecked(true);
    // Set by hand, because with full size checked resized_ never toggles here and the connection
    // below would leave the box enabled.
    long_edge_->setEnabled(current.long_edge > 0);
    connect(resized_, &QRadioButton::toggled, long_edge_, &QSpinBox::setEnabled);
    auto* edge_row = new QHBoxLayout;
    edge_row->addWidget(full_size_);
    edge_row->addSpacing(12);
    edge_row->addWidget(resized_);
    edge_row->addWidget(long_edge_);
    edge_row->addStretch(1);
    add_row("Long edge:", edge_row, full_size_, kLongEdgeHelp, "long_edge_help", "long edge");

    format_ = new QComboBox(this);
    format_->setObjectName("format");
    format_->setAccessibleName("Format");
    for (OutputFormat format : kFormats) {
        format_->addItem(output_format_label(format), static_cast<int>(format));
    }
    // Done before the format box is connected, so no slot runs while the controls it needs are
    // still missing.
    format_->setCurrentIndex(format_->findData(static_cast<int>(current.format)));
    auto* format_row = new QHBoxLayout;
    format_row->addWidget(format_);
    format_row->addStretch(1);
    add_row("&Format:", format_row, format_, kFormatHelp, "format_help", "format");

    quality_ = new QSpinBox(this);
    quality_->setObjectName("quality");
    quality_->setAccessibleName("Quality");
    quality_->setRange(static_cast<int>(kQualityMin), static_cast<int>(kQualityMax));
    quality_->setValue(current.quality);
    auto* quality_row = new QHBoxLayout;
    quality_row->addWidget(quality_);
    quality_row->addStretch(1);
    add_row("&Quality:", quality_row, quality_, kQualityHelp, "quality_help", "quality");
    connect(format_, &QComboBox::currentIndexChanged, this, &OutputDialog::show_quality_state);
    // The format was picked before the connection existed, so the first state needs this call.
    show_quality_state();

    // Largest file: no limit, or a size in KB or MB.
    no_limit_ = new QRadioButton("No &limit", this);
    no_limit_->setObjectName("no_limit");
    limited_ = new QRadioButton("&At most", this);
    limited_->setObjectName("limited");
    auto* limit_group = new QButtonGroup(this);
    limit_group->addButton(no_limit_);
    limit_group->addButton(limited_);
    max_size_ = new QDoubleSpinBox(this);
    max_size_->setObjectName("max_size");
    max_size_->setAccessibleName("Largest file size");
    max_size_unit_ = new QComboBox(this);
    max_size_unit_->setObjectName("max_size_unit");
    max_size_unit_->setAccessibleName("Largest file size unit");
    max_size_unit_->addItems({"KB", "MB"});
    // 0 means that there was no limit; encoding() relies on that.
    initial_bytes_ = current.max_bytes;
    const long long bytes = current.max_bytes > 0 ? current.max_bytes : kDefaultLimitBytes;
    // From a million bytes on the limit is shown in MB: 1500000 becomes 1.5 MB, while 500000
    // becomes 500 KB.
    shown_unit_ = bytes >= 1'000'000 ? kMegabytes : kKilobytes;
    max_size_unit_->setCurrentIndex(shown_unit_);
    // Called for the decimals, range and step of the unit, which must be in place before the
    // value. The number it carries over is replaced at once.
    convert_size_unit(shown_unit_);
    max_size_->setValue(static_cast<double>(bytes) / kUnitBytes[shown_unit_]);
    // Read back after the box has rounded: a limit of 1234567 bytes stands as 1.2 MB, so this
    // holds 1200000. encoding() compares with it to see whether the size has changed.
    initial_shown_bytes_ = shown_bytes();
    (current.max_bytes > 0 ? limited_ : no_limit_)->setChecked(true);
    max_size_->setEnabled(current.max_bytes > 0);
    max_size_unit_->setEnabled(current.max_bytes > 0);
    connect(limited_, &QRadioButton::toggled, max_size_, &QWidget::setEnabled);
    connect(limited_, &QRadioButton::toggled, max_size_unit_, &QWidget::setEnabled);
    // Connected only now, so that choosing the first unit above did not run the conversion by
    // itself.
    connect(max_size_unit_, &QComboBox::currentIndexChanged, this,
            &OutputDialog::convert_size_unit);
    auto* limit_row = new QHBoxLayout;
    limit_row->addWidget(no_limit_);
    limit_row->addSpacing(12);
    limit_row->addWidget(limited_);
    limit_row->addWidget(max_size_);
    limit_row->addWidget(max_size_unit_);
    limit_row->addStretch(1);
    add_row("Largest file:", limit_row, no_limit_, kMaxSizeHelp, "max_size_help", "largest file");

    // File names: the numbered default, the pattern of what each shows, or
    // the user's own pattern.
    name_ = new QComboBox(this);
    name_->setObjectName("name");
    name_->setAccessibleName("File names");
    name_->setEditable(true);
    // Without this, pressing Enter in the field would add the typed pattern to the list.
    name_->setInsertPolicy(QComboBox::NoInsert);
    name_->addItems({kDefaultOutputPattern, "{artwork}_{room}"});
    name_->setCurrentText(QString::fromStdString(choice.name));
    name_->setMinimumContentsLength(18);
    auto* name_row = new QHBoxLayout;
    name_row->addWidget(name_);
    name_row->addStretch(1);
    add_row("File &names:", name_row, name_, kNameHelp, "name_help", "file names");
    // What the pattern gives, with the format's extension, under its field.
    // A long pattern's example is cut in its middle rather than widen the dialog.
    name_example_ = new ElidedLabel(Qt::ElideMiddle, 0, this);
    name_example_->setObjectName("name_example");
    // The user's pattern is part of the text, so characters such as "<" must not be read as
    // markup.
    name_example_->setTextFormat(Qt::PlainText);
    name_example_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name_example_->setForegroundRole(QPalette::PlaceholderText);
    grid->addWidget(name_example_, row++, 1);
    connect(name_, &QComboBox::editTextChanged, this, &OutputDialog::show_name_example);
    // The extension is part of the example, so a new format changes it too.
    connect(format_, &QComboBox::currentIndexChanged, this, &OutputDialog::show_name_example);
    show_name_example();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(18);
    layout->addLayout(grid);
    layout->addWidget(buttons);
    // The dialog follows its layout's size hint and cannot be resized by hand, so whatever widens
    // a row widens the dialog.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void OutputDialog::showEvent(QShowEvent* event) {
    // The base class places the dialog over its parent here, so the fit to the screen has to
    // follow it. A spontaneous show, such as a return from being minimised, leaves the place
    // alone.
    QDialog::showEvent(event);
    // Centred on a window near the screen's edge, the dialog could stand past it.
    if (!event->spontaneous()) fit_on_screen(this);
}

// The box is only disabled and keeps its number, so going to PNG and back brings the old quality
// back.
void OutputDialog::show_quality_state() {
    quality_->setEnabled(has_quality(static_cast<OutputFormat>(format_->currentData().toInt())));
}

void OutputDialog::show_name_example() {
    OutputNaming naming;
    const std::string pattern = name_->currentText().trimmed().toStdString();
    // A blank field leaves naming with the pattern it starts with, so there is an example even
    // while the field is empty.
    if (!pattern.empty()) naming.pattern = pattern;
    naming.extension =
        std::string(output_extension(static_cast<OutputFormat>(format_->currentData().toInt())));
    name_example_->setText(
        "Example: " + QString::fromStdString(naming.first_path({}, kSampleArtwork, kSampleRoom)));
}

// The number typed is the size the user means, whichever unit is picked after
// it: 500 stays 500 when MB becomes KB.
void OutputDialog::convert_size_unit(int unit) {
    const double number = max_size_->value();
    // The decimals come before the range because the spin box rounds its bounds to them: with
    // none, the least size of 0.1 MB would become 0.
    max_size_->setDecimals(unit == kMegabytes ? 1 : 0);
    // Both units end at the same size, 1e5 MB or 1e8 KB. A number outside the new range is moved
    // to its nearer end: 0.4 MB turned to KB becomes 1.
    max_size_->setRange(unit == kMegabytes ? 0.1 : 1.0, unit == kMegabytes ? 1e5 : 1e8);
    max_size_->setSingleStep(unit == kMegabytes ? 0.1 : 50.0);
    max_size_->setValue(number);
    // shown_bytes() multiplies by this unit, so it must change together with the number's meaning.
    shown_unit_ = unit;
}

long long OutputDialog::shown_bytes() const {
    // Rounded, not cut, since a decimal such as 2.3 has no exact binary form and its product could
    // fall just under 2300000.
    return std::llround(max_size_->value() * kUnitBytes[shown_unit_]);
}

// Spaces around the pattern are dropped, and a blank one becomes the default pattern, so the name
// returned is never empty.
OutputChoice OutputDialog::choice() const {
    const std::string name = name_->currentText().trimmed().toStdString();
    return OutputChoice{encoding(), name.empty() ? std::string(kDefaultOutputPattern) : name};
}

OutputEncoding OutputDialog::encoding() const {
    OutputEncoding encoding;
    // 0 stands for full size; the number in the disabled box is ignored.
    encoding.long_edge = resized_->isChecked() ? long_edge_->value() : 0;
    encoding.format = static_cast<OutputFormat>(format_->currentData().toInt());
    encoding.quality = quality_->value();
    if (limited_->isChecked()) {
        // An untouched size gives back the exact first limit: 1234567, not the 1200000 shown.
        // Without a first limit the size shown is used, even if it is still the 2 MB offered,
        // since returning initial_bytes_ would then mean no limit.
        const long long bytes = shown_bytes();
        encoding.max_bytes =
            initial_bytes_ > 0 && bytes == initial_shown_bytes_ ? initial_bytes_ : bytes;
    }
    return encoding;
}

}  // namespace ostrelle
