#include "core/run/progress_text.h"

#include <gtest/gtest.h>

namespace ostrelle {
namespace {

// Counts, and the time left once the pace is known.
TEST(ProgressText, TimeLeftOnceThePaceIsKnown) {
    const struct {
        long long done;
        long long total;
        double elapsed;
        const char* text;
    } cases[] = {
        {0, 70, 10.0, "Mockups: 0 of 70"},                      // no pace yet
        {5, 70, 1.0, "Mockups: 5 of 70"},                       // too early to tell
        {10, 70, 20.0, "Mockups: 10 of 70, about 2 min left"},  // 2 s a mockup, 60 to go
        {69, 70, 69.0, "Mockups: 69 of 70, about 1 s left"},
        {35, 70, 3500.0, "Mockups: 35 of 70, about 58 min left"},
        {10, 1000, 40.0, "Mockups: 10 of 1000, about 1 h 6 min left"},
        {70, 70, 140.0, "Mockups: 70 of 70"},  // done
        {0, 0, 5.0, "Mockups: 0 of 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mockups_progress_text(c.done, c.total, c.elapsed), c.text) << c.text;
    }
    EXPECT_EQ(format_time_left(7200.0), "about 2 h");
    EXPECT_EQ(format_time_left(0.2), "about 1 s");
}

}  // namespace
}  // namespace ostrelle
