#include "core/compose/engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/compose/image_cache.h"
#include "core/compose/pending_link.h"
#include "core/compose/run_memory.h"
#include "core/io/file_io.h"
#include "core/io/folder_lock.h"
#include "core/io/image_io.h"
#include "core/io/json_format.h"
#include "core/io/srgb_profile.h"
#include "core/library/library_scan.h"
#include "core/library/sidecar.h"
#include "core/plan/mockup_list.h"
#include "core/plan/usage_history.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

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

    RunInput input(int limit = 3, double ar = 1.6, OutputEncoding output = {}) const {
        return {mockups, groups, limit, ar, output};
    }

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
    RecordingLog log;
    return run_mockups(input, options, progress ? *progress : own, log);
}

RunOptions with_workers(int workers) {
    RunOptions options;
    options.workers = workers;
    options.lock_wait = std::chrono::milliseconds(200);
    return options;
}

// Any number of workers writes the same files, histories and totals.
TEST(RunEngine, AnyWorkerCountWritesTheSame) {
    Library one;
    Library three;
    const RunTotals first = run(one.input(), with_workers(1));
    RunOptions tight = with_workers(3);
    // Room for three workers on the library's 200 x 110 rooms (largest frame
    // 90 x 60) and for the cache no more than their rooms and an artwork.
    tight.cache_budget =
        90 * 50 * 3 + 3 * (200 * 110 * 3 + worker_own_bytes({200, 110}, 90 * 60, false));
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

// The lines of a run over `library` on `workers` workers, with the library's
// folder written "<library>" so that copies compare, and the times taken,
// which differ from run to run, left out.
std::vector<Line> run_lines(const Library& library, int workers) {
    RecordingLog log;
    RunProgress progress;
    run_mockups(library.input(), with_workers(workers), progress, log);
    std::vector<Line> lines = log.lines();
    for (Line& line : lines) {
        for (std::string* text : {&line.folder, &line.text}) {
            for (std::size_t at = text->find(library.dir.path()); at != std::string::npos;
                 at = text->find(library.dir.path(), at)) {
                text->replace(at, library.dir.path().size(), "<library>");
            }
        }
        if (line.text.starts_with("Time taken: ")) line.text = "Time taken";
    }
    return lines;
}

// The lines of one folder, in the order they came.
std::vector<Line> lines_of(const std::vector<Line>& lines, const std::string& folder) {
    std::vector<Line> of_folder;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(of_folder),
                 [&](const Line& line) { return line.folder == folder; });
    return of_folder;
}

// Each folder's lines come together, in the order of one worker.
TEST(RunEngine, FolderLinesComeTogetherInOrder) {
    Library one;
    Library four;
    const std::vector<Line> alone = run_lines(one, 1);
    const std::vector<Line> shared = run_lines(four, 4);

    std::vector<std::string> folders;
    for (const char* name : {"red", "blue", "mixed"})
        folders.push_back("<library>/" + std::string(name));
    // Every line belongs to a folder, and a folder's lines are not split by another's.
    std::vector<std::string> blocks;
    for (const Line& line : shared) {
        ASSERT_NE(std::find(folders.begin(), folders.end(), line.folder), folders.end())
            << line.folder << ": " << line.text;
        if (blocks.empty() || blocks.back() != line.folder) blocks.push_back(line.folder);
    }
    std::vector<std::string> distinct = blocks;
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end())
        << testing::PrintToString(blocks);
    EXPECT_EQ(distinct.size(), folders.size());

    // Within its block a folder says what one worker says, in the same order.
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        const std::vector<Line> expected = lines_of(alone, folder);
        EXPECT_GT(expected.size(), 20u);
        EXPECT_EQ(lines_of(shared, folder), expected);
        EXPECT_EQ(expected.front().text, "Processing image " + folder + "/art0.jpg");
    }
}

// An EXIF block with the camera's maker and a GPS position, "Acme" and "N".
std::string exif_with_position() {
    std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x02", 2);
    tiff += std::string("\x01\x0F\0\x02\0\0\0\x05\0\0\0\x26", 12);  // Make, at 38
    tiff += std::string("\x88\x25\0\x04\0\0\0\x01\0\0\0\x2C", 12);  // GPS IFD, at 44
    tiff += std::string("\0\0\0\0", 4) + std::string("Acme\0\0", 6);
    tiff += std::string("\0\x01", 2) + std::string("\0\x01\0\x02\0\0\0\x02N\0\0\0", 12) +
            std::string("\0\0\0\0", 4);
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    const std::size_t length = payload.size() + 2;
    return std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
}

// Mockups carry an sRGB profile and nothing of the room's EXIF.
TEST(RunEngine, MockupsCarrySrgbAndNoRoomExif) {
    Library library;
    for (const std::string& room : library.mockups) {
        if (!room.ends_with(".jpg")) continue;
        const std::string jpeg = test::read_text(room);
        test::write_text(room, jpeg.substr(0, 2) + exif_with_position() + jpeg.substr(2));
    }
    ASSERT_GT(run(library.input(), with_workers(2)).mockups_created, 0);

    const std::string profile = std::string("ICC_PROFILE\0\x01\x01", 14) +
                                std::string(srgb_profile().begin(), srgb_profile().end());
    for (const std::string& mockup : library.mockup_contents()) {
        EXPECT_NE(mockup.find(profile), std::string::npos);
        EXPECT_EQ(mockup.find("Exif"), std::string::npos);
        EXPECT_EQ(mockup.find("Acme"), std::string::npos);
    }
}

