// One folder job over a small generated library, reported as ratios to the
// cost of decoding and re-encoding one base mockup (the floor for every
// mockup the job writes), so the figures mean the same on any machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/compose/engine.h"
#include "core/io/file_io.h"
#include "core/io/image_io.h"
#include "core/library/sidecar.h"
#include "core/plan/folder_plan.h"
#include "core/plan/usage_history.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace ostrelle;

constexpr int kBaseMockups = 12;
constexpr int kArtworks = 4;
constexpr int kLimit = 3;

// The job's diagnostic lines would drown the report.
class QuietStdout {
public:
    QuietStdout() {
#ifndef _WIN32
        std::fflush(stdout);
        saved_ = dup(1);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
#endif
    }
    ~QuietStdout() {
#ifndef _WIN32
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
#endif
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

// A photograph-like picture: smooth colour blobs with a little grain, so the
// codecs work as hard as on a real photo.
cv::Mat textured(int width, int height, unsigned seed) {
    cv::RNG rng(seed);
    cv::Mat small(height / 40 + 2, width / 40 + 2, CV_8UC3);
    rng.fill(small, cv::RNG::UNIFORM, 40, 230);
    cv::Mat picture;
    cv::resize(small, picture, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    cv::Mat grain(height, width, CV_8UC3);
    rng.fill(grain, cv::RNG::NORMAL, 0, 6);
    cv::add(picture, grain, picture);
    return picture;
}

struct Library {
    Library() {
        root = (fs::temp_directory_path() /
                ("ostrelle-bench-" + std::to_string(std::random_device{}())))
                   .string();
        fs::create_directories(root + "/bases");
        fs::create_directories(root + "/art");
        for (int i = 0; i < kBaseMockups; ++i) {
            const std::string path = root + "/bases/room_" + std::to_string(i) + ".jpg";
            write_image(path, textured(1600, 1067, 100 + i));
            // Every fourth room has a second, smaller frame.
            Json frames = Json::array({Json::array({500, 250, 600, 450})});
            if (i % 4 == 3) frames.push_back(Json::array({1200, 300, 300, 225}));
            const int grey = 60 + 12 * i;
            Json sidecar = Json::object();
            sidecar["contours"] = frames;
            sidecar["colors"] = Json::array(
                {Json::array({grey, grey - 10, grey + 5}), Json::array({230, 225, 215})});
            write_file_atomic(sidecar_path(path), to_compact_json(sidecar));
            mockups.push_back(path);
        }
        for (int i = 0; i < kArtworks; ++i) {
            const std::string path = root + "/art/artwork_" + std::to_string(i) + ".jpg";
            write_image(path, textured(1200, 900, 7 + i));
            artworks.push_back(path);
        }
    }
    ~Library() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Outputs and history of the previous job go, so every job does the same work.
    void reset() const {
        for (const auto& entry : fs::directory_iterator(root + "/art")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("mockup_output") || name == kHistoryFileName) fs::remove(entry);
        }
    }

    std::string root;
    std::vector<std::string> mockups;
    std::vector<std::string> artworks;
};

const Library& library() {
    static const Library instance;
    return instance;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Decoding one base mockup and writing it back as JPEG: what every mockup costs at least.
double decode_encode_seconds() {
    static const double seconds = [] {
        const Library& lib = library();
        const std::string out = lib.root + "/reference.jpg";
        constexpr int kRounds = 8;
        const auto start = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            write_image(out, read_image(lib.mockups[i % lib.mockups.size()]));
        }
        return seconds_since(start) / kRounds;
    }();
    return seconds;
}

// The folder run on its own: one worker, as a run of that folder alone.
void BM_FolderJob(benchmark::State& state) {
    const Library& lib = library();
    const double reference = decode_encode_seconds();
    const RunInput input{lib.mockups, {lib.artworks}, kLimit, 1.5, {}};
    RunOptions options;
    options.workers = 1;
    double job_seconds = 0.0;
    long long mockups = 0;
    long long jobs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        lib.reset();
        state.ResumeTiming();
        const auto start = Clock::now();
        RunTotals totals;
        {
            QuietStdout quiet;
            StdoutLog log;
            RunProgress progress;
            totals = run_mockups(input, options, progress, log);
        }
        job_seconds += seconds_since(start);
        mockups += totals.mockups_created;
        ++jobs;
    }
    state.counters["mockups_per_job"] = static_cast<double>(mockups) / static_cast<double>(jobs);
    state.counters["per_mockup_vs_decode_encode"] =
        job_seconds / static_cast<double>(mockups) / reference;
    state.counters["job_vs_decode_encode"] = job_seconds / static_cast<double>(jobs) / reference;
}
BENCHMARK(BM_FolderJob)->Unit(benchmark::kMillisecond)->Iterations(3);

// What a run does before composing, artwork palettes aside: the sidecars read
// once, then every decision of the folder (rankings, companions, names).
void BM_Plan(benchmark::State& state) {
    const Library& lib = library();
    const double reference = decode_encode_seconds();
    lib.reset();
    ArtworkInfos infos;
    for (const std::string& artwork : lib.artworks) infos[artwork] = read_artwork_info(artwork);
    double seconds = 0.0;
    long long rounds = 0;
    for (auto _ : state) {
        QuietStdout quiet;
        StdoutLog log;
        const auto start = Clock::now();
        FolderPlan plan = start_folder_plan(lib.artworks);
        BaseMockupCheck bases;
        plan_folder(plan, load_mockup_library(lib.mockups, log), infos, bases, lib.artworks, kLimit,
                    1.5, log);
        benchmark::DoNotOptimize(plan);
        seconds += seconds_since(start);
        ++rounds;
    }
    state.counters["plan_vs_decode_encode"] = seconds / static_cast<double>(rounds) / reference;
}
BENCHMARK(BM_Plan)->Unit(benchmark::kMicrosecond);

// One artwork's palette and header size (one read, a reduced decode and the
// median cut), paid once per artwork per run.
void BM_ArtworkPalette(benchmark::State& state) {
    const Library& lib = library();
    const double reference = decode_encode_seconds();
    double seconds = 0.0;
    long long rounds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(read_artwork_info(lib.artworks[0]));
        seconds += seconds_since(start);
        ++rounds;
    }
    state.counters["palette_vs_decode_encode"] = seconds / static_cast<double>(rounds) / reference;
}
BENCHMARK(BM_ArtworkPalette)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
