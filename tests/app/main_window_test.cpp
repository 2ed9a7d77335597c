#include "app/main_window.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QGridLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/elided_label.h"
#include "app/keys.h"
#include "app/screen_fit.h"
#include "app/style.h"
#include "app_support.h"
#include "core/run/settings.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override { test::app(); }

    std::unique_ptr<MainWindow> make_window(Json config) {
        auto window =
            std::make_unique<MainWindow>(Settings::from_record(std::move(config), log), dialogs,
                                         runner, [this](const Json& c) { saved.push_back(c); });
        return window;
    }

    Json config_in(const test::TempDir& dir) { return default_config(dir.path()); }

    static QString text_of(const MainWindow& window, const char* name) {
        if (auto* button = window.findChild<QPushButton*>(name)) return button->text();
        return window.findChild<QLabel*>(name)->text();
    }

    test::FakeDialogs dialogs;
    RecordingLog log;
    BatchRunner runner{log, 1};
    std::vector<Json> saved;
};

// Controls stand in their cells, with their texts.
TEST_F(MainWindowTest, ControlsInTheirCells) {
    test::TempDir dir;
    auto window = make_window(config_in(dir));
    const std::string base = dir.path() + "/mockups_base";
    const std::string images = dir.path() + "/images";
    const struct {
        const char* name;
        int row;
        int column;
        QString text;
    } controls[] = {
        {"select_mockups_btn", 0, 0, "Select base mockups folder"},
        {"select_mockups_label", 0, 1, QString::fromStdString(base) + "\n0 base mockups found"},
        {"mockups_tooltip_label", 0, 2, "?"},
        {"mockups_preparation_btn", 0, 3, "Use your base mockups tutorial"},
        {"select_images_btn", 1, 0, "Select images folder"},
        {"select_images_label", 1, 1, QString::fromStdString(images) + "\n0 images found"},
        {"images_tooltip_label", 1, 2, "?"},
        {"mockups_limit_btn_up", 2, 0, QString(QChar(0x25B2))},
        {"mockups_limit_btn_down", 2, 0, QString(QChar(0x25BC))},
        {"mockups_limit_label", 2, 1, "Mockups limit per image: 5"},
        {"mockups_limit_tooltip_label", 2, 2, "?"},
        {"ar_limit_btn_up", 3, 0, QString(QChar(0x25B2))},
        {"ar_limit_btn_down", 3, 0, QString(QChar(0x25BC))},
        {"ar_limit_label", 3, 1, "Allowed aspect ratio difference: 1.5"},
        {"ar_limit_tooltip_label", 3, 2, "?"},
        {"output_btn", 4, 0, QString("Change") + QChar(0x2026)},
        {"output_label", 4, 1, "Output: full size, JPEG 95"},
        {"output_tooltip_label", 4, 2, "?"},
        {"run_btn", 5, 0, "Create mockups"},
        {"run_label", 5, 1, ""},
        {"run_tooltip_label", 5, 2, "?"},
    };
    auto* grid = window->findChild<QGridLayout*>();
    ASSERT_NE(grid, nullptr);
    for (const auto& control : controls) {
        SCOPED_TRACE(control.name);
        auto* widget = window->findChild<QWidget*>(control.name);
        ASSERT_NE(widget, nullptr);
        int row = -1, column = -1, row_span = 0, column_span = 0;
        grid->getItemPosition(grid->indexOf(widget), &row, &column, &row_span, &column_span);
        EXPECT_EQ(row, control.row);
        EXPECT_EQ(column, control.column);
        EXPECT_EQ(text_of(*window, control.name), control.text);
    }
    EXPECT_EQ(window->windowTitle(), "Ostrelle");
    EXPECT_EQ(grid->itemAtPosition(2, 3), nullptr);
}

// The mockup limit stepper stays within 1 to 100.
TEST_F(MainWindowTest, LimitStepperStaysInRange) {
    test::TempDir dir;
    Json config = config_in(dir);
    auto window = make_window(config);
    for (int i = 0; i < 95; ++i) window->controller().set_mockups_limit_up();
    EXPECT_EQ(window->controller().settings().mockups_limit_per_image, 100);
    window->controller().set_mockups_limit_up();
    EXPECT_EQ(window->controller().settings().mockups_limit_per_image, 100);
    EXPECT_EQ(text_of(*window, "mockups_limit_label"), "Mockups limit per image: 100");

    window = make_window(config);
    for (int i = 0; i < 6; ++i) window->controller().set_mockups_limit_down();
    EXPECT_EQ(window->controller().settings().mockups_limit_per_image, 1);

    // A hand-edited 500 is brought into the steppers' range when read.
    config["mockups_limit_per_image"] = 500;
    window = make_window(config);
    EXPECT_EQ(text_of(*window, "mockups_limit_label"), "Mockups limit per image: 100");
    window->controller().set_mockups_limit_down();
    EXPECT_EQ(window->controller().settings().mockups_limit_per_image, 99);
    window = make_window(config);
    window->controller().set_mockups_limit_up();
    EXPECT_EQ(window->controller().settings().mockups_limit_per_image, 100);
}