// The output settings reach every mockup: the format names its file and the
// long edge is the setting's; the room's EXIF stays out of every format.
TEST(RunEngine, OutputSettingsShapeEveryMockup) {
    Library library;
    for (const std::string& room : library.mockups) {
        if (!room.ends_with(".jpg")) continue;
        const std::string jpeg = test::read_text(room);
        test::write_text(room, jpeg.substr(0, 2) + exif_with_position() + jpeg.substr(2));
    }
    int round = 0;
    for (const OutputFormat format :
         {OutputFormat::webp, OutputFormat::avif, OutputFormat::png, OutputFormat::jpeg}) {
        SCOPED_TRACE(std::string(output_format_name(format)));
        const RunTotals totals = run(library.input(1, 1.6, {format, 80, 100, 0}), with_workers(2));
        ASSERT_GT(totals.mockups_created, 0);
        for (const WrittenMockup& written : totals.written) {
            const std::string& path = written.path;
            const std::string name = file_name_part(path);
            EXPECT_TRUE(name.starts_with("mockup_output")) << name;
            EXPECT_TRUE(name.ends_with(output_extension(format))) << name;
            // The rooms are 200 x 110.
            const cv::Mat picture = read_image(path);
            EXPECT_EQ(picture.size(), cv::Size(100, 55)) << name;
            const std::string bytes = test::read_text(path);
            EXPECT_EQ(bytes.find("Acme"), std::string::npos) << name;
        }
        // Later runs number on from the names of their own format.
        if (round++ == 0) {
            EXPECT_NE(std::find_if(totals.written.begin(), totals.written.end(),
                                   [](const WrittenMockup& mockup) {
                                       return mockup.path.ends_with("/mockup_output.webp");
                                   }),
                      totals.written.end());
        }
    }
}

// A small mockup composed on the room decoded smaller is the mockup composed
// at full size and reduced: upright, slanted and edge frames land where they
// do at full size, with their artworks whole.
TEST(RunEngine, RoomDecodedSmallerGivesTheSameMockup) {
    TempDir dir;
    // Detail everywhere, so that a frame out of place shows.
    cv::Mat room(1200, 1600, CV_8UC3);
    for (int y = 0; y < room.rows; ++y) {
        for (int x = 0; x < room.cols; ++x) {
            const bool stripe = (x + y) / 23 % 2 == 0;
            room.at<cv::Vec3b>(y, x) = {static_cast<unsigned char>(stripe ? 230 : 190),
                                        static_cast<unsigned char>(150 + x / 20),
                                        static_cast<unsigned char>(120 + y / 20)};
        }
    }
    const std::string base = dir.file("bases/room.jpg");
    test::save_image(base, room);
    test::write_text(sidecar_path(base), R"({"contours": [[200, 150, 400, 300],
        [905, 100, 491, 370], [1320, 790, 280, 210]],
        "corners": [null, [[910, 120], [1395, 100], [1395, 469], [905, 440]], null],
        "colors": [[200, 190, 170]]})");
    std::vector<std::string> artworks;
    for (const auto& [name, blue] : {std::pair{"a.png", 40}, {"b.png", 90}, {"c.png", 140}}) {
        cv::Mat art = test::flat_image(160, 120, 20, 60, blue);
        cv::rectangle(art, cv::Rect(40, 30, 80, 60), cv::Scalar(250, 250, 250), cv::FILLED);
        artworks.push_back(dir.file(std::string("art/") + name));
        test::save_image(artworks.back(), art);
    }

    const auto make = [&](int long_edge) {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.file("art"))) {
            if (entry.path().filename() != "a.png" && entry.path().filename() != "b.png" &&
                entry.path().filename() != "c.png") {
                fs::remove(entry.path());
            }
        }
        const RunTotals totals = run(
            {{base}, {artworks}, 1, 2.0, {OutputFormat::png, 95, long_edge, 0}}, with_workers(1));
        // The companions are recorded with the room: one mockup of all three.
        EXPECT_EQ(totals.written.size(), 1u);
        std::vector<cv::Mat> mockups;
        for (const WrittenMockup& mockup : totals.written) {
            mockups.push_back(read_image(mockup.path));
            EXPECT_EQ(mockup.artworks.size(), 3u);
            EXPECT_EQ(mockup.room, base);
        }
        return mockups;
    };
    const std::vector<cv::Mat> full = make(0);
    // A quarter, inside the codec; 7/16, a half inside the codec and the rest after.
    for (const int long_edge : {400, 700}) {
        SCOPED_TRACE(long_edge);
        const std::vector<cv::Mat> small = make(long_edge);
        ASSERT_EQ(full.size(), small.size());
        const double scale = long_edge / 1600.0;
        for (std::size_t i = 0; i < full.size(); ++i) {
            SCOPED_TRACE(i);
            const cv::Mat reduced = fit_long_edge(full[i], long_edge);
            ASSERT_EQ(small[i].size(), reduced.size());
            cv::Mat difference;
            cv::absdiff(small[i], reduced, difference);
            cv::Mat grey;
            cv::cvtColor(difference, grey, cv::COLOR_BGR2GRAY);
            EXPECT_LT(cv::mean(grey)[0], 2.0);
            // Each artwork's white middle lies where it does at full size, to
            // within the half pixel an edge can round to at the smaller size.
            for (const cv::Rect& full_frame :
                 {cv::Rect(180, 130, 440, 340), cv::Rect(880, 80, 540, 412),
                  cv::Rect(1300, 770, 300, 250)}) {
                const cv::Rect frame(cv::Point(full_frame.tl() * scale),
                                     cv::Point(full_frame.br() * scale));
                SCOPED_TRACE(frame);
                const auto white_middle = [&](const cv::Mat& mockup) {
                    std::vector<cv::Mat> channels;
                    cv::split(mockup(frame), channels);
                    const cv::Mat white =
                        cv::min(cv::min(channels[0], channels[1]), channels[2]) > 235;
                    const cv::Moments m = cv::moments(white, true);
                    EXPECT_GT(m.m00, 0);
                    return std::tuple{m.m10 / m.m00, m.m01 / m.m00, m.m00};
                };
                const auto [x, y, area] = white_middle(small[i]);
                const auto [full_x, full_y, full_area] = white_middle(reduced);
                EXPECT_NEAR(x, full_x, 0.5);
                EXPECT_NEAR(y, full_y, 0.5);
                EXPECT_NEAR(area, full_area, full_area * 0.1);
            }
        }
    }
}

