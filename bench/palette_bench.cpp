// Palette extraction against decoding the same file: the extractor runs on every
// artwork of a run, so it has to stay cheap next to the decode it follows.
// Prints the ratio of the two times; no absolute time means much across machines.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/io/file_io.h"
#include "core/io/image_io.h"
#include "core/library/palette.h"
#include "recording_reporter.h"

namespace {

namespace fs = std::filesystem;

std::string g_photo_path;

// A photograph-like 2000 x 1500 picture: smooth light, a few walls and frames,
// sensor noise, so that the histogram is well filled and the JPEG is realistic.
cv::Mat make_photo() {
    cv::Mat photo(1500, 2000, CV_8UC3);
    for (int y = 0; y < photo.rows; ++y) {
        auto* row = photo.ptr<cv::Vec3b>(y);
        for (int x = 0; x < photo.cols; ++x) {
            row[x] = cv::Vec3b(static_cast<uchar>(90 + x / 25), static_cast<uchar>(120 + y / 20),
                               static_cast<uchar>(170 - x / 30 + y / 40));
        }
    }
    cv::rectangle(photo, {0, 1100}, {2000, 1500}, {60, 80, 110}, -1);
    cv::rectangle(photo, {300, 250}, {800, 900}, {30, 30, 30}, 20);
    cv::rectangle(photo, {320, 270}, {780, 880}, {201, 174, 254}, -1);
    cv::rectangle(photo, {1200, 300}, {1600, 700}, {230, 230, 235}, 15);
    cv::circle(photo, {1500, 1000}, 180, {40, 140, 60}, -1);
    cv::Mat noise(photo.size(), CV_8UC3);
    cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(6));
    cv::add(photo, noise, photo);
    return photo;
}

void BM_Decode(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ostrelle::read_image_rgba(g_photo_path));
    }
}

void BM_Palette(benchmark::State& state) {
    const cv::Mat rgba = ostrelle::read_image_rgba(g_photo_path);
    const int color_count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ostrelle::extract_palette(rgba, color_count, 1));
    }
}

BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Palette)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = fs::temp_directory_path() / "ostrelle-palette-bench";
    fs::create_directories(folder);
    g_photo_path = (folder / "room.jpg").string();
    ostrelle::write_image(g_photo_path, make_photo());

    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double decode = reporter.seconds("BM_Decode");
    if (decode > 0) {
        for (const auto& [name, time] : reporter.all_seconds()) {
            if (name.rfind("BM_Palette", 0) != 0) continue;
            std::printf("palette/decode CPU time ratio (%s, 2000x1500 JPEG): %.3f\n", name.c_str(),
                        time / decode);
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
