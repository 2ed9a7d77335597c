#include "app/tool_tip.h"

#include <gtest/gtest.h>

#include <QLabel>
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

}  // namespace
}  // namespace ostrelle