// A phone-sized room makes a mockup of the long edge asked for.
TEST(RunEngine, LargeRoomIsReducedToTheLongEdge) {
    TempDir dir;
    const std::string room = dir.file("bases/room.jpg");
    test::save_image(room, test::flat_image(4000, 3000, 200, 190, 170));
    test::write_text(sidecar_path(room),
                     R"({"contours": [[1000, 750, 2000, 1500]], "colors": [[200, 190, 170]]})");
    const std::string art = dir.file("art/print.jpg");
    test::save_image(art, test::flat_image(200, 150, 30, 90, 160));

    const RunTotals totals =
        run({{room}, {{art}}, 1, 1.5, {OutputFormat::webp, 90, 2000, 0}}, with_workers(2));
    ASSERT_EQ(totals.written.size(), 1u);
    EXPECT_TRUE(totals.written[0].path.ends_with("/art/mockup_output.webp"));
    const cv::Mat mockup = read_image(totals.written[0].path);
    EXPECT_EQ(mockup.size(), cv::Size(2000, 1500));
    // The artwork fills the middle: it was pasted before the reduction.
    const std::array<int, 3> middle = test::rgb_at(mockup, 1000, 750);
    const std::array<int, 3> art_colour = {30, 90, 160};
    for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR(middle[channel], art_colour[channel], 4) << channel;
    }
}

// A mockup that cannot be brought under the byte limit is still written,
// and a warning names it with its size and the limit.
TEST(RunEngine, MockupOverTheByteLimitIsNamed) {
    Library library;
    RecordingLog log;
    RunProgress progress;
    const RunTotals totals = run_mockups(library.input(1, 1.6, {OutputFormat::jpeg, 95, 0, 100}),
                                         with_workers(2), progress, log);
    ASSERT_GT(totals.mockups_created, 0);
    std::size_t named = 0;
    const std::regex over(
        ".*/mockup_output(_[0-9]+)?\\.jpg is [0-9]+ bytes, over the limit of 100 bytes");
    for (const Line& line : log.lines()) {
        if (line.kind == LineKind::warning && std::regex_match(line.text, over)) ++named;
    }
    EXPECT_EQ(named, static_cast<std::size_t>(totals.mockups_created)) << log.text();
    // The totals count them, with the largest, for the run's report.
    EXPECT_EQ(totals.over_limit, totals.mockups_created);
    EXPECT_EQ(totals.max_bytes, 100);
    std::size_t largest = 0;
    for (const WrittenMockup& mockup : totals.written) largest = std::max(largest, mockup.bytes);
    EXPECT_EQ(totals.largest_over_limit, largest);
}

// A stopped run records exactly the mockups written.
TEST(RunEngine, StoppedRunRecordsWhatItWrote) {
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
    // The count stays where the stop left it, and the totals say so.
    EXPECT_EQ(progress.mockups_finished, 5);
    EXPECT_TRUE(totals.stopped);
    EXPECT_EQ(totals.mockups_planned, progress.mockups_planned);
    EXPECT_EQ(totals.mockups_planned, 5 + totals.not_started);
    EXPECT_EQ(progress.folders_pending, 0);
    // Each recorded placement belongs to a mockup on disk.
    EXPECT_EQ(library.recorded_placements(), static_cast<std::size_t>(totals.images_pasted));
    for (const WrittenMockup& mockup : totals.written)
        EXPECT_TRUE(fs::exists(mockup.path)) << mockup.path;
}

// Single-frame mockups and a limit that lets one run make every placement.
RunInput every_placement(const Library& library) {
    RunInput input = library.input(100);
    std::erase_if(input.mockups_paths, [](const std::string& path) {
        return path.ends_with("two.jpg") || path.ends_with("three.jpg");
    });
    return input;
}