// The aspect stepper keeps its rounding residue and shows one decimal.
TEST_F(MainWindowTest, AspectStepperOneDecimal) {
    test::TempDir dir;
    Json config = config_in(dir);
    auto window = make_window(config);
    // The stored value keeps the residue of adding tenths; the label rounds it.
    const struct {
        double stored;
        const char* shown;
    } up[] = {{1.6, "1.6"},
              {1.7000000000000002, "1.7"},
              {1.8000000000000003, "1.8"},
              {1.9000000000000004, "1.9"},
              {2.0, "2.0"},
              {2.0, "2.0"}},
      down[] = {{1.4, "1.4"}, {1.2999999999999998, "1.3"}, {1.2, "1.2"}, {1.2, "1.2"}};
    for (const auto& step : up) {
        window->controller().set_ar_limit_up();
        EXPECT_EQ(window->controller().settings().ar_diff_limit, step.stored) << step.shown;
        EXPECT_EQ(text_of(*window, "ar_limit_label"),
                  QString("Allowed aspect ratio difference: ") + step.shown);
    }

    window = make_window(config);
    for (const auto& step : down) {
        window->controller().set_ar_limit_down();
        EXPECT_EQ(window->controller().settings().ar_diff_limit, step.stored) << step.shown;
        EXPECT_EQ(text_of(*window, "ar_limit_label"),
                  QString("Allowed aspect ratio difference: ") + step.shown);
    }

    config["ar_diff_limit"] = 2.7;
    window = make_window(config);
    EXPECT_EQ(text_of(*window, "ar_limit_label"), "Allowed aspect ratio difference: 2.0");
    window->controller().set_ar_limit_down();
    EXPECT_EQ(window->controller().settings().ar_diff_limit, 1.9);
    window = make_window(config);
    window->controller().set_ar_limit_up();
    EXPECT_EQ(window->controller().settings().ar_diff_limit, 2.0);
}

// Folder pickers store the choice, and Cancel changes nothing.
TEST_F(MainWindowTest, FolderPickersStoreChoice) {
    test::TempDir dir;
    auto window = make_window(config_in(dir));
    const Json before = window->controller().settings().to_record();
    window->controller().select_base_mockups_folder();  // cancelled
    window->controller().select_images_folder();        // cancelled
    EXPECT_EQ(window->controller().settings().to_record(), before);

    dialogs.folders = {"/nowhere/bases", "/nowhere/art"};
    window->controller().select_base_mockups_folder();
    window->controller().select_images_folder();
    EXPECT_EQ(window->controller().settings().base_mockups_path, "/nowhere/bases");
    EXPECT_EQ(window->controller().settings().images_path, "/nowhere/art");
    EXPECT_EQ(text_of(*window, "select_mockups_label"), "/nowhere/bases\n0 base mockups found");
    EXPECT_EQ(text_of(*window, "select_images_label"), "/nowhere/art\n0 images found");
    // Each choice is written at once, not only when the window closes.
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["base_mockups_path"], "/nowhere/bases");
    EXPECT_EQ(saved[1]["images_path"], "/nowhere/art");
}

// Closing saves the record once, and Tutorial shows the tutorial the program ships.
TEST_F(MainWindowTest, ClosingSavesTheRecordOnce) {
    test::TempDir dir;
    auto window = make_window(config_in(dir));
    window->findChild<QPushButton*>("mockups_preparation_btn")->click();
    ASSERT_FALSE(dialogs.shown.empty());
    EXPECT_EQ(dialogs.shown.back().kind, "markdown");
    EXPECT_TRUE(dialogs.shown.back().text.startsWith("## Preparing a base mockup"));
    EXPECT_TRUE(dialogs.urls.empty());

    window->controller().set_mockups_limit_up();
    window->show();
    window->close();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["mockups_limit_per_image"], 6);
}

