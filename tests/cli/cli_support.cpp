/*
 * Paints a small library of rooms and artworks into a temporary folder and drives the core's scan,
 * preparation, quarantine and run calls on it directly, which gives the command-line tests a
 * result to compare with. The constructor writes the pictures, config() points the default
 * settings at them, and files() turns the folder tree into a map by which two libraries compare.
 * run_as_the_window prepares nothing itself, so the rooms must have been through
 * prepare_as_the_window before it.
 */
#include "cli/cli_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <opencv2/core.hpp>

#include "core/io/folder_lock.h"
#include "core/io/output.h"
#include "core/library/library_scan.h"
#include "core/library/preparation.h"
#include "core/run/batch.h"
#include "core/run/settings.h"

namespace ostrelle::test {

namespace {

namespace fs = std::filesystem;

void painted_room(const std::string& path, const std::vector<cv::Rect>& frames, int r, int g,
                  int b) {
    cv::Mat room = flat_image(400, 300, r, g, b);
    for (const cv::Rect& frame : frames) paint_marker(room, frame);
    save_image(path, room);
}

// Two colours, as artworks have: a field and a block in its corner.
void artwork(const std::string& path, int width, int height, int r, int g, int b) {
    cv::Mat art = flat_image(width, height, r, g, b);
    art(cv::Rect(4, 4, width / 2, height / 2)).setTo(cv::Scalar(255 - b, 200 - g / 2, 255 - r));
    save_image(path, art);
}

}  // namespace

PaintedLibrary::PaintedLibrary() : base(dir.path() + "/bases"), art(dir.path() + "/art") {
    painted_room(base + "/warm.png", {{100, 50, 150, 200}}, 220, 180, 140);
    // Both frames are 140 by 100, a ratio of 1.4 that the 84 by 60 artworks match exactly. The
    // frames of warm.png and cool.png are 0.75, like the 60 by 80 artworks.
    painted_room(base + "/two.png", {{30, 40, 140, 100}, {220, 40, 140, 100}}, 150, 160, 200);
    painted_room(base + "/sub/cool.png", {{120, 60, 120, 160}}, 120, 150, 200);
    painted_room(base + "/plain.png", {}, 200, 200, 200);
    artwork(art + "/red/a.png", 60, 80, 200, 40, 30);
    artwork(art + "/red/b.jpg", 80, 60, 230, 120, 40);
    artwork(art + "/blue/c.png", 60, 80, 30, 60, 200);
    artwork(art + "/blue/e.png", 84, 60, 60, 90, 220);
    artwork(art + "/blue/deep/d.png", 90, 60, 20, 150, 160);
    // Landscape companions for the two-frame room.
    artwork(art + "/red/f.jpg", 84, 60, 210, 90, 60);
    artwork(art + "/blue/g.png", 80, 56, 40, 80, 180);
    artwork(art + "/blue/deep/h.jpg", 84, 60, 30, 140, 150);
}

Json PaintedLibrary::config() const {
    Json config = default_config(dir.path());
    config["base_mockups_path"] = base;
    config["images_path"] = art;
    return config;
}

std::map<std::string, std::string> PaintedLibrary::files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        // Folders are skipped, so an empty folder left behind makes no difference between two
        // maps.
        if (!entry.is_regular_file()) continue;
        std::string content = read_text(entry.path().string());
        for (std::size_t at = content.find(dir.path()); at != std::string::npos;
             at = content.find(dir.path(), at)) {
            content.replace(at, dir.path().size(), "<library>");
        }
        files[fs::relative(entry.path(), dir.path()).string()] = content;
    }
    return files;
}

// The window's lines are not what these tests look at.
void prepare_as_the_window(const std::string& base, const PreparationOptions& options) {
    RecordingLog log;
    const auto lock = FolderLock::try_take(base);
    prepare_new_mockups(scan_folder(base, true, log).no_json_mockups, options, log);
    // The second scan is needed because a picture without a frame, such as plain.png, has no
    // sidecar at the first one and is only known as frameless once preparation has looked at it.
    quarantine_mockups(scan_folder(base, true, log).no_frame_mockups, log);
}

RunTotals run_as_the_window(const std::string& base, const std::string& art, int limit, double ar) {
    RecordingLog log;
    const ScanResult bases = scan_folder(base, true, log);
    quarantine_mockups(bases.no_frame_mockups, log);
    RunInput input;
    input.mockups_paths = bases.chosen;
    input.groups = divide_images_by_folder(scan_folder(art, false, log).chosen);
    input.mockups_limit_per_image = limit;
    input.ar_diff_limit = ar;
    std::promise<RunTotals> finished;
    std::future<RunTotals> totals = finished.get_future();
    // Declared after the promise, so the runner is destroyed first and its callback, which holds
    // the promise by reference, cannot outlive it. The callback may come once only: a second
    // set_value would throw.
    BatchRunner runner(log);
    runner.start(input, [&](const RunTotals& done) { finished.set_value(done); });
    runner.wait_until_idle();
    // The run has ended by now; a run that never reported fails here rather than hangs.
    if (totals.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ADD_FAILURE() << "the run ended without its totals";
        return {};
    }
    return totals.get();
}

}  // namespace ostrelle::test
