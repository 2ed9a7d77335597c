// The output row's text, the dialog that changes it, and the window keeping
// the choice with the other settings.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include "app/main_window.h"
#include "app/output_dialog.h"
#include "app/size_text.h"
#include "app_support.h"
#include "core/io/file_io.h"
#include "core/run/library_workflow.h"
#include "core/run/settings.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

TEST(OutputText, ReadsShortInTheRowsStyle) {
    // Each row lists format, quality, long edge and byte limit, in that order. A long edge of 0
    // reads as full size and a byte limit of 0 drops the "at most" part, so the empty record also
    // pins the defaults: JPEG at 95, full size, no limit.
    const struct {
        OutputEncoding encoding;
        const char* text;
    } cases[] = {
        {{}, "Output: full size, JPEG 95"},
        {{OutputFormat::webp, 80, 2000, 0}, "Output: 2000 px, WebP 80"},
        {{OutputFormat::jpeg, 85, 2000, 1'500'000}, "Output: 2000 px, JPEG 85, at most 1.5 MB"},
        {{OutputFormat::avif, 60, 0, 800'000}, "Output: full size, AVIF 60, at most 800 KB"},
        // PNG has no quality to show, whatever the record holds.
        {{OutputFormat::png, 40, 64, 0}, "Output: 64 px, PNG"},
    };
    for (const auto& c : cases) EXPECT_EQ(output_text(c.encoding), c.text);
    // The name part comes only from the second argument; the one-argument calls above end without
    // it. Placeholders are shown as typed, not filled in.
    EXPECT_EQ(output_text({}, "{artwork}_{room}"),
              "Output: full size, JPEG 95, named {artwork}_{room}");
}

TEST(FileSizeText, PowersOfThousandRoundedAtEachStep) {
    // Rounding happens in the unit shown and may carry into the next one. 999'499 bytes is 999.499
    // KB and stays 999 KB, but 999'999 would round to 1000 KB and so reads 1 MB; 999'960'000 is
    // 999.96 MB, which at one decimal would be 1000 MB and so reads 1 GB. KB are whole numbers, MB
    // keep one decimal unless it is zero.
    const struct {
        long long bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},      {1, "1 byte"},         {999, "999 bytes"},      {1000, "1 KB"},
        {812'400, "812 KB"}, {999'499, "999 KB"},   {999'999, "1 MB"},       {1'500'000, "1.5 MB"},
        {2'000'000, "2 MB"}, {999'960'000, "1 GB"}, {12'345'678, "12.3 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_size_text(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(picture_size_text(2000, 1500, 812'000),
              QString("2000 ") + QChar(0x00D7) + " 1500 pixels, 812 KB");
}

class OutputDialogTest : public ::testing::Test {
protected:
    // Qt needs its application object before the first widget is constructed, so this runs ahead
    // of each test body.
    void SetUp() override { test::app(); }
    // Looks a control up by type and object name together, so the names set in the dialog are part
    // of what these tests rely on.
    template <typename T>
    static T* get(const OutputDialog& dialog, const char* name) {
        T* widget = dialog.findChild<T*>(name);
        // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function
        // returning void.
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
};

// The controls start from the settings and give back what they show.
TEST_F(OutputDialogTest, ControlsRoundTripTheEncoding) {
    const OutputEncoding encodings[] = {
        {},
        {OutputFormat::webp, 80, 2000, 0},
        {OutputFormat::avif, 55, 64, 1'500'000},
        {OutputFormat::png, 95, 20000, 250'000},
        // Not a whole number of the unit shown; kept exactly while untouched.
        {OutputFormat::jpeg, 90, 0, 1'234'567},
    };
    for (const OutputEncoding& encoding : encodings) {
        // Names the failing row in the test output, since the checks below are the same for each
        // of them.
        SCOPED_TRACE(output_text(encoding).toStdString());
        OutputDialog dialog(OutputChoice{encoding, "{room} {artwork}"});
        EXPECT_EQ(dialog.choice().name, "{room} {artwork}");
        const OutputEncoding back = dialog.encoding();
        EXPECT_EQ(back.format, encoding.format);
        // The PNG row's 95 has to come back as well, although its quality box is disabled.
        EXPECT_EQ(back.quality, encoding.quality);
        EXPECT_EQ(back.long_edge, encoding.long_edge);
        EXPECT_EQ(back.max_bytes, encoding.max_bytes);
        EXPECT_EQ(get<QSpinBox>(dialog, "quality")->isEnabled(),
                  encoding.format != OutputFormat::png);
        EXPECT_EQ(get<QSpinBox>(dialog, "long_edge")->isEnabled(), encoding.long_edge > 0);
    }
}

TEST_F(OutputDialogTest, EditsMakeTheEncoding) {
    OutputDialog dialog(OutputChoice{});
    EXPECT_EQ(dialog.windowTitle(), "Output");
    // Every choice has its help mark.
    for (const char* help :
         {"long_edge_help", "format_help", "quality_help", "max_size_help", "name_help"}) {
        QLabel* mark = get<QLabel>(dialog, help);
        ASSERT_TRUE(mark);
        EXPECT_EQ(mark->text(), "?");
        // The mark itself shows only a question mark, so a screen reader finds the help in the
        // accessible description.
        EXPECT_FALSE(mark->accessibleDescription().isEmpty()) << help;
    }

    get<QRadioButton>(dialog, "resized")->setChecked(true);
    EXPECT_TRUE(get<QSpinBox>(dialog, "long_edge")->isEnabled());
    // QSpinBox clamps a value outside its range instead of refusing it, so 10 ends up as
    // kLongEdgeMin, which is checked once all edits are made.
    get<QSpinBox>(dialog, "long_edge")->setValue(10);  // below the range
    auto* format = get<QComboBox>(dialog, "format");
    EXPECT_EQ(format->count(), 4);
    format->setCurrentText("PNG");
    EXPECT_FALSE(get<QSpinBox>(dialog, "quality")->isEnabled());
    // Going through PNG first shows that the quality box comes back to life when a format with a
    // quality is picked again.
    format->setCurrentText("WebP");
    EXPECT_TRUE(get<QSpinBox>(dialog, "quality")->isEnabled());
    get<QSpinBox>(dialog, "quality")->setValue(150);  // above the range
    get<QRadioButton>(dialog, "limited")->setChecked(true);
    auto* size = get<QDoubleSpinBox>(dialog, "max_size");
    auto* unit = get<QComboBox>(dialog, "max_size_unit");
    EXPECT_EQ(unit->currentText(), "MB");
    // The number typed stays when the unit is picked after it.
    size->setValue(500);
    // Changing the unit does not convert the number: 500 stays 500, so the limit moves from 500 MB
    // to 500 × 1000 = 500'000 bytes, and back to 500'000'000 with MB.
    unit->setCurrentText("KB");
    EXPECT_EQ(size->value(), 500.0);
    EXPECT_EQ(dialog.encoding().max_bytes, 500'000);
    unit->setCurrentText("MB");
    EXPECT_EQ(dialog.encoding().max_bytes, 500'000'000);
    unit->setCurrentText("KB");
    size->setValue(750);

    const OutputEncoding chosen = dialog.encoding();
    EXPECT_EQ(chosen.long_edge, kLongEdgeMin);
    EXPECT_EQ(chosen.format, OutputFormat::webp);
    EXPECT_EQ(chosen.quality, kQualityMax);
    EXPECT_EQ(chosen.max_bytes, 750'000);

    // The spin boxes have been filled in by now, so the zeros below show that the radio buttons
    // decide whether those numbers count.
    get<QRadioButton>(dialog, "full_size")->setChecked(true);
    get<QRadioButton>(dialog, "no_limit")->setChecked(true);
    EXPECT_FALSE(size->isEnabled());
    EXPECT_EQ(dialog.encoding().long_edge, 0);
    EXPECT_EQ(dialog.encoding().max_bytes, 0);

    // File names: the default, the offered pattern, one's own; blank is the default.
    auto* name = get<QComboBox>(dialog, "name");
    EXPECT_EQ(dialog.choice().name, "mockup_output");
    name->setCurrentIndex(1);
    EXPECT_EQ(dialog.choice().name, "{artwork}_{room}");
    // Text that is not in the list is accepted only by an editable combo box. The spaces at both
    // ends are trimmed and the one inside stays; two spaces alone trim to nothing and give the
    // default name.
    name->setCurrentText(" shop {artwork} ");
    EXPECT_EQ(dialog.choice().name, "shop {artwork}");
    name->setCurrentText("  ");
    EXPECT_EQ(dialog.choice().name, "mockup_output");
}

// Each control has one Alt key of its own, the OK and Cancel buttons' included.
TEST_F(OutputDialogTest, MnemonicsAreUniqueAndEnterPressesTheFocusedButton) {
    test::app();
    OutputDialog dialog(OutputChoice{});
    QStringList keys;
    // Takes the character after the first '&', so "&Name" would give "n". Lower case makes "&N"
    // and "&n" count as the same key; no '&', or one at the very end, gives an empty string.
    const auto key_of = [](const QString& text) {
        const qsizetype at = text.indexOf('&');
        return at >= 0 && at + 1 < text.size() ? text.mid(at + 1, 1).toLower() : QString();
    };
    // Every titled control has one: the titles of the rows and the radio buttons.
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        // In a QLabel an '&' acts as a shortcut only when the label has a buddy to pass the focus
        // to.
        if (label->buddy() && !key_of(label->text()).isEmpty()) keys << key_of(label->text());
    }
    // Only checks that a key exists. Radio buttons are QAbstractButtons too, so the next loop
    // collects their keys; adding them here as well would count each one twice.
    for (const QRadioButton* button : dialog.findChildren<QRadioButton*>()) {
        EXPECT_FALSE(key_of(button->text()).isEmpty()) << button->text().toStdString();
    }
    for (const QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
        if (!key_of(button->text()).isEmpty()) keys << key_of(button->text());
    }
    // Without a minimum the uniqueness check would also pass on an empty list.
    EXPECT_GE(keys.size(), 7);
    for (const QString& key : keys) EXPECT_EQ(keys.count(key), 1) << key.toStdString();

    // Enter on the focused Cancel cancels, though OK is the default.
    dialog.show();
    auto* cancel = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel);
    cancel->setFocus();
    QTest::keyClick(cancel, Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // A dialog that has not finished reports Rejected as well, so it is the hidden window that
    // proves the key closed it.
    EXPECT_FALSE(dialog.isVisible());
}

// Under the file names, what the pattern gives for a sample artwork and room,
// with the chosen format's extension.
TEST_F(OutputDialogTest, ExampleFileNameFollowsPatternAndFormat) {
    test::app();
    OutputDialog dialog(OutputChoice{});
    auto* example = get<QLabel>(dialog, "name_example");
    ASSERT_TRUE(example);
    EXPECT_EQ(example->text(), "Example: mockup_output.jpg");
    get<QComboBox>(dialog, "name")->setCurrentText("{artwork}_{room}");
    get<QComboBox>(dialog, "format")->setCurrentText("WebP");
    // With this pattern the example gains a folder, and join_path builds the expected text with
    // the same separator on each platform.
    EXPECT_EQ(example->text(), "Example: " + QString::fromStdString(
                                                 join_path("mockups", "poppies_living_room.webp")));
    get<QComboBox>(dialog, "name")->setCurrentText("shop: {artwork}");
    // The colon, which Windows does not allow in file names, becomes an underscore while the space
    // after it stays. The extension is still the one picked before.
    EXPECT_EQ(example->text(),
              "Example: " + QString::fromStdString(join_path("mockups", "shop_ poppies.webp")));
}

class OutputRowTest : public ::testing::Test {
protected:
    void SetUp() override { test::app(); }

    // The save callback captures the fixture, so a window must not outlive it; the tests hold
    // theirs in local variables, which go first.
    std::unique_ptr<MainWindow> make_window(const Json& config) {
        return std::make_unique<MainWindow>(Settings::from_record(config, log), dialogs, runner,
                                            [this](const Json& c) { saved.push_back(c); });
    }

    test::TempDir dir;
    test::FakeDialogs dialogs;
    RecordingLog log;
    // Built from log, so log has to be declared above it: members are initialised in declaration
    // order.
    BatchRunner runner{log, 1};
    std::vector<Json> saved;
};

// OK changes the row and the settings file at once, keeping the file's order
// and the keys the program does not know; Cancel changes nothing.
TEST_F(OutputRowTest, ChosenOutputIsShownKeptAndSaved) {
    Json config = default_config(dir.path());
    config["someone_elses_key"] = "kept";
    // Differs from the default 95, so the row's text shows that the value came from the record.
    config["output_quality"] = 90;

    auto window = make_window(config);
    auto* button = window->findChild<QPushButton*>("output_btn");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->accessibleName(), "Change output");
    auto* row = window->findChild<QLabel*>("output_label");
    EXPECT_EQ(row->text(), "Output: full size, JPEG 90");

    button->click();  // cancelled
    // ASSERT, because the next line reads the first element.
    ASSERT_EQ(dialogs.outputs_offered.size(), 1u);
    EXPECT_EQ(dialogs.outputs_offered[0].encoding.quality, 90);
    EXPECT_EQ(row->text(), "Output: full size, JPEG 90");
    EXPECT_TRUE(saved.empty());

    // Until an answer is set the fake dialog acts as cancelled; from here on it returns this
    // choice.
    dialogs.output_answer =
        OutputChoice{{OutputFormat::webp, 80, 2000, 1'500'000}, "{artwork}_{room}"};
    button->click();
    EXPECT_EQ(row->text(), "Output: 2000 px, WebP 80, at most 1.5 MB, named {artwork}_{room}");
    // The next run writes its mockups so.
    const RunLimits used = run_limits(window->controller().settings());
    EXPECT_EQ(used.output.format, OutputFormat::webp);
    EXPECT_EQ(used.output.long_edge, 2000);
    EXPECT_EQ(used.output_name, "{artwork}_{room}");

    ASSERT_EQ(saved.size(), 1u);
    window->show();
    window->close();
    ASSERT_EQ(saved.size(), 2u);
    // Closing saves once more, and that record must match the one written on OK.
    EXPECT_EQ(saved[1], saved[0]);
    std::vector<std::string> keys;
    for (const auto& item : saved[0].items()) keys.push_back(item.key());
    // Keys are compared as lists so that order counts. The file's own keys keep their places and
    // new ones follow at the end; output_quality is not among the added ones because the record
    // already held it.
    std::vector<std::string> expected;
    for (const auto& item : config.items()) expected.push_back(item.key());
    for (const char* added :
         {"output_long_edge", "output_format", "output_max_bytes", "output_name"})
        expected.push_back(added);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(saved[0]["someone_elses_key"], "kept");
    EXPECT_EQ(saved[0]["output_long_edge"], 2000);
    EXPECT_EQ(saved[0]["output_format"], "webp");
    EXPECT_EQ(saved[0]["output_quality"], 80);
    EXPECT_EQ(saved[0]["output_max_bytes"], 1'500'000);
    EXPECT_EQ(saved[0]["output_name"], "{artwork}_{room}");
}

// The room light box starts from the settings, reaches the next run and is saved.
TEST_F(OutputRowTest, RoomLightBoxIsKeptAndSaved) {
    Json config = default_config(dir.path());
    auto window = make_window(config);
    auto* box = window->findChild<QCheckBox*>("room_light_box");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Room light");
    EXPECT_FALSE(box->isChecked());
    box->click();
    EXPECT_TRUE(run_limits(window->controller().settings()).room_light);
    ASSERT_EQ(saved.size(), 1u);  // at once, not only on closing
    EXPECT_EQ(saved[0]["room_light"], true);

    // A second window started with the light on shows that the box follows the record and is not
    // just unchecked at every start.
    config["room_light"] = true;
    auto again = make_window(config);
    EXPECT_TRUE(again->findChild<QCheckBox*>("room_light_box")->isChecked());
}

TEST_F(OutputRowTest, CancelLeavesTheSavedRecordAsItWas) {
    const Json config = default_config(dir.path());
    auto window = make_window(config);
    window->findChild<QPushButton*>("output_btn")->click();
    window->show();
    window->close();
    // The only save comes from closing, not from the cancelled dialog, and it must not add output
    // keys that the record lacked.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], config);
}

}  // namespace
}  // namespace ostrelle
