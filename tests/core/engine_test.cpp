#include "core/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/folder_lock.h"
#include "core/image_cache.h"
#include "core/json_format.h"
#include "core/sidecar.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A library of base mockups with one to three frames and three artwork
// folders of assorted colours and shapes, the same bytes every time it is
// drawn, so that runs over two copies can be compared file by file.
class Library {
public:
    Library() {
        const std::vector<std::pair<const char*, const char*>> bases = {
            {"one_wide.jpg", "[[20, 20, 90, 60]]"},
            {"one_tall.jpg", "[[20, 10, 50, 80]]"},
            {"two.jpg", "[[10, 10, 60, 40], [100, 10, 60, 40]]"},
            {"three.jpg", "[[10, 10, 40, 40], [70, 10, 60, 40], [140, 10, 40, 40]]"},
            {"warm.png", "[[30, 20, 80, 50]]"},
            {"cool.jpg", "[[40, 15, 70, 50]]"},
        };
        int shade = 0;
        for (const auto& [name, contours] : bases) {
            const std::string path = dir.file("bases/" + std::string(name));
            cv::Mat room = test::flat_image(200, 110, 230 - shade, 200, 170 + shade);
            cv::circle(room, {150, 80}, 20, cv::Scalar(40 + shade, 90, 160), -1);
            test::save_image(path, room);
            test::write_text(sidecar_path(path), std::string(R"({"contours": )") + contours +
                                                     R"(, "colors": [[)" +
                                                     std::to_string(230 - shade) + ", 200, " +
                                                     std::to_string(170 + shade) + "], [160, 90, " +
                                                     std::to_string(40 + shade) + "]]}");
            mockups.push_back(path);
            shade += 12;
        }
        int n = 0;
        for (const char* folder : {"red", "blue", "mixed"}) {
            Group group;
            for (int i = 0; i < 4; ++i, ++n) {
                const int width = 60 + 15 * (n % 3);
                const int height = 40 + 10 * (n % 2);
                cv::Mat art = test::flat_image(width, height, 40 + 17 * n, 200 - 9 * n, 90 + 5 * n);
                cv::rectangle(art, {5, 5, width / 2, height / 2},
                              cv::Scalar(20 * n % 255, 120, 255 - 11 * n), -1);
                const std::string path = dir.file(std::string(folder) + "/art" + std::to_string(i) +
                                                  (n % 2 ? ".png" : ".jpg"));
                test::save_image(path, art);
                group.push_back(path);
            }
            groups.push_back(group);
        }
    }

    RunInput input(int limit = 3, double ar = 1.6) const { return {mockups, groups, limit, ar}; }

    // Every file below the artwork folders by relative name, with the
    // library's own folder taken out of the content so that copies compare.
    std::map<std::string, std::string> artwork_files() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            const std::string relative = fs::relative(entry.path(), dir.path()).string();
            if (!entry.is_regular_file() || relative.starts_with("bases")) continue;
            std::string content = test::read_text(entry.path().string());
            for (std::size_t at = content.find(dir.path()); at != std::string::npos;
                 at = content.find(dir.path(), at)) {
                content.replace(at, dir.path().size(), "<library>");
            }
            files[relative] = content;
        }
        return files;
    }

    std::size_t outputs() const {
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            count += entry.path().filename().string().starts_with("mockup_output");
        }
        return count;
    }

    // The bytes of every mockup, sorted: the same pictures whatever their names.
    std::vector<std::string> mockup_contents() const {
        std::vector<std::string> contents;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (entry.path().filename().string().starts_with("mockup_output")) {
                contents.push_back(test::read_text(entry.path().string()));
            }
        }
        std::sort(contents.begin(), contents.end());
        return contents;
    }

    // Placements recorded over all folders.
    std::size_t recorded_placements() const {
        std::size_t count = 0;
        for (const Group& group : groups) {
            const std::string path = folder_part(group[0]) + "/images_on_mockups.json";
            if (!fs::exists(path)) continue;
            const Json history = parse_json(test::read_text(path));
            for (const auto& [image, list] : history.items()) count += list.size();
        }
        return count;
    }

    TempDir dir;
    std::vector<std::string> mockups;
    std::vector<Group> groups;
};

RunTotals run(const RunInput& input, RunOptions options, RunProgress* progress = nullptr) {
    RunProgress own;
    CaptureStdout();
    RunTotals totals = run_mockups(input, options, progress ? *progress : own);
    GetCapturedStdout();
    return totals;
}

RunOptions with_workers(int workers) {
    RunOptions options;
    options.workers = workers;
    return options;
}