// A failed write, or a mockup that cannot get its name once recorded, is
// neither recorded nor counted, and the next run makes it.
TEST(RunEngine, FailedWriteIsNotRecordedOrCounted) {
    for (const bool recorded : {false, true}) {
        SCOPED_TRACE(recorded ? "refused its name" : "refused its write");
        Library library;
        Library reference;
        std::string refused;
        std::mutex refused_mutex;
        RunOptions options = with_workers(2);
        const auto refuse = [&](const std::string& path) {
            // Both workers write.
            const std::lock_guard lock(refused_mutex);
            if (refused.empty() || refused == path) {
                refused = path;
                throw WriteError("cannot write " + path,
                                 std::make_error_code(std::errc::permission_denied));
            }
        };
        (recorded ? options.after_record : options.before_write) = refuse;
        const RunTotals failed = run(every_placement(library), options);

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
            EXPECT_NE(entry.path().filename(), kPendingLinkFile) << entry.path();
        }

        // The next run makes just the refused mockup, the very picture an
        // undisturbed run makes.
        const RunTotals next = run(every_placement(library), with_workers(2));
        const RunTotals clean = run(every_placement(reference), with_workers(2));
        EXPECT_EQ(next.mockups_created, 1);
        EXPECT_EQ(failed.mockups_created + 1, clean.mockups_created);
        EXPECT_EQ(library.mockup_contents(), reference.mockup_contents());
        EXPECT_EQ(library.recorded_placements(), reference.recorded_placements());
    }
}

// The files below the artwork folders by path, as a crash leaves them.
std::map<std::string, std::string> artwork_snapshot(const Library& library) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(library.dir.path())) {
        const std::string path = entry.path().string();
        if (entry.is_regular_file() && !path.starts_with(library.dir.path() + "/bases/")) {
            files[path] = test::read_text(path);
        }
    }
    return files;
}

// Puts the artwork folders back as the snapshot holds them.
void restore(const Library& library, const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : artwork_snapshot(library)) fs::remove(path);
    for (const auto& [path, content] : files) test::write_text(path, content);
}

// Artwork -> the rooms it was placed on, sorted, over every folder, with
// the library's own folder taken out so that copies compare.
std::map<std::string, std::vector<std::string>> placements(const Library& library) {
    const auto relative = [&](const std::string& path) {
        return path.substr(library.dir.path().size());
    };
    std::map<std::string, std::vector<std::string>> placed;
    for (const Group& group : library.groups) {
        const std::string path = folder_part(group[0]) + "/images_on_mockups.json";
        const Json history = parse_json(test::read_text(path));
        for (const auto& [image, list] : history.items()) {
            std::vector<std::string>& rooms = placed[relative(image)];
            for (const Json& room : list) rooms.push_back(relative(room.get<std::string>()));
            std::sort(rooms.begin(), rooms.end());
        }
    }
    return placed;
}

