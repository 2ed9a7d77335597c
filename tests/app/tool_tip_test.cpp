#include "app/tool_tip.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <functional>
#include <vector>

#include "app_support.h"

namespace ostrelle {
namespace {

// Drives the tooltip's timer steps by hand and records every opacity it sets.
class ToolTipSteps : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        master = std::make_unique<QWidget>();
        target = new QLabel("?", master.get());
        target->setFixedSize(40, 44);
        master->show();
        tip = new ToolTip(master.get());
        tip->set_scheduler([this](int delay_ms, std::function<void()> step) {
            EXPECT_EQ(delay_ms, ToolTip::FADE_MS);
            queue.push_back(std::move(step));
        });
    }

    // Runs scheduled steps in order until none is left or `limit` ran.
    void run_steps(std::size_t limit = 1000) {
        for (std::size_t i = 0; i < limit && !queue.empty(); ++i) {
            auto step = std::move(queue.front());
            queue.erase(queue.begin());
            step();
            seen.push_back(tip->opacity());
        }
    }

    std::unique_ptr<QWidget> master;
    QLabel* target = nullptr;
    ToolTip* tip = nullptr;
    std::vector<std::function<void()>> queue;
    std::vector<double> seen;
};

// Fade-in takes sixteen steps, and fade-out fifteen.
TEST_F(ToolTipSteps, FadeInSixteenFadeOutFifteen) {
    EXPECT_FALSE(tip->isVisible());  // nothing stands on screen before a hover
    tip->fadein(0.0, "help", target);
    seen.push_back(tip->opacity());
    run_steps();
    ASSERT_EQ(seen.size(), 16u);
    double expected = 0.0;
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i], expected) << i;
        expected += ToolTip::FADE_INC;
    }
    EXPECT_EQ(seen.back(), 1.0);
    EXPECT_TRUE(tip->isVisible());
    EXPECT_EQ(tip->label()->text(), " help ");

    seen.clear();
    tip->fadeout(1.0 - ToolTip::FADE_INC, true);
    seen.push_back(tip->opacity());
    run_steps();
    ASSERT_EQ(seen.size(), 15u);
    EXPECT_EQ(seen.front(), 1.0 - 0.07);
    EXPECT_GT(seen[13], 0.0);
    EXPECT_LT(seen[13], 0.03);
    EXPECT_EQ(seen.back(), 0.0);
    EXPECT_FALSE(tip->isVisible());
}

// Leaving during the fade-in jumps to 0.93; entering during the fade-out restarts.
TEST_F(ToolTipSteps, LeaveAndEntryMidFade) {
    tip->fadein(0.0, "help", target);
    run_steps(3);  // 0.07, 0.14, 0.21
    EXPECT_NEAR(tip->opacity(), 0.21, 1e-9);
    tip->fadeout(1.0 - ToolTip::FADE_INC, true);
    EXPECT_EQ(tip->opacity(), 1.0 - 0.07);
    seen.clear();
    run_steps(2);  // the pending fade-in step ends silently, then the fade-out goes on
    EXPECT_EQ(seen[0], 1.0 - 0.07);
    EXPECT_NEAR(seen[1], 0.86, 1e-9);

    tip->fadein(0.0, "again", target);
    EXPECT_FALSE(tip->fout());
    EXPECT_EQ(tip->opacity(), 0.0);
    seen.clear();
    run_steps();
    EXPECT_EQ(tip->opacity(), 1.0);  // the old fade-out ended at its next step
    EXPECT_EQ(tip->label()->text(), " again ");
}

// Beside the target, centred, with truncation.
TEST(ToolTipPlacement, BesideTargetCentred) {
    // A 44 pixel high target and a 101 pixel high label: -28.5 becomes -28.
    EXPECT_EQ(ToolTip::placement(QRect(100, 200, 30, 44), QSize(80, 101)), QPoint(132, 172));
    EXPECT_EQ(ToolTip::placement(QRect(0, 0, 30, 40), QSize(80, 20)), QPoint(32, 10));
}

TEST_F(ToolTipSteps, PointerEventsDriveTheFade) {
    tip->bind(target, "line one\nline two");
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(target, &enter);
    EXPECT_EQ(tip->label()->text(), " line one\nline two ");
    EXPECT_EQ(tip->size(), tip->label()->sizeHint());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(target, &leave);
    EXPECT_TRUE(tip->fout());
}

// Beside its mark when there is room; on the mark's left at the screen's right
// edge, and moved up at its bottom, so no help text is cut by the screen.
TEST(ToolTipPlacement, StaysOnTheScreen) {
    const QRect screen(0, 0, 1366, 768);
    const QSize help(600, 100);
    const struct {
        QRect mark;
        QPoint at;
    } cases[] = {
        {{100, 300, 40, 44}, {142, 272}},   // room on the right: as before
        {{1300, 300, 40, 44}, {698, 272}},  // right edge: on the left of the mark
        {{1300, 740, 40, 28}, {698, 668}},  // bottom right corner: left and up
        {{100, 0, 40, 20}, {142, 0}},       // top edge: down to the screen
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToolTip::placement(c.mark, help, screen), c.at)
            << c.mark.x() << "," << c.mark.y();
    }
    // No room on either side: as far left as the text fits on the screen.
    EXPECT_EQ(ToolTip::placement({300, 300, 40, 44}, QSize(1200, 100), screen), QPoint(166, 272));
    // On a second screen right of the first, the text stays on the mark's screen.
    const QRect second(1366, 0, 1366, 768);
    EXPECT_EQ(ToolTip::placement({2600, 300, 40, 44}, help, second), QPoint(1998, 272));
    EXPECT_EQ(ToolTip::placement({1400, 300, 40, 44}, QSize(1300, 100), second), QPoint(1432, 272));
}

// From the keyboard: Enter or Space opens the help, Escape or leaving the
// mark closes it; Escape with no help open is left to the dialog.
TEST_F(ToolTipSteps, KeysOpenAndCloseTheHelp) {
    tip->bind(target, "help");
    target->setFocusPolicy(Qt::TabFocus);
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        EXPECT_TRUE(QApplication::sendEvent(target, &press));
        EXPECT_EQ(tip->label()->text(), " help ") << key;
        run_steps();
        EXPECT_EQ(tip->opacity(), 1.0) << key;
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        EXPECT_TRUE(QApplication::sendEvent(target, &escape));
        EXPECT_TRUE(tip->fout());
        run_steps();
        EXPECT_EQ(tip->opacity(), 0.0) << key;
    }
    // Closed: Escape is not taken.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    escape.ignore();
    QApplication::sendEvent(target, &escape);
    EXPECT_FALSE(escape.isAccepted());

    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    QApplication::sendEvent(target, &space);
    run_steps();
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(target, &out);
    EXPECT_TRUE(tip->fout());
    run_steps();
    EXPECT_EQ(tip->opacity(), 0.0);
}

}  // namespace
}  // namespace ostrelle
