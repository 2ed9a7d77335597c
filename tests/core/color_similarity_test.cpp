#include "core/plan/color_similarity.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrelle {
namespace {

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kMarker{254, 174, 201};

// Works on raw values, with the reference coefficients.
TEST(Oklab, ReferenceCoefficientsOnRawValues) {
    // Raw 0..255 input: white lands at the cube root of 255, not at 1.
    const Oklab white = linear_srgb_to_oklab(kWhite);
    EXPECT_NEAR(white.L, 6.341325663998627, 1e-12);
    EXPECT_NEAR(white.a, 0.0, 1e-6);
    EXPECT_NEAR(white.b, 0.0, 1e-6);

    // Red exercises every coefficient of both matrices.
    const Oklab red = linear_srgb_to_oklab({255, 0, 0});
    EXPECT_NEAR(red.L, 3.9820694700993617, 1e-12);
    EXPECT_NEAR(red.a, 1.425929909329217, 1e-12);
    EXPECT_NEAR(red.b, 0.7980323678005043, 1e-12);
}

TEST(ColorDistance, KnownFigures) {
    EXPECT_NEAR(compute_color_distance(kBlack, kWhite), 6.3413256639986315, 1e-12);
    EXPECT_NEAR(compute_color_distance(kMarker, kWhite), 0.6036859110433829, 1e-12);
    EXPECT_EQ(compute_color_distance(kMarker, kMarker), 0.0);
    EXPECT_EQ(compute_color_distance(kWhite, kBlack), compute_color_distance(kBlack, kWhite));
}

// Each colour of the first palette finds its nearest.
TEST(DistanceSum, EachColourFindsItsNearest) {
    const double black_white = compute_color_distance(kBlack, kWhite);
    struct Case {
        Palette image_colors;
        Palette mockup_colors;
        double expected;
    };
    const std::vector<Case> cases = {
        {{kWhite, kBlack}, {kWhite}, black_white},
        {{kWhite, kBlack}, {kBlack, kWhite}, 0.0},
        // Not symmetric: unmatched colours of the second palette do not count.
        {{kBlack}, {kBlack, kWhite}, 0.0},
        {{kBlack, kWhite}, {kBlack}, black_white},
        {{kMarker, kBlack},
         {kWhite, {10, 10, 10}},
         compute_color_distance(kMarker, kWhite) + compute_color_distance(kBlack, {10, 10, 10})},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(compute_colors_min_distances_sum(c.image_colors, c.mockup_colors),
                         c.expected);
    }
}

// The line that says so comes from the plans that rank (folder_plan_test).
TEST(DistanceSum, EmptyPalettesGiveZero) {
    EXPECT_EQ(compute_colors_min_distances_sum({kWhite, kBlack}, {}), 0.0);
    EXPECT_EQ(compute_colors_min_distances_sum({}, {kWhite}), 0.0);
}

}  // namespace
}  // namespace ostrelle
