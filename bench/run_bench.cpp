// A whole run over a generated library of realistic size, reported as ratios
// measured in one go: the run's time against the codec floor (decoding every
// distinct input once and encoding every output once, on one thread with its
// memory reused), the speed-up from one to two workers for many folders and
// for one big folder, peak memory against the picture cache's budget, and a
// run of shop-sized mockups (2000 px) against a full-size one.
//
// Each measurement runs in a child process of its own, so that its peak
// memory is its own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/compose/engine.h"
#include "core/compose/image_cache.h"
#include "core/io/file_io.h"
#include "core/io/image_io.h"
#include "core/io/json_format.h"
#include "core/io/output_encoder.h"
#include "core/library/sidecar.h"
#include "core/plan/usage_history.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ostrelle;
using Clock = std::chrono::steady_clock;

constexpr int kBaseMockups = 12;
constexpr int kBaseWidth = 4000;
constexpr int kBaseHeight = 3000;
constexpr int kFolders = 4;
constexpr int kArtworksPerFolder = 6;
constexpr int kLimit = 5;
constexpr double kArLimit = 2.0;
constexpr std::size_t kSmallBudget = std::size_t{256} << 20;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A photograph-like picture: smooth colour blobs with a little grain, so the
// codecs work as hard as on a real photo.
cv::Mat textured(int width, int height, unsigned seed, cv::Scalar tint) {
    cv::RNG rng(seed);
    cv::Mat small(height / 60 + 2, width / 60 + 2, CV_8UC3);
    rng.fill(small, cv::RNG::UNIFORM, 30, 200);
    cv::Mat picture;
    cv::resize(small, picture, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    cv::add(picture, tint, picture);
    cv::Mat grain(height, width, CV_8UC3);
    rng.fill(grain, cv::RNG::NORMAL, 0, 5);
    cv::add(picture, grain, picture);
    return picture;
}

// A room is written as preparation leaves it, with a restart marker after
// every row of 16-pixel MCUs, so that its mockups can keep its coded rows.
void write_jpeg(const std::string& path, const cv::Mat& picture, bool room = false) {
    std::vector<unsigned char> bytes;
    const int restart_interval = room ? (picture.cols + 15) / 16 : 0;
    cv::imencode(".jpg", picture, bytes,
                 {cv::IMWRITE_JPEG_QUALITY, 92, cv::IMWRITE_JPEG_RST_INTERVAL, restart_interval});
    write_file_atomic(path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Base mockups with one to three white frames and their sidecars; the
// artworks twice, once in four folders and once all in one.
void make_library(const std::string& root) {
    fs::create_directories(root + "/bases");
    for (int i = 0; i < kBaseMockups; ++i) {
        const cv::Scalar tint(10 * (i % 5), 8 * (i % 3), 12 * (i % 4));
        cv::Mat room = textured(kBaseWidth, kBaseHeight, 100 + i, tint);
        Json frames = Json::array();
        const int count = 1 + i % 3;
        const std::vector<cv::Rect> areas = {
            {600, 500, 1300, 1000}, {2300, 600, 700, 900}, {3200, 700, 500, 650}};
        for (int f = 0; f < count; ++f) {
            room(areas[f]).setTo(cv::Scalar(255, 255, 255));
            frames.push_back(
                Json::array({areas[f].x, areas[f].y, areas[f].width, areas[f].height}));
        }
        const std::string path = root + "/bases/room_" + std::to_string(i) + ".jpg";
        write_jpeg(path, room, true);
        const cv::Scalar mean = cv::mean(room);
        Json sidecar = Json::object();
        sidecar["contours"] = frames;
        sidecar["colors"] =
            Json::array({Json::array({static_cast<int>(mean[2]), static_cast<int>(mean[1]),
                                      static_cast<int>(mean[0])}),
                         Json::array({200 - 9 * i, 60 + 11 * i, 120})});
        write_file_atomic(sidecar_path(path), to_compact_json(sidecar));
    }
    const std::vector<cv::Size> shapes = {{2400, 3000}, {3000, 2000}, {2500, 2500},
                                          {2100, 2800}, {3200, 2400}, {1800, 2700}};
    for (int folder = 0; folder < kFolders; ++folder) {
        fs::create_directories(root + "/many/folder_" + std::to_string(folder));
        fs::create_directories(root + "/one/all");
        for (int i = 0; i < kArtworksPerFolder; ++i) {
            const int n = folder * kArtworksPerFolder + i;
            const cv::Scalar tint(7 * (n % 9), 5 * (n % 7), 9 * (n % 5));
            const cv::Size shape = shapes[static_cast<std::size_t>(n) % shapes.size()];
            const std::string name = "artwork_" + std::to_string(n) + ".jpg";
            const std::string path = root + "/many/folder_" + std::to_string(folder) + "/" + name;
            write_jpeg(path, textured(shape.width, shape.height, 1000 + n, tint));
            fs::copy_file(path, root + "/one/all/" + name);
        }
    }
}

std::vector<std::string> sorted_files(const std::string& folder, const std::string& extension) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(extension) && !name.starts_with("mockup_output")) {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

RunInput run_input(const std::string& root, const std::string& art) {
    RunInput input;
    input.mockups_paths = sorted_files(root + "/bases", ".jpg");
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(root + "/" + art)) {
        folders.push_back(entry.path().string());
    }
    std::sort(folders.begin(), folders.end());
    for (const std::string& folder : folders) input.groups.push_back(sorted_files(folder, ".jpg"));
    input.mockups_limit_per_image = kLimit;
    input.ar_diff_limit = kArLimit;
    return input;
}

// Outputs and histories of the previous run go, so every run does the same work.
void reset(const std::string& root, const std::string& art) {
    for (const auto& entry : fs::recursive_directory_iterator(root + "/" + art)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("mockup_output") || name == kHistoryFileName) fs::remove(entry);
    }
}

void report(const std::string& file, double seconds, long long mockups) {
    std::ofstream(file) << seconds << " " << mockups << "\n";
}

// Children. Their diagnostic lines go to /dev/null: the parent reads a file.
// `look` is "light" for room light, or an output format's name.
int child_run(const std::string& root, const std::string& art, int workers, std::size_t budget,
              const std::string& result_file, int long_edge = 0, const std::string& look = {}) {
    reset(root, art);
    RunInput input = run_input(root, art);
    input.output.long_edge = long_edge;
    input.room_light = look == "light";
    if (const auto format = output_format_named(look)) input.output.format = *format;
    // The program has read image headers before any run (its folder scans),
    // so the image format plugins are loaded already.
    get_image_size(input.mockups_paths.front());
    RunOptions options;
    options.workers = workers;
    options.cache_budget = budget;
    RunProgress progress;
    StdoutLog log;
    const auto start = Clock::now();
    const RunTotals totals = run_mockups(input, options, progress, log);
    report(result_file, seconds_since(start), totals.mockups_created);
    return totals.failures.empty() && totals.write_failures.empty() ? 0 : 1;
}

// Decodes every distinct input once and encodes every output of the last run
// once, on one thread into reused buffers.
int child_floor(const std::string& root, const std::string& art, const std::string& result_file) {
    const RunInput input = run_input(root, art);
    std::vector<std::string> inputs = input.mockups_paths;
    std::vector<std::string> outputs;
    for (const Group& group : input.groups) {
        inputs.insert(inputs.end(), group.begin(), group.end());
        for (const auto& entry : fs::directory_iterator(folder_part(group.front()))) {
            if (entry.path().filename().string().starts_with("mockup_output")) {
                outputs.push_back(entry.path().string());
            }
        }
    }
    cv::setNumThreads(1);
    double seconds = 0;
    cv::Mat picture;
    for (const std::string& path : inputs) {
        const auto start = Clock::now();
        const std::vector<unsigned char> bytes = read_binary_file(path);
        cv::imdecode(bytes, cv::IMREAD_COLOR, &picture);
        seconds += seconds_since(start);
    }
    std::vector<unsigned char> encoded;
    for (const std::string& path : outputs) {
        cv::imdecode(read_binary_file(path), cv::IMREAD_COLOR, &picture);
        const auto start = Clock::now();
        cv::imencode(".jpg", picture, encoded);
        seconds += seconds_since(start);
    }
    report(result_file, seconds, static_cast<long long>(outputs.size()));
    return 0;
}

struct Measurement {
    double seconds = 0;
    long long mockups = 0;
    double peak_mb = 0;
};

Measurement spawn(const std::vector<std::string>& args) {
    const std::string result_file =
        (fs::temp_directory_path() / ("ostrelle-bench-result-" + std::to_string(getpid())))
            .string();
    std::vector<std::string> all = {"/proc/self/exe", "--child"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(result_file);
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Every case starts with nothing left to write back from the one before:
    // the runs flush each mockup to the disk and would wait behind it.
    ::sync();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    char exe[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length <= 0 || posix_spawn(&pid, exe, &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a measurement failed (status %d)\n", status);
        std::exit(1);
    }
    Measurement m;
    std::ifstream(result_file) >> m.seconds >> m.mockups;
    fs::remove(result_file);
    m.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return m;
}

// This machine's speed drifts from one second to the next (other guests,
// memory reclaimed behind its back), so each figure is the median of a few
// tries, and the runs with one and two workers are measured side by side.
// Runs are measured back to back, as a program makes them: a process that
// allocated differently just before (the floor's) leaves memory that the
// next one must first put in order.
constexpr int kRounds = 3;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Measurement measure(const std::string& root, const std::string& art, const char* title) {
    const std::string budget = std::to_string(default_cache_budget());
    // The floor encodes the outputs of a run, so one is made first.
    spawn({"run", root, art, "1", budget});
    std::vector<double> floors;
    Measurement floor;
    for (int round = 0; round < kRounds; ++round) {
        floor = spawn({"floor", root, art});
        floors.push_back(floor.seconds);
    }
    spawn({"run", root, art, "1", budget});  // back to a run's steady state

    std::vector<double> ones;
    std::vector<double> speed_up;
    Measurement one;
    Measurement two;
    for (int round = 0; round < kRounds; ++round) {
        one = spawn({"run", root, art, "1", budget});
        two = spawn({"run", root, art, "2", budget});
        ones.push_back(one.seconds);
        speed_up.push_back(one.seconds / two.seconds);
    }
    std::printf("%s: %lld mockups\n", title, one.mockups);
    std::printf("  run on 1 worker / codec floor:            %.2f\n",
                median(ones) / median(floors));
    std::printf("  speed-up from 1 to 2 workers:             %.2f\n", median(speed_up));
    std::printf("  peak memory, 1 worker / 2 workers:        %.0f MB / %.0f MB\n", one.peak_mb,
                two.peak_mb);
    std::printf("  (medians of %d: codec floor %.1f s, 1 worker %.1f s; last 2 workers %.1f s)\n",
                kRounds, median(floors), median(ones), two.seconds);
    std::fflush(stdout);
    return one;
}

void measure_all(const std::string& root) {
    const double decoded_mb = kBaseWidth * kBaseHeight * 3 / 1048576.0;
    const Measurement many = measure(root, "many", "many folders (4 x 6 artworks)");
    measure(root, "one", "one folder (24 artworks)");

    const Measurement bounded = spawn({"run", root, "many", "1", std::to_string(kSmallBudget)});
    std::printf("cache budget %.0f MB (default here %.0f MB), one decoded base mockup %.0f MB\n",
                kSmallBudget / 1048576.0, default_cache_budget() / 1048576.0, decoded_mb);
    std::printf(
        "  many folders on 1 worker, peak memory:    %.0f MB = budget + %.1f decoded "
        "base mockups\n",
        bounded.peak_mb, (bounded.peak_mb - kSmallBudget / 1048576.0) / decoded_mb);
    std::printf("  its time / the last run with the default budget: %.2f\n",
                bounded.seconds / many.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--child") {
        const std::string mode = argv[2];
        if (mode == "run" && argc >= 8 && argc <= 10) {
            return child_run(argv[3], argv[4], std::atoi(argv[5]),
                             static_cast<std::size_t>(std::atoll(argv[6])), argv[argc - 1],
                             argc >= 9 ? std::atoi(argv[7]) : 0,
                             argc == 10 ? argv[8] : std::string());
        }
        if (mode == "floor" && argc == 6) return child_floor(argv[3], argv[4], argv[5]);
        return 2;
    }

    // "--library DIR" keeps the generated library in DIR (made when missing),
    // for profiling a child by hand: run_bench --child run DIR many 1 BUDGET OUT
    // [LONG_EDGE [light|webp|avif|png]]. "--shop" measures only the
    // shop-sized runs, "--room-light" only what room light costs a run,
    // "--formats" only runs writing WebP, AVIF and PNG against JPEG.
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool shop_only = std::erase(args, std::string("--shop")) > 0;
    const bool light_only = std::erase(args, std::string("--room-light")) > 0;
    const bool formats_only = std::erase(args, std::string("--formats")) > 0;
    const bool keep = args.size() == 2 && args[0] == "--library";
    const std::string root =
        keep ? args[1]
             : (fs::temp_directory_path() / ("ostrelle-run-bench-" + std::to_string(getpid())))
                   .string();
    std::printf(
        "library: %d base mockups of %dx%d JPEG with 1 to 3 frames, %d artworks; "
        "limit %d, aspect limit %.1f\n",
        kBaseMockups, kBaseWidth, kBaseHeight, kFolders * kArtworksPerFolder, kLimit, kArLimit);
    std::fflush(stdout);
    if (!keep || !fs::exists(root)) make_library(root);

    if (!shop_only && !light_only && !formats_only) measure_all(root);

    const std::string budget = std::to_string(default_cache_budget());
    if (formats_only) {
        // Every format's run side by side with a JPEG one, round by round, so
        // the machine's drift touches both alike; then the same on 2 workers.
        for (const char* workers : {"1", "2"}) {
            std::printf("many folders on %s worker%s, full size, quality 95\n", workers,
                        workers == std::string("1") ? "" : "s");
            for (const char* format : {"webp", "avif", "png"}) {
                std::vector<double> ratios;
                Measurement jpeg;
                Measurement other;
                for (int round = 0; round < kRounds; ++round) {
                    jpeg = spawn({"run", root, "many", workers, budget, "0", "jpeg"});
                    other = spawn({"run", root, "many", workers, budget, "0", format});
                    ratios.push_back(other.seconds / jpeg.seconds);
                }
                std::printf(
                    "  %-4s run / JPEG run:  %5.2f   peak memory %4.0f MB / %4.0f MB"
                    "   (last: %.1f s / %.1f s)\n",
                    format, median(ratios), other.peak_mb, jpeg.peak_mb, other.seconds,
                    jpeg.seconds);
                std::fflush(stdout);
            }
        }
        if (!keep) {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
        return 0;
    }
    if (light_only) {
        // Room light reads the wall once per frame for a worker's run of
        // mockups in one room, and relights, softens and grains each artwork.
        std::vector<double> plain;
        std::vector<double> lit;
        for (int round = 0; round < kRounds; ++round) {
            plain.push_back(spawn({"run", root, "many", "1", budget}).seconds);
            lit.push_back(spawn({"run", root, "many", "1", budget, "0", "light"}).seconds);
        }
        std::printf("many folders on 1 worker, full size\n");
        std::printf("  room light run / plain run:               %.2f\n",
                    median(lit) / median(plain));
        std::printf("  (medians of %d: plain %.1f s, room light %.1f s)\n", kRounds, median(plain),
                    median(lit));
        if (!keep) {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
        return 0;
    }

    // Shop-sized mockups are composed at their own size: for 2000 px the
    // rooms are halved inside the codec, for 3000 px they are decoded whole
    // and reduced once each.
    std::vector<double> full;
    std::vector<double> shop;
    std::vector<double> larger;
    for (int round = 0; round < kRounds; ++round) {
        full.push_back(spawn({"run", root, "many", "1", budget}).seconds);
        shop.push_back(spawn({"run", root, "many", "1", budget, "2000"}).seconds);
        larger.push_back(spawn({"run", root, "many", "1", budget, "3000"}).seconds);
    }
    std::printf("many folders on 1 worker, shop-sized mockups (JPEG 95)\n");
    std::printf("  2000 px run / full-size run:              %.2f\n", median(shop) / median(full));
    std::printf("  3000 px run / full-size run:              %.2f\n",
                median(larger) / median(full));
    std::printf("  (medians of %d: full size %.1f s, 2000 px %.1f s, 3000 px %.1f s)\n", kRounds,
                median(full), median(shop), median(larger));

    if (!keep) {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    return 0;
}