TEST(RunEngine, AnyNumberOfWorkersWritesTheSameFilesHistoriesAndTotals) {
    Library one;
    Library three;
    const RunTotals first = run(one.input(), with_workers(1));
    RunOptions tight = with_workers(3);
    tight.cache_budget = 1;  // every picture leaves the cache at once
    const RunTotals second = run(three.input(), tight);

    EXPECT_GT(first.mockups_created, 12);
    EXPECT_EQ(second.mockups_created, first.mockups_created);
    EXPECT_EQ(second.images_pasted, first.images_pasted);
    EXPECT_GT(first.images_pasted, first.mockups_created);  // multi-frame mockups were made
    EXPECT_EQ(one.artwork_files(), three.artwork_files());
    EXPECT_EQ(first.written.size(), static_cast<std::size_t>(first.mockups_created));

    // The second run makes new mockups, identically again.
    const RunTotals again_one = run(one.input(), with_workers(1));
    const RunTotals again_three = run(three.input(), with_workers(3));
    EXPECT_GT(again_one.mockups_created, 0);
    EXPECT_EQ(again_three.mockups_created, again_one.mockups_created);
    EXPECT_EQ(one.artwork_files(), three.artwork_files());
    EXPECT_EQ(one.recorded_placements(),
              static_cast<std::size_t>(first.images_pasted + again_one.images_pasted));
}

TEST(RunEngine, AStoppedRunRecordsExactlyTheMockupsWritten) {
    Library library;
    RunProgress progress;
    int writes = 0;
    RunOptions options = with_workers(1);
    options.before_write = [&](const std::string&) {
        if (++writes == 5) progress.stop_requested = true;
    };
    const RunTotals totals = run(library.input(), options, &progress);

    EXPECT_EQ(totals.mockups_created, 5);
    EXPECT_EQ(library.outputs(), 5u);
    EXPECT_GT(totals.not_started, 0);
    EXPECT_EQ(progress.mockups_finished, progress.mockups_planned);
    EXPECT_EQ(progress.folders_pending, 0);
    // Each recorded placement belongs to a mockup on disk.
    EXPECT_EQ(library.recorded_placements(), static_cast<std::size_t>(totals.images_pasted));
    for (const std::string& path : totals.written) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST(RunEngine, AFailedWriteIsNeitherRecordedNorCountedAndTheNextRunMakesIt) {
    Library library;
    Library reference;
    // Single-frame mockups and a limit that lets one run make every placement.
    const auto input = [](const Library& lib) {
        RunInput in = lib.input(100);
        std::erase_if(in.mockups_paths, [](const std::string& path) {
            return path.ends_with("two.jpg") || path.ends_with("three.jpg");
        });
        return in;
    };
    std::string refused;
    RunOptions options = with_workers(2);
    options.before_write = [&](const std::string& path) {
        if (refused.empty() || refused == path) {
            refused = path;
            throw WriteError("cannot write " + path,
                             std::make_error_code(std::errc::permission_denied));
        }
    };
    const RunTotals failed = run(input(library), options);

    ASSERT_EQ(failed.write_failures.size(), 1u);
    EXPECT_EQ(failed.write_failures[0].count, 1);
    EXPECT_EQ(failed.write_failures[0].reason,
              std::make_error_code(std::errc::permission_denied).message());
    EXPECT_EQ(failed.written.size(), static_cast<std::size_t>(failed.mockups_created));
    EXPECT_EQ(library.outputs(), static_cast<std::size_t>(failed.mockups_created));
    EXPECT_EQ(library.recorded_placements(), static_cast<std::size_t>(failed.images_pasted));
    EXPECT_FALSE(fs::exists(refused));
    for (const auto& entry : fs::recursive_directory_iterator(library.dir.path())) {
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    }

    // The next run makes just the refused mockup, the very picture an
    // undisturbed run makes.
    const RunTotals next = run(input(library), with_workers(2));
    const RunTotals clean = run(input(reference), with_workers(2));
    EXPECT_EQ(next.mockups_created, 1);
    EXPECT_EQ(failed.mockups_created + 1, clean.mockups_created);
    EXPECT_EQ(library.mockup_contents(), reference.mockup_contents());
    EXPECT_EQ(library.recorded_placements(), reference.recorded_placements());
}

TEST(RunEngine, AFullDiskStopsTheRunAndTheNextRunMakesEverything) {
    Library library;
    Library reference;
    int attempts = 0;
    RunOptions options = with_workers(1);
    options.before_write = [&](const std::string& path) {
        ++attempts;
        throw WriteError("cannot write " + path,
                         std::make_error_code(std::errc::no_space_on_device));
    };
    RunProgress progress;
    const RunTotals full = run(library.input(), options, &progress);

    EXPECT_EQ(attempts, 1);  // no further composition was started
    EXPECT_EQ(full.mockups_created, 0);
    EXPECT_EQ(full.not_written(), progress.mockups_planned.load());
    for (const WriteFailures& failure : full.write_failures) {
        EXPECT_EQ(failure.reason, std::make_error_code(std::errc::no_space_on_device).message());
    }
    EXPECT_EQ(library.outputs(), 0u);
    EXPECT_EQ(library.recorded_placements(), 0u);

    run(library.input(), with_workers(1));
    run(reference.input(), with_workers(1));
    EXPECT_EQ(library.artwork_files(), reference.artwork_files());
}

TEST(RunEngine, ANameTakenAfterPlanningIsNeverReplaced) {
    Library library;
    RunOptions options = with_workers(1);
    std::string taken;
    options.before_write = [&](const std::string& path) {
        if (!taken.empty()) return;
        taken = path;
        test::write_text(path, "the user's own file");
    };
    const RunTotals totals = run(library.input(), options);

    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(test::read_text(taken), "the user's own file");
    EXPECT_EQ(std::find(totals.written.begin(), totals.written.end(), taken), totals.written.end());
    EXPECT_EQ(library.outputs(), static_cast<std::size_t>(totals.mockups_created) + 1);
    EXPECT_TRUE(totals.write_failures.empty());
}

TEST(RunEngine, OddFileNamesAndOversizedPicturesAreHandled) {
    Library library;
    // A Latin-1 name, which is no UTF-8, and a tiny file claiming 20000 x 20000.
    const std::string odd = library.dir.path() + "/red/caf\xe9.png";
    test::save_image(odd, test::flat_image(70, 45, 200, 60, 40));
    const std::string huge = library.dir.path() + "/red/huge.jpg";
    test::write_text(huge, test::jpeg_claiming(20000, 20000));
    RunInput input = library.input(2);
    input.groups[0].push_back(odd);
    input.groups[0].push_back(huge);

    RunProgress progress;
    CaptureStdout();
    run_mockups(input, with_workers(2), progress);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Cannot read the colors of " + huge + ": " + huge +
                       " is 20000 x 20000 pixels, more than the 150 megapixels"),
              std::string::npos);

    const auto placements_of = [&](const std::string& artwork) {
        const std::string text =
            test::read_text(library.dir.path() + "/red/images_on_mockups.json");
        EXPECT_EQ(text.find("\\ufffd"), std::string::npos);
        const Json history = parse_json(text);
        std::size_t keys = 0;
        std::vector<std::string> bases;
        for (const auto& [key, list] : history.items()) {
            if (key != artwork) continue;
            ++keys;
            for (const Json& base : list) bases.push_back(base.get<std::string>());
        }
        EXPECT_EQ(keys, 1u);
        EXPECT_EQ(history.contains(huge), false);
        return bases;
    };
    const std::vector<std::string> first = placements_of(odd);
    EXPECT_FALSE(first.empty());
    run(input, with_workers(2));
    std::vector<std::string> both = placements_of(odd);
    EXPECT_GT(both.size(), first.size());
    std::sort(both.begin(), both.end());
    EXPECT_EQ(std::adjacent_find(both.begin(), both.end()), both.end());  // never placed twice
}

