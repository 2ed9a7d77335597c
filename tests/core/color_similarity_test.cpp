#include "core/color_similarity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ostrelle {
namespace {

using test::TempDir;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kMarker{254, 174, 201};

TEST(Oklab, WorksOnRawValuesWithTheReferenceCoefficients) {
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

TEST(DistanceSum, EachColourOfTheFirstPaletteFindsItsNearest) {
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

TEST(DistanceSum, EmptyPalettesGiveZero) {
    CaptureStdout();
    EXPECT_EQ(compute_colors_min_distances_sum({kWhite, kBlack}, {}), 0.0);
    EXPECT_EQ(GetCapturedStdout(), "No colors found\nNo colors found\n");

    CaptureStdout();
    EXPECT_EQ(compute_colors_min_distances_sum({}, {kWhite}), 0.0);
    EXPECT_EQ(GetCapturedStdout(), "");
}

class MockupRanking : public testing::Test {
protected:
    std::string mockup(const std::string& name, const std::string& sidecar_text) {
        const std::string path = dir.file(name);
        const std::string stem = path.substr(0, path.rfind('.'));
        if (!sidecar_text.empty()) test::write_text(stem + ".json", sidecar_text);
        return path;
    }

    TempDir dir;
};

TEST_F(MockupRanking, SortsStablyByDistanceAndFlagsPng) {
    const std::vector<std::string> paths = {
        mockup("far.jpg", R"({"contours": [[1, 2, 3, 4]], "colors": [[0, 0, 0]]})"),
        mockup("tie_first.png",
               R"({"contours": [[5, 6, 7, 8], [1, 1, 2, 2]], "colors": [[250, 250, 250]]})"),
        mockup("tie_second.webp", R"({"contours": [], "colors": [[250, 250, 250], [0, 0, 0]]})"),
        mockup("near.jpeg", R"({"contours": [[0, 0, 9, 9]], "colors": [[255, 255, 255]]})"),
    };
    const std::vector<RankingEntry> ranking =
        get_sorted_list_of_mockups_by_distance({kWhite}, paths);

    ASSERT_EQ(ranking.size(), 4u);
    EXPECT_EQ(ranking[0].mockup_path, paths[3]);
    EXPECT_EQ(ranking[0].distance_sum, 0.0);
    EXPECT_FALSE(ranking[0].transparent);
    EXPECT_EQ(ranking[1].mockup_path, paths[1]);
    EXPECT_TRUE(ranking[1].transparent);
    EXPECT_EQ(ranking[1].frames, (std::vector<Frame>{{5, 6, 7, 8}, {1, 1, 2, 2}}));
    EXPECT_EQ(ranking[2].mockup_path, paths[2]);
    EXPECT_FALSE(ranking[2].transparent);
    EXPECT_TRUE(ranking[2].frames.empty());  // ranked like any other
    EXPECT_EQ(ranking[1].distance_sum, ranking[2].distance_sum);
    EXPECT_EQ(ranking[3].mockup_path, paths[0]);
    EXPECT_DOUBLE_EQ(ranking[3].distance_sum, compute_color_distance(kWhite, kBlack));
}

TEST_F(MockupRanking, LeavesOutUnusableSidecarsWithOneLineEach) {
    const std::string good =
        mockup("good.jpg", R"({"contours": [[1, 2, 3, 4]], "colors": [[9, 9, 9]]})");
    const std::string missing = mockup("missing.jpg", "");
    const std::string no_colors = mockup("no_colors.jpg", R"({"contours": [[1, 2, 3, 4]]})");
    const std::string no_contours = mockup("no_contours.png", R"({"colors": [[1, 2, 3]]})");
    const std::string broken = mockup("broken.jpg", R"({"contours": [[1, 2, )");
    const std::string short_color =
        mockup("short_color.jpg", R"({"contours": [[1, 2, 3, 4]], "colors": [[1, 2]]})");
    const std::string odd_frame =
        mockup("odd_frame.jpg", R"({"contours": [[1, 2, 3]], "colors": [[1, 2, 3]]})");
    const std::string not_object = mockup("not_object.jpg", R"([1, 2, 3])");

    CaptureStdout();
    const std::vector<RankingEntry> ranking = get_sorted_list_of_mockups_by_distance(
        {kWhite},
        {missing, no_colors, good, no_contours, broken, short_color, odd_frame, not_object});
    const std::string out = GetCapturedStdout();

    ASSERT_EQ(ranking.size(), 1u);
    EXPECT_EQ(ranking[0].mockup_path, good);

    EXPECT_NE(out.find("No json file found for " + missing + "\n"), std::string::npos);
    EXPECT_NE(out.find("No contours or colors found for " + no_colors + "\n"), std::string::npos);
    EXPECT_NE(out.find("No contours or colors found for " + no_contours + "\n"), std::string::npos);
    std::size_t lines = 0;
    for (const char c : out) lines += c == '\n';
    EXPECT_EQ(lines, 7u) << out;
    const std::string broken_json = broken.substr(0, broken.size() - 4) + ".json";
    EXPECT_NE(out.find("Cannot read the json file of " + broken + ": not valid JSON in " +
                       broken_json + ": "),
              std::string::npos);
    for (const std::string& path : {short_color, odd_frame}) {
        EXPECT_NE(out.find("Unusable contours or colors in the json file of " + path + "\n"),
                  std::string::npos)
            << path;
    }
    EXPECT_NE(out.find("The json file of " + not_object + " does not hold an object\n"),
              std::string::npos);
}

class PaletteLookup : public testing::Test {
protected:
    std::string artwork(const std::string& name, int r, int g, int b) {
        const std::string path = dir.file(name);
        test::save_image(path, test::flat_image(8, 6, r, g, b));
        return path;
    }

    TempDir dir;
    PaletteCache cache;
};

TEST_F(PaletteLookup, ComputesEachPathOnceAndKeysByExactString) {
    const std::string path = artwork("a.png", 30, 140, 60);
    const std::optional<Palette> first = get_colors(path, cache);
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->empty());
    EXPECT_LE(first->size(), 2u);

    // Served from the cache: the file is no longer needed.
    std::filesystem::remove(path);
    EXPECT_EQ(get_colors(path, cache), first);
    EXPECT_EQ(cache.size(), 1u);

    // Another spelling of a path is another key.
    const std::string other = artwork("b.png", 30, 140, 60);
    const std::string same_file = dir.path() + "/./b.png";
    EXPECT_EQ(get_colors(other, cache), get_colors(same_file, cache));
    EXPECT_EQ(cache.size(), 3u);
}

TEST_F(PaletteLookup, AnUnreadableImageIsReportedOnceAndGivesNothing) {
    const std::string path = dir.file("broken.png");
    test::write_text(path, "not an image");

    CaptureStdout();
    EXPECT_FALSE(get_colors(path, cache).has_value());
    EXPECT_FALSE(get_colors(path, cache).has_value());
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(path), std::string::npos);
}

TEST_F(PaletteLookup, SimilarImagesAreSortedStablyWithoutTheInputItself) {
    const std::string input = artwork("input.png", 200, 40, 40);
    const std::string far = artwork("far.png", 20, 40, 220);
    const std::string tie_first = artwork("tie_first.png", 190, 50, 40);
    const std::string broken = dir.file("broken.png");
    test::write_text(broken, "not an image");
    const std::string tie_second = artwork("tie_second.png", 190, 50, 40);
    const std::string middle = artwork("middle.png", 150, 120, 40);

    const std::optional<Palette> colors = get_colors(input, cache);
    ASSERT_TRUE(colors.has_value());
    const std::vector<std::string> images = {far, tie_first, input, broken, tie_second, middle};

    testing::internal::CaptureStdout();
    const std::vector<std::string> similar =
        get_sorted_List_of_similar_images(input, *colors, images, cache);
    GetCapturedStdout();
    EXPECT_EQ(similar, (std::vector<std::string>{tie_first, tie_second, middle, far}));
    EXPECT_EQ(cache.size(), images.size());  // every palette of the folder is now known

    EXPECT_TRUE(get_sorted_List_of_similar_images(input, *colors, {input}, cache).empty());
}

}  // namespace
}  // namespace ostrelle