// A pending record is a file in the artwork folder, which others may write
// to: one that names a file elsewhere, or one not ours, moves nothing.
TEST(RunEngine, PendingRecordOfAnotherFolderMovesNothing) {
    test::TempDir folder;
    test::TempDir elsewhere;
    const std::string outside = elsewhere.file("secret.ostrelle-host-1-1.tmp");
    const std::string users = folder.file("notes.jpg");
    test::write_text(outside, "outside");
    test::write_text(users, "the user's");
    const struct {
        const char* name;
        std::string temporary;
        std::string path;
    } cases[] = {
        {"a temporary elsewhere", outside, folder.file("mockup_output.jpg")},
        {"a name elsewhere", folder.file("a.jpg.ostrelle-host-1-2.tmp"), elsewhere.file("x.jpg")},
        {"a file not ours", users, folder.file("mockup_output.jpg")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingLink link{.temporary = c.temporary,
                         .path = c.path,
                         .bytes = 7,
                         .room = "/rooms/r.jpg",
                         .artworks = {folder.file("a.jpg")},
                         .new_artworks = {},
                         .pattern = "",
                         .replaces = {}};
        write_pending_link(folder.path(), link);
        RecordingLog log;
        complete_pending_link(folder.path(), log);
        EXPECT_NE(log.text().find("is not a record Ostrelle can read"), std::string::npos)
            << log.text();
        EXPECT_FALSE(entry_exists(pending_link_path(folder.path())));
        EXPECT_EQ(test::read_text(outside), "outside");
        EXPECT_EQ(test::read_text(users), "the user's");
        EXPECT_FALSE(entry_exists(folder.file("mockup_output.jpg")));
        EXPECT_FALSE(entry_exists(elsewhere.file("x.jpg")));
    }
}

// A run killed after a mockup's record and before its name leaves the
// mockup's temporary and a pending record; scans keep the temporary, and the
// next run puts the mockup in place (or, when its temporary was lost, takes
// its record out and makes it again): neither duplicated nor lost.
TEST(RunEngine, MockupRecordedBeforeACrashIsNeitherLostNorMadeTwice) {
    enum class Left { temporary, linked_too, nothing };
    for (const auto& [what, left] :
         {std::pair{"its temporary", Left::temporary},
          {"its name linked, the temporary not yet gone", Left::linked_too},
          {"its temporary lost", Left::nothing}}) {
        SCOPED_TRACE(what);
        Library library;
        Library reference;
        std::map<std::string, std::string> crash;
        std::string name;
        int records = 0;
        RunOptions options = with_workers(1);
        options.after_record = [&](const std::string& path) {
            if (++records != 4) return;
            name = path;
            crash = artwork_snapshot(library);
        };
        run(every_placement(library), options);
        ASSERT_FALSE(name.empty());
        restore(library, crash);
        EXPECT_FALSE(fs::exists(name));

        // The process that wrote the temporary has ended.
        const std::string folder = folder_part(name);
        const std::string record = folder + "/" + kPendingLinkFile;
        std::string pending = test::read_text(record);
        const std::string temporary = parse_json(pending)["temporary"].get<std::string>();
        const std::string stale = name + ".ostrelle-2147483646-0.tmp";
        pending.replace(pending.find(temporary), temporary.size(), stale);
        test::write_text(record, pending);
        fs::rename(temporary, stale);
        if (left == Left::linked_too) fs::create_hard_link(stale, name);
        if (left == Left::nothing) fs::remove(stale);

        // Every run starts with a scan of the artworks, which clears away
        // the temporaries of ended processes.
        RecordingLog scan_log;
        scan_folder(library.dir.path(), false, scan_log);
        EXPECT_EQ(fs::exists(stale), left != Left::nothing);

        RecordingLog log;
        RunProgress progress;
        const RunTotals next =
            run_mockups(every_placement(library), with_workers(1), progress, log);
        const RunTotals clean = run(every_placement(reference), with_workers(1));
        EXPECT_EQ(library.mockup_contents(), reference.mockup_contents());
        EXPECT_EQ(placements(library), placements(reference));
        // Three mockups were in place before the crash.
        EXPECT_EQ(3 + (left == Left::nothing ? 0 : 1) + next.mockups_created,
                  clean.mockups_created);
        EXPECT_FALSE(fs::exists(record));
        EXPECT_FALSE(fs::exists(stale));
        const std::string said = left == Left::nothing
                                     ? "The mockup " + name + " of an interrupted run is gone"
                                     : "The mockup " + name + " of an interrupted run is in place";
        EXPECT_NE(log.text().find(said), std::string::npos) << log.text();
    }
}

// A full disk stops the run, and the next run makes everything.
TEST(RunEngine, FullDiskStopsTheRun) {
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

// A name taken after planning is never replaced.
TEST(RunEngine, NameTakenAfterPlanningIsKept) {
    Library library;
    RunOptions options = with_workers(1);
    std::string taken;
    int writes = 0;
    // A numbered name, so that the one given instead shows how it was formed.
    options.before_write = [&](const std::string& path) {
        if (++writes != 2) return;
        taken = path;
        test::write_text(path, "the user's own file");
    };
    const RunTotals totals = run(library.input(), options);

    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(test::read_text(taken), "the user's own file");
    for (const WrittenMockup& mockup : totals.written) EXPECT_NE(mockup.path, taken);
    // The next free name of the folder's numbering, not a number on a number.
    const std::regex output_name(R"(mockup_output(_\d+)?\.jpg)");
    for (const WrittenMockup& mockup : totals.written) {
        const std::string& path = mockup.path;
        EXPECT_TRUE(std::regex_match(file_name_part(path), output_name)) << path;
    }
    EXPECT_EQ(library.outputs(), static_cast<std::size_t>(totals.mockups_created) + 1);
    EXPECT_TRUE(totals.write_failures.empty());
}

// Odd file names and oversized pictures are handled.
TEST(RunEngine, OddNamesAndOversizedPictures) {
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
    RecordingLog log;
    run_mockups(input, with_workers(2), progress, log);
    const std::string out = log.text();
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

// A folder held by another program is a failure of that folder alone.
TEST(RunEngine, HeldFolderFailsAlone) {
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

// Two rooms, the red one nearest in colour to a red artwork, and the
// artwork's folder: a run with a limit of 1 plans the red room.
struct TwoRooms {
    TwoRooms() {
        for (const auto& [name, r, b] : {std::tuple{"red.png", 200, 60}, {"blue.png", 60, 200}}) {
            const std::string path = dir.file(std::string("bases/") + name);
            test::save_image(path, test::flat_image(120, 80, r, 90, b));
            test::write_text(sidecar_path(path),
                             R"({"contours": [[20, 20, 60, 40]], "colors": [[)" +
                                 std::to_string(r) + ", 90, " + std::to_string(b) + "]]}");
            input.mockups_paths.push_back(path);
        }
        test::save_image(artwork, test::flat_image(60, 40, 230, 20, 20));
        input.groups = {{artwork}};
        input.mockups_limit_per_image = 1;
        input.ar_diff_limit = 1.6;
    }

    TempDir dir;
    std::string artwork = dir.file("art/poppies.png");
    RunInput input;
};

// A base mockup that cannot be used when its mockup is composed (replaced by
// another picture since the run was planned, or no longer decodable) is left
// out for the rest of the run, named once, and its mockups go to the next
// room of the ranking. Nothing without its artwork is written or recorded.
TEST(RunEngine, FailingRoomIsDroppedForTheRun) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> spoil;
        const char* reason;
    } cases[] = {
        {"replaced by a picture of another size",
         [](const std::string& path) {
             test::save_image(path, test::flat_image(100, 70, 10, 10, 10));
         },
         "it is (100, 70) pixels now, not the (120, 80) it was when the run began"},
        {"replaced by another picture of the same size",
         [](const std::string& path) {
             test::save_image(path, test::flat_image(120, 80, 10, 10, 10));
         },
         "it changed since the run began"},
        {"no longer decodable",
         [](const std::string& path) { test::write_text(path, "not a picture any more"); },
         "it cannot be decoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TwoRooms library;
        const std::string red = library.input.mockups_paths[0];
        const std::string blue = library.input.mockups_paths[1];
        RunOptions options = with_workers(2);
        options.after_planning = [&] { c.spoil(red); };

        const RunTotals totals = run(library.input, options);

        ASSERT_EQ(totals.dropped_base_mockups.size(), 1u);
        EXPECT_EQ(totals.dropped_base_mockups[0].first, red);
        EXPECT_EQ(totals.dropped_base_mockups[0].second, c.reason);
        EXPECT_EQ(totals.mockups_created, 1);
        EXPECT_EQ(totals.not_written(), 0);
        ASSERT_EQ(totals.written.size(), 1u);
        const Json history =
            parse_json(test::read_text(folder_part(library.artwork) + "/images_on_mockups.json"));
        EXPECT_EQ(history[library.artwork], Json::array({blue}));
        // The artwork is in the blue room's frame.
        const cv::Mat mockup = cv::imread(totals.written[0].path);
        const cv::Vec3b middle = mockup.at<cv::Vec3b>(40, 50);
        EXPECT_GT(middle[2], 200) << middle;
        EXPECT_LT(middle[0], 50) << middle;
    }
}

// Locks are taken only while a folder is read or written, so a run over
// many folders needs a few descriptors, not one per folder.
TEST(RunEngine, ManyFoldersNeedFewDescriptors) {
    TwoRooms library;
    library.input.groups.clear();
    for (int i = 0; i < 500; ++i) {
        const std::string path = library.dir.file("many/f" + std::to_string(i) + "/a.png");
        test::save_image(path, test::flat_image(6, 4, 230, 20, 20));
        library.input.groups.push_back({path});
    }
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const RunTotals totals = run(library.input, with_workers(2));
    setrlimit(RLIMIT_NOFILE, &before);

    EXPECT_EQ(totals.mockups_created, 500);
    EXPECT_TRUE(totals.failures.empty()) << totals.failures.front().error;
    EXPECT_EQ(totals.not_written(), 0);
}

// Another program that records mockups in a folder while this run works in
// it: this run writes nothing more there and keeps the other's records.
TEST(RunEngine, HistoryChangedMeanwhileIsKept) {
    Library library;
    const std::string folder = folder_part(library.groups[0].front());
    const std::string history_path = folder + "/images_on_mockups.json";
    const std::string others = "{\n    \"elsewhere.png\": [\n        \"room.png\"\n    ]\n}";
    RunOptions options = with_workers(1);
    options.before_write = [&](const std::string& path) {
        if (folder_part(path) == folder && !fs::exists(history_path)) {
            test::write_text(history_path, others);
        }
    };

    const RunTotals totals = run(library.input(), options);

    EXPECT_EQ(test::read_text(history_path), others);
    for (const WrittenMockup& mockup : totals.written) EXPECT_NE(folder_part(mockup.path), folder);
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("mockup_output")) << entry.path();
    }
    ASSERT_FALSE(totals.write_failures.empty());
    EXPECT_EQ(totals.write_failures[0].folder, folder);
    EXPECT_NE(totals.write_failures[0].reason.find("another program recorded mockups"),
              std::string::npos);
    EXPECT_GT(totals.mockups_created, 0);  // the other folders are made
}

// The workers a memory budget holds: all asked for while it holds the
// largest artwork and each worker's room and own memory, else as many as fit
// and never fewer than one. The cache keeps what the workers' own memory
// leaves, and never less than their rooms and the artwork.
TEST(RunMemory, WorkersWithinTheBudget) {
    const MemoryNeeds needs{.room_bytes = 100, .worker_bytes = 150, .artwork_bytes = 40};
    const struct {
        std::size_t budget;
        int asked;
        int workers;
        std::size_t cache;
    } cases[] = {
        {10'000, 16, 16, 10'000 - 16 * 150},
        {10'000, 1, 1, 10'000 - 150},
        {40 + 4 * 250, 16, 4, 40 + 4 * 100},  // exactly four
        {40 + 5 * 250 - 1, 16, 4, 40 + 5 * 250 - 1 - 4 * 150},
        {40 + 250 - 1, 16, 1, 140},  // not even one: one, with its room kept
        {0, 3, 1, 140},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.budget) + " bytes, " + std::to_string(c.asked) + " asked");
        const MemoryShare share = share_memory(c.budget, c.asked, needs);
        EXPECT_EQ(share.workers, c.workers);
        EXPECT_EQ(share.cache_budget, c.cache);
    }
}