TEST_F(MainWindowTest, ButtonsDisableAndEnableTogether) {
    test::TempDir dir;
    auto window = make_window(config_in(dir));
    const char* const commands[] = {"select_mockups_btn", "select_images_btn", "run_btn",
                                    "stop_btn", "show_mockups_btn"};
    window->enable_commands({false, false, false, false});
    for (const char* name : commands) {
        EXPECT_FALSE(window->findChild<QPushButton*>(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(window->findChild<QPushButton*>("mockups_preparation_btn")->isEnabled());
    window->enable_commands({true, true, true, true});
    for (const char* name : commands) {
        EXPECT_TRUE(window->findChild<QPushButton*>(name)->isEnabled()) << name;
    }
}

// The columns of a widget's picture that hold pixels of the given colour.
std::pair<int, int> inked_columns(QWidget* widget, const QColor& ink) {
    const QImage image = widget->grab().toImage();
    int first = image.width();
    int last = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - ink.red()) + std::abs(pixel.green() - ink.green()) +
                    std::abs(pixel.blue() - ink.blue()) <
                60) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    return {first, last};
}

// A narrow window cuts paths, never buttons, and its texts sit centred.
TEST_F(MainWindowTest, NarrowWindowCutsPaths) {
    test::TempDir dir;
    Json config = config_in(dir);
    config["images_path"] = dir.path() + "/" + std::string(200, 'x') + "/images";
    auto window = make_window(config);
    window->show();
    window->resize(1366, 768);
    QCoreApplication::processEvents();
    EXPECT_LE(window->width(), 1366);  // the window fits the screen
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        EXPECT_GE(button->width(), button->sizeHint().width())
            << button->objectName().toStdString();
    }

    // Ink as far from the left edge as from the right, within a few pixels:
    // the text block in the middle, not at the left edge.
    const struct {
        const char* name;
        QColor ink;
    } centred[] = {
        {"mockups_preparation_btn", QColor(style::BUTTON_TEXT_COLOR)},
        {"select_images_btn", QColor(style::BUTTON_TEXT_COLOR)},
        {"mockups_tooltip_label", QColor(style::LABEL_TEXT_COLOR)},
    };
    for (const auto& c : centred) {
        QWidget* widget = window->findChild<QWidget*>(c.name);
        ASSERT_TRUE(widget) << c.name;
        const auto [first, last] = inked_columns(widget, c.ink);
        ASSERT_LT(first, last) << c.name;
        // The "?" has a border of its colour; what counts is the glyph inside.
        const int left = first;
        const int right = widget->width() - 1 - last;
        EXPECT_LE(std::abs(left - right), 4) << c.name << " " << left << " " << right;
    }
    if (auto* label = window->findChild<QLabel*>("select_images_label")) {
        EXPECT_TRUE(label->alignment() & Qt::AlignLeft);  // lines justified left
    }
}

// The icon is found, and pressed buttons keep their text visible.
TEST_F(MainWindowTest, IconAndPressedButtonText) {
    // A binary linked like the program (the window from its static library).
    EXPECT_TRUE(QFile::exists(resource_path("data/program.ico")));
    EXPECT_FALSE(QIcon(resource_path("data/program.ico")).isNull());
    // Both the ordinary buttons and the Create button as Windows shows it.
    for (const style::ButtonColors& colors :
         {style::BUTTON_COLORS, style::WINDOWS_CREATE_MOCKUPS_COLORS,
          style::CREATE_MOCKUPS_COLORS}) {
        EXPECT_NE(QColor(colors.hover), QColor(colors.text)) << colors.text;
        EXPECT_NE(QColor(colors.pressed), QColor(colors.text)) << colors.text;
    }
}

