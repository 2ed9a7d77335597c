// A run over many artwork folders with one small artwork each, as a shop
// export tree may hold: the scan, the grouping and the run engine, measured
// over a small tree and a large one in one go. It reports the time per
// folder of the large tree against the small one (1.0: the run scales with
// the number of folders), the growth of peak memory, and the most
// descriptors the process held open at once during each run.
//
//   folders_bench [large [small]]     (default 20000 and 1000 folders)
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/compose/engine.h"
#include "core/io/file_io.h"
#include "core/io/output.h"
#include "core/library/library_scan.h"
#include "core/library/sidecar.h"
#include "core/run/batch.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrelle;
using Clock = std::chrono::steady_clock;

constexpr int kBases = 4;

// The run's lines are not what this program measures, and kept they would
// add to its memory.
class NoLines final : public Log {
public:
    void add(Line) override {}
};

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int open_descriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
        count -= 3;  // ".", ".." and the listing itself
    }
    return count;
}

void write_png(const std::string& path, int width, int height, cv::Scalar bgr) {
    fs::create_directories(fs::path(path).parent_path());
    cv::imwrite(path, cv::Mat(height, width, CV_8UC3, bgr));
}

// Base mockups of 400 by 300 pixels with one frame each, and `folders`
// folders of one 40 by 30 artwork each.
void make_library(const std::string& root, int folders) {
    for (int b = 0; b < kBases; ++b) {
        const std::string path = root + "/bases/room" + std::to_string(b) + ".png";
        write_png(path, 400, 300, cv::Scalar(60 + 30 * b, 120, 200 - 30 * b));
        write_file_atomic(sidecar_path(path),
                          R"({"contours": [[100, 80, 160, 120]], "colors": [[)" +
                              std::to_string(200 - 30 * b) + ", 120, " +
                              std::to_string(60 + 30 * b) + "]]}");
    }
    for (int f = 0; f < folders; ++f) {
        write_png(root + "/art/f" + std::to_string(f) + "/a.png", 40, 30,
                  cv::Scalar(f % 200, 100, 200 - f % 200));
    }
}

struct Measured {
    double seconds = 0;
    long long mockups = 0;
    int most_descriptors = 0;
    long peak_kib = 0;
};

Measured measure(const std::string& root, int folders) {
    make_library(root, folders);
    Measured measured;
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        while (!done) {
            const int now = open_descriptors();
            if (now > most) most = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    const auto start = Clock::now();
    NoLines log;
    RunInput input;
    input.mockups_paths = scan_folder(root + "/bases", true, log).chosen;
    input.groups = divide_images_by_folder(scan_folder(root + "/art", false, log).chosen);
    input.mockups_limit_per_image = 1;
    input.ar_diff_limit = 2.0;
    RunProgress progress;
    const RunTotals totals = run_mockups(input, RunOptions{}, progress, log);
    measured.seconds = std::chrono::duration<double>(Clock::now() - start).count();

    done = true;
    sampler.join();
    measured.mockups = totals.mockups_created;
    measured.most_descriptors = most;
    measured.peak_kib = peak_rss_kib();
    if (totals.mockups_created != folders || !totals.failures.empty()) {
        std::fprintf(stderr, "expected %d mockups, made %lld with %zu failed folders\n", folders,
                     totals.mockups_created, totals.failures.size());
        std::exit(1);
    }
    return measured;
}

}  // namespace

int main(int argc, char** argv) {
    const int large = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int small = argc > 2 ? std::atoi(argv[2]) : 1000;
    const fs::path root =
        fs::temp_directory_path() / ("ostrelle-folders-bench-" + std::to_string(::getpid()));

    const Measured s = measure((root / "small").string(), small);
    const Measured l = measure((root / "large").string(), large);
    fs::remove_all(root);

    std::printf("folders: %d and %d, one mockup each\n", small, large);
    std::printf("time: %.1f s and %.1f s; per folder, large against small: %.2f\n", s.seconds,
                l.seconds, (l.seconds / large) / (s.seconds / small));
    std::printf("peak memory: %.0f MiB after the small run, %.0f MiB after the large: %.2f\n",
                s.peak_kib / 1024.0, l.peak_kib / 1024.0,
                static_cast<double>(l.peak_kib) / static_cast<double>(s.peak_kib));
    std::printf("descriptors open at most: %d and %d\n", s.most_descriptors, l.most_descriptors);
    return 0;
}