// A run whose budget holds two workers on its room runs two, and says so.
TEST(RunMemory, RunLowersItsWorkersToTheBudget) {
    TwoRooms library;
    // A 60 x 40 artwork into the 60 x 40 frame of a 120 x 80 room.
    const std::size_t per_worker = 120 * 80 * 3 + worker_own_bytes({120, 80}, 60 * 40, false);
    RunOptions options = with_workers(4);
    options.cache_budget = 60 * 40 * 3 + 2 * per_worker;
    RecordingLog log;
    RunProgress progress;
    const RunTotals totals = run_mockups(library.input, options, progress, log);

    EXPECT_EQ(totals.mockups_created, 1);
    const std::vector<Line> lines = log.lines();
    const auto said = std::find_if(lines.begin(), lines.end(), [](const Line& line) {
        return line.text.starts_with("Using 2 workers instead of 4: ");
    });
    ASSERT_NE(said, lines.end()) << log.text();
    EXPECT_EQ(said->kind, LineKind::warning);
    EXPECT_NE(said->text.find(library.input.mockups_paths[0] + " (120 x 80 pixels)"),
              std::string::npos)
        << said->text;

    options.cache_budget += per_worker * 2;  // four fit: nothing to say
    RecordingLog roomy;
    TwoRooms again;
    run_mockups(again.input, options, progress, roomy);
    EXPECT_EQ(roomy.text().find("workers instead of"), std::string::npos) << roomy.text();
}