// Long texts are cut with "…" and shown whole on hover, and never make the
// window wider: its least width is the same with short texts as with long.
TEST_F(MainWindowTest, LongTextsAreCutNotWidening) {
    test::TempDir dir;
    auto short_window = make_window(config_in(dir));
    Json config = config_in(dir);
    const std::string long_folder = dir.path() + "/" + std::string(200, 'x') + "/images";
    config["images_path"] = long_folder;
    config["output_name"] = "{artwork}_{room}_" + std::string(150, 'n');
    auto window = make_window(config);
    window->show_status(QString(300, 's'));
    window->show();
    short_window->show();
    QCoreApplication::processEvents();
    const auto least_width = [](const MainWindow& w) {
        return w.findChild<QWidget*>("main_content")->minimumSizeHint().width();
    };
    EXPECT_EQ(least_width(*window), least_width(*short_window));
    EXPECT_EQ(window->minimumWidth(), short_window->minimumWidth());

    const QString whole = QString::fromStdString(long_folder) + "\n0 images found";
    auto* images = window->findChild<ElidedLabel*>("select_images_label");
    ASSERT_TRUE(images);
    EXPECT_EQ(images->text(), whole);  // what the label holds stays whole
    const QStringList lines = images->shown_text().split('\n');
    ASSERT_EQ(lines.size(), 2);
    // A path is cut in its middle: both its ends stay in sight.
    EXPECT_TRUE(lines[0].contains(QChar(0x2026))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].startsWith(QString::fromStdString(dir.path()).left(4)));
    EXPECT_TRUE(lines[0].endsWith("/images"));
    EXPECT_EQ(lines[1], "0 images found");
    EXPECT_EQ(images->hover_text(), whole);
    for (const char* name : {"output_label", "run_label"}) {
        auto* label = window->findChild<ElidedLabel*>(name);
        ASSERT_TRUE(label) << name;
        EXPECT_TRUE(label->shown_text().endsWith(QChar(0x2026))) << name;
        EXPECT_EQ(label->hover_text(), label->text()) << name;
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->shown_text()), label->width());
    }
    // A text that fits is shown as it is, with no hover text of its own.
    window->show_status("Done");
    auto* status = window->findChild<ElidedLabel*>("run_label");
    EXPECT_EQ(status->shown_text(), "Done");
    EXPECT_TRUE(status->hover_text().isEmpty());
}

TEST(ScreenFit, WindowsAreBroughtOntoTheScreen) {
    const QRect screen(0, 0, 1366, 728);  // 1366 x 768 less a panel
    const struct {
        QRect window;
        QRect fitted;
    } cases[] = {
        {{100, 50, 900, 500}, {100, 50, 900, 500}},      // fits: left alone
        {{0, 0, 1618, 600}, {0, 0, 1366, 600}},          // too wide
        {{600, 400, 900, 500}, {466, 228, 900, 500}},    // past the right and bottom
        {{-300, -40, 2000, 1200}, {0, 0, 1366, 728}},    // larger on every side
        {{1500, 900, 300, 200}, {1066, 528, 300, 200}},  // off the screen altogether
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitted_geometry(c.window, screen), c.fitted)
            << c.window.x() << "," << c.window.y();
    }
    // On a second screen to the right of the first.
    EXPECT_EQ(fitted_geometry({3000, 100, 800, 600}, {1366, 0, 1920, 1080}),
              QRect(2486, 100, 800, 600));
}

// A window restored larger than the screen is brought back onto it when
// shown; where the screen is smaller than the controls, they scroll.
TEST_F(MainWindowTest, ShownWindowFitsTheScreen) {
    test::TempDir dir;
    auto window = make_window(config_in(dir));
    window->setGeometry(-200, -100, 4000, 3000);
    window->show();
    QCoreApplication::processEvents();
    const QRect available = window->screen()->availableGeometry();
    EXPECT_TRUE(available.contains(window->frameGeometry()))
        << window->frameGeometry().width() << "x" << window->frameGeometry().height();
    const QSize controls = window->findChild<QWidget*>("main_content")->minimumSizeHint();
    auto* scroll = window->findChild<QScrollArea*>("main_scroll");
    ASSERT_TRUE(scroll);
    if (controls.width() > available.width()) {
        EXPECT_GT(scroll->horizontalScrollBar()->maximum(), 0);
    } else {
        EXPECT_GE(window->minimumWidth(), controls.width());  // nothing cut on a large screen
    }
}

// The run's progress text stays on one line, cut at its end in a narrow bar.
TEST_F(MainWindowTest, ProgressTextFitsItsBar) {
    test::TempDir dir;
    auto window = make_window(config_in(dir));
    window->show();
    const QString text = "Mockups: 13 of 24, about 4 s left";
    window->show_run_progress(13, 24, text);
    QCoreApplication::processEvents();
    auto* bar = window->findChild<QProgressBar*>("run_progress");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->text(), text);
    EXPECT_LT(bar->fontMetrics().horizontalAdvance(text), bar->contentsRect().width());

    ElidedProgressBar narrow;
    narrow.setRange(0, 24);
    narrow.setValue(13);
    narrow.setFormat(text + "\nsecond line");
    narrow.resize(120, 30);
    EXPECT_FALSE(narrow.text().contains('\n'));
    EXPECT_TRUE(narrow.text().endsWith(QChar(0x2026)));
    EXPECT_LE(narrow.fontMetrics().horizontalAdvance(narrow.text()), 120);
}