TEST(RunEngine, AFolderHeldByAnotherProgramIsAFailureOfThatFolderAlone) {
    Library library;
    const std::string held = folder_part(library.groups[1].front());
    const std::unique_ptr<FolderLock> other = FolderLock::try_take(held);
    ASSERT_TRUE(other);
    // A crash's leftovers in a folder the run works in (no process has that id).
    const std::string leftover =
        library.dir.path() + "/red/mockup_output.jpg.ostrelle-2147483646-0.tmp";
    test::write_text(leftover, "half a mockup");

    const RunTotals totals = run(library.input(), with_workers(2));

    ASSERT_EQ(totals.failures.size(), 1u);
    EXPECT_EQ(totals.failures[0].folder, held);
    EXPECT_EQ(totals.failures[0].error, "Another Ostrelle is working on the folder " + held + ".");
    EXPECT_FALSE(fs::exists(held + "/images_on_mockups.json"));
    EXPECT_GT(totals.mockups_created, 0);
    EXPECT_FALSE(fs::exists(leftover));
}

TEST(ImageCache, DecodesOncePerPictureWhileTheBudgetHoldsIt) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        paths.push_back(dir.file("p" + std::to_string(i) + ".png"));
        test::save_image(paths.back(), test::flat_image(10, 10, 10 * i, 0, 0));
    }
    ImageCache roomy(1 << 20);
    for (int round = 0; round < 3; ++round) {
        for (const std::string& path : paths) EXPECT_EQ(roomy.get(path)->cols, 10);
    }
    EXPECT_EQ(roomy.decodes(), 3u);

    // Room for two pictures of 300 bytes (a quarter of the budget is kept
    // for reuse): the least recently used one goes.
    ImageCache tight(800);
    tight.get(paths[0]);
    tight.get(paths[1]);
    tight.get(paths[0]);
    tight.get(paths[2]);  // evicts paths[1]
    tight.get(paths[0]);
    EXPECT_EQ(tight.decodes(), 3u);
    tight.get(paths[1]);
    EXPECT_EQ(tight.decodes(), 4u);

    tight.release(paths[0]);
    tight.get(paths[0]);
    EXPECT_EQ(tight.decodes(), 5u);

    EXPECT_TRUE(roomy.get(dir.path() + "/missing.png")->empty());
}

}  // namespace
}  // namespace ostrelle