// Decodes once per picture while the budget holds it.
TEST(ImageCache, DecodesOnceWithinTheBudget) {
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

// The mockup lists of the library's folders, in folder order.
std::vector<MockupList> mockup_lists(const Library& library) {
    std::vector<MockupList> lists;
    for (const Group& group : library.groups)
        lists.push_back(read_mockup_list(folder_part(group[0])));
    return lists;
}

std::vector<std::string> history_texts(const Library& library) {
    std::vector<std::string> texts;
    for (const Group& group : library.groups) {
        texts.push_back(test::read_text(folder_part(group[0]) + "/" + kHistoryFileName));
    }
    return texts;
}

RunInput made_again(const Library& library, OutputEncoding output, std::string name = {}) {
    RunInput input = library.input(3, 1.6, output);
    if (!name.empty()) input.output_name = std::move(name);
    input.again = true;
    return input;
}

// Make again composes every listed mockup anew with the output of now: the
// same rooms and artworks, the history untouched; a new format renames them
// all, and at every moment each mockup has its old or its new file.
TEST(RunEngine, MakeAgainKeepsEveryPairAndNeverLeavesAMockupWithoutAFile) {
    Library library;
    const RunTotals first = run(library.input(), with_workers(2));
    const std::vector<MockupList> before = mockup_lists(library);
    const std::vector<std::string> histories = history_texts(library);
    std::size_t listed = 0;
    for (const MockupList& list : before) listed += list.mockups.size();
    ASSERT_EQ(listed, static_cast<std::size_t>(first.mockups_created));

    std::vector<std::set<std::string>> moments;
    std::mutex moments_mutex;  // folders record on their own workers
    RunOptions options = with_workers(2);
    options.after_record = [&](const std::string&) {
        std::set<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(library.dir.path())) {
            files.insert(entry.path().string());
        }
        const std::lock_guard lock(moments_mutex);
        moments.push_back(files);
    };
    const RunTotals webp = run(made_again(library, {OutputFormat::webp, 80, 0, 0}), options);
    EXPECT_EQ(webp.mockups_created, first.mockups_created);
    EXPECT_EQ(webp.images_pasted, first.images_pasted);
    EXPECT_EQ(history_texts(library), histories);
    const std::vector<MockupList> after = mockup_lists(library);
    EXPECT_EQ(moments.size(), listed);
    for (std::size_t f = 0; f < before.size(); ++f) {
        ASSERT_EQ(after[f].mockups.size(), before[f].mockups.size());
        for (std::size_t i = 0; i < before[f].mockups.size(); ++i) {
            const ListedMockup& old_one = before[f].mockups[i];
            const ListedMockup& new_one = after[f].mockups[i];
            EXPECT_EQ(new_one.room, old_one.room);
            EXPECT_EQ(new_one.artworks, old_one.artworks);
            EXPECT_TRUE(new_one.file.ends_with(".webp")) << new_one.file;
            EXPECT_EQ(test::read_text(new_one.file).substr(0, 4), "RIFF");
            EXPECT_FALSE(fs::exists(old_one.file)) << old_one.file;
            for (const std::set<std::string>& files : moments) {
                EXPECT_TRUE(files.contains(old_one.file) || files.contains(new_one.file))
                    << old_one.file;
            }
        }
    }

    // The same format again keeps every name (numbered ones too) and
    // replaces the files in place; a name pattern then moves them all.
    const std::map<std::string, std::string> webp_files = library.artwork_files();
    run(made_again(library, {OutputFormat::webp, 40, 0, 0}), with_workers(2));
    const std::vector<MockupList> same = mockup_lists(library);
    for (std::size_t f = 0; f < after.size(); ++f) {
        for (std::size_t i = 0; i < after[f].mockups.size(); ++i) {
            EXPECT_EQ(same[f].mockups[i].file, after[f].mockups[i].file);
        }
    }
    EXPECT_NE(library.artwork_files(), webp_files);  // smaller files at quality 40
    run(made_again(library, {OutputFormat::png, 95, 0, 0}, "{artwork} on {room}"), with_workers(1));
    for (const MockupList& list : mockup_lists(library)) {
        for (const ListedMockup& mockup : list.mockups) {
            EXPECT_EQ(file_name_part(folder_part(mockup.file)), "mockups");
            EXPECT_EQ(file_name_part(mockup.file).find(" on "), 4u)
                << mockup.file;  // "art0 on ..."
            EXPECT_TRUE(mockup.file.ends_with(".png"));
        }
    }
    EXPECT_EQ(history_texts(library), histories);
}