// Settings are written when they change: a choice at once, a stepper once it
// rests (not once per step), and what is still waiting when the window closes.
TEST_F(MainWindowTest, SettingsWrittenWhenTheyChange) {
    test::TempDir dir;
    auto window = make_window(config_in(dir));
    auto* up = window->findChild<QPushButton*>("mockups_limit_btn_up");
    for (int i = 0; i < 10; ++i) up->click();
    EXPECT_TRUE(saved.empty());  // nothing yet: the stepper may still be moving
    ASSERT_TRUE(QTest::qWaitFor([&] { return !saved.empty(); }, 5000));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["mockups_limit_per_image"], 15);

    window->findChild<QPushButton*>("ar_limit_btn_down")->click();
    window->show();
    window->close();  // before the stepper has rested
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1]["ar_diff_limit"], 1.4);
}

// A failing write says so once while the window is open, and again on closing.
TEST_F(MainWindowTest, FailedWriteIsToldOnce) {
    test::TempDir dir;
    auto window = std::make_unique<MainWindow>(
        Settings::from_record(config_in(dir), log), dialogs, runner, [](const Json&) -> void {
            throw std::runtime_error("/home/u/OstrelleConfig.json: disk full");
        });
    dialogs.folders = {"/nowhere/a", "/nowhere/b"};
    window->controller().select_base_mockups_folder();
    window->controller().select_images_folder();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Settings not saved");
    EXPECT_TRUE(dialogs.shown[0].text.contains("disk full"));
    window->show();
    window->close();
    EXPECT_EQ(dialogs.shown.size(), 2u);
}

// A held stepper repeats, faster the longer it is held, up to its bound.
TEST_F(MainWindowTest, HeldStepperRepeats) {
    test::TempDir dir;
    auto window = make_window(config_in(dir));
    window->show();
    auto* up = window->findChild<QPushButton*>("mockups_limit_btn_up");
    EXPECT_TRUE(up->autoRepeat());
    QTest::mousePress(up, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return window->controller().settings().mockups_limit_per_image == 100; }, 30000));
    QTest::mouseRelease(up, Qt::LeftButton);
    EXPECT_EQ(text_of(*window, "mockups_limit_label"), "Mockups limit per image: 100");
    for (const char* name : {"mockups_limit_btn_down", "ar_limit_btn_up", "ar_limit_btn_down"}) {
        EXPECT_TRUE(window->findChild<QPushButton*>(name)->autoRepeat()) << name;
    }
}

TEST(HeldButton, RepeatsFasterDownToAFloor) {
    int interval = 120;
    int previous = interval;
    for (int i = 0; i < 50; ++i) {
        interval = next_repeat_interval(interval);
        EXPECT_LE(interval, previous);
        previous = interval;
    }
    EXPECT_GE(interval, 10);
    EXPECT_LT(interval, 50);
}

// Enter and Return press the focused button; the help marks take the focus
// and open their help from the keyboard, each with a name of its own.
TEST_F(MainWindowTest, KeyboardPressesButtonsAndOpensHelp) {
    test::TempDir dir;
    auto window = make_window(config_in(dir));
    window->show();
    auto* images_btn = window->findChild<QPushButton*>("select_images_btn");
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        const QString folder = key == Qt::Key_Return ? "/nowhere/return" : "/nowhere/enter";
        dialogs.folders = {folder};
        images_btn->setFocus();
        QTest::keyClick(images_btn, key);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return window->controller().settings().images_path == folder.toStdString(); },
            5000))
            << folder.toStdString();
    }

    QStringList names;
    for (const char* mark :
         {"mockups_tooltip_label", "images_tooltip_label", "mockups_limit_tooltip_label",
          "ar_limit_tooltip_label", "output_tooltip_label", "run_tooltip_label"}) {
        auto* label = window->findChild<QLabel*>(mark);
        ASSERT_TRUE(label) << mark;
        EXPECT_TRUE(label->focusPolicy() & Qt::TabFocus) << mark;
        EXPECT_TRUE(label->accessibleName().startsWith("Help: ")) << mark;
        EXPECT_FALSE(label->accessibleDescription().isEmpty()) << mark;
        names << label->accessibleName();
    }
    names.removeDuplicates();
    EXPECT_EQ(names.size(), 6);
}

}  // namespace
}  // namespace ostrelle