// Killed between the new file's record and its name: the old file is still
// there, and the next run puts the new one in place and only then removes it.
TEST(RunEngine, MakeAgainCutShortIsCompletedByTheNextRun) {
    Library library;
    run(library.input(), with_workers(1));
    std::map<std::string, std::string> crash;
    std::string name;
    int records = 0;
    RunOptions options = with_workers(1);
    options.after_record = [&](const std::string& path) {
        if (++records != 2) return;
        name = path;
        crash = artwork_snapshot(library);
    };
    run(made_again(library, {OutputFormat::webp, 80, 0, 0}), options);
    ASSERT_FALSE(name.empty());
    restore(library, crash);
    const std::string folder = folder_part(name);
    const std::string record = folder + "/" + kPendingLinkFile;
    std::string pending = test::read_text(record);
    const std::string old_file = parse_json(pending)["replaces"].get<std::string>();
    EXPECT_TRUE(fs::exists(old_file));
    EXPECT_FALSE(fs::exists(name));
    // The process that wrote the temporary has ended.
    const std::string temporary = parse_json(pending)["temporary"].get<std::string>();
    const std::string stale = name + ".ostrelle-2147483646-0.tmp";
    pending.replace(pending.find(temporary), temporary.size(), stale);
    test::write_text(record, pending);
    fs::rename(temporary, stale);

    RecordingLog log;
    RunProgress progress;
    run_mockups(made_again(library, {OutputFormat::webp, 80, 0, 0}), with_workers(1), progress,
                log);
    EXPECT_NE(
        log.text().find("The mockup " + name + " made again by an interrupted run is in place"),
        std::string::npos)
        << log.text();
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(old_file));
    for (const MockupList& list : mockup_lists(library)) {
        for (const ListedMockup& mockup : list.mockups) {
            EXPECT_TRUE(fs::exists(mockup.file)) << mockup.file;
            EXPECT_TRUE(mockup.file.ends_with(".webp")) << mockup.file;
        }
    }
}

// Rooms or artworks gone since: their mockups are named and passed over.
TEST(RunEngine, MakeAgainPassesOverWhatIsGone) {
    Library library;
    run(every_placement(library), with_workers(1));
    const MockupList list = read_mockup_list(folder_part(library.groups[0][0]));
    ASSERT_GE(list.mockups.size(), 2u);
    const ListedMockup gone_room = list.mockups[0];
    RunInput input = every_placement(library);
    std::erase(input.mockups_paths, gone_room.room);
    input.groups = {library.groups[0]};
    input.again = true;
    RecordingLog log;
    RunProgress progress;
    const RunTotals totals = run_mockups(input, with_workers(1), progress, log);
    EXPECT_NE(log.text().find("Cannot make " + gone_room.file + " again: its base mockup " +
                              gone_room.room + " is no longer in the library"),
              std::string::npos)
        << log.text();
    std::size_t on_room = 0;
    for (const ListedMockup& mockup : list.mockups) on_room += mockup.room == gone_room.room;
    EXPECT_EQ(totals.mockups_created, static_cast<long long>(list.mockups.size() - on_room));
    EXPECT_TRUE(fs::exists(gone_room.file));  // left as it was
}

// A rejected mockup leaves the history and the list, and the next run gives
// its artwork another room rather than the same one again.
TEST(RunEngine, RejectedMockupGivesItsArtworkAnotherRoom) {
    Library library;
    RunInput input = every_placement(library);
    input.mockups_limit_per_image = 1;
    run(input, with_workers(1));
    const std::string folder = folder_part(library.groups[0][0]);
    const ListedMockup rejected = read_mockup_list(folder).mockups.front();
    const std::string artwork = rejected.artworks.front();

    reject_mockup(folder, rejected.file);
    fs::remove(rejected.file);  // the window moves it to the trash
    const MockupList list = read_mockup_list(folder);
    EXPECT_EQ(list.find(rejected.file), nullptr);
    EXPECT_TRUE(list.is_rejected(artwork, rejected.room));
    const Json history = parse_json(test::read_text(folder + "/" + kHistoryFileName));
    EXPECT_FALSE(history.contains(artwork));  // its only room was the rejected one

    const RunTotals next = run(input, with_workers(1));
    bool placed = false;
    for (const WrittenMockup& mockup : next.written) {
        if (mockup.artworks.front() != artwork) continue;
        placed = true;
        EXPECT_NE(mockup.room, rejected.room);
    }
    EXPECT_TRUE(placed);
    // Rejecting what the list does not hold says so and changes nothing.
    const std::string list_text = test::read_text(mockup_list_path(folder));
    EXPECT_THROW(reject_mockup(folder, folder + "/not_listed.jpg"), std::runtime_error);
    EXPECT_EQ(test::read_text(mockup_list_path(folder)), list_text);
}

}  // namespace
}  // namespace ostrelle
