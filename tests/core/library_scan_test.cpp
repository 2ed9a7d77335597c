#include "core/library/library_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/io/file_io.h"
#include "core/library/preparation.h"
#include "core/run/settings.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ostrelle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReadySidecar = R"({"contours": [[1, 1, 4, 4]], "colors": [[1, 2, 3]]})";
constexpr const char* kFramelessSidecar = R"({"contours": [], "colors": [[1, 2, 3]]})";

std::vector<std::string> sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Only the name matters to the scanner, not the content.
void touch(const std::string& path, const std::string& content = "image") {
    test::write_text(path, content);
}

TEST(LibraryScan, AcceptedNames) {
    const std::pair<const char*, bool> cases[] = {
        {"room.jpg", true},           {"room.jpeg", true},
        {"room.png", true},           {"room.webp", true},
        {"My Preview.jpg", true},     {"Results.png", true},
        {"Collage.webp", true},       {"Room.JPG", false},
        {"room.gif", false},          {"room.bmp", false},
        {"room.json", false},         {"room.jpg.txt", false},
        {"my_preview.jpg", false},    {"resultant.png", false},
        {"collage2.webp", false},     {"mockup_output_3.jpg", false},
        {"mockup_output.jpg", false}, {"phone.heic", true},
        {"phone.heif", true},         {"phone.avif", true},
        {"Phone.HEIC", false},        {"mockup_output.heic", false},
    };
    for (const auto& [name, accepted] : cases) {
        EXPECT_EQ(is_accepted_name(name), accepted) << name;
    }
}

// The walk takes a folder's files first, then each subtree whole.
TEST(LibraryScan, WalkTakesFilesBeforeSubfolders) {
    test::TempDir dir;
    const std::string top = join_path(dir.path(), "art");
    touch(top + "/a.jpg");
    touch(top + "/sub1/b.jpg");
    touch(top + "/sub1/deep/c.png");
    touch(top + "/sub2/d.webp");
    touch(top + "/z.jpg");
    touch(top + "/notes.txt");
    touch(top + "/my_preview.jpg");
    // A link to a folder is neither walked into nor taken as a file.
    touch(dir.path() + "/elsewhere/x.jpg");
    fs::create_directory_symlink(dir.path() + "/elsewhere", top + "/link");

    // A trailing separator is kept as given, never doubled.
    RecordingLog log;
    for (const std::string& folder : {top, top + "/"}) {
        SCOPED_TRACE(folder);
        const std::vector<std::string> chosen = scan_folder(folder, false, log).chosen;
        ASSERT_EQ(chosen.size(), 5u);
        EXPECT_EQ(sorted({chosen[0], chosen[1]}), sorted({top + "/a.jpg", top + "/z.jpg"}));
        const std::vector<std::string> rest(chosen.begin() + 2, chosen.end());
        const std::vector<std::string> sub1_first{top + "/sub1/b.jpg", top + "/sub1/deep/c.png",
                                                  top + "/sub2/d.webp"};
        const std::vector<std::string> sub2_first{top + "/sub2/d.webp", top + "/sub1/b.jpg",
                                                  top + "/sub1/deep/c.png"};
        EXPECT_TRUE(rest == sub1_first || rest == sub2_first) << testing::PrintToString(rest);
    }
}

#ifndef _WIN32
// A FIFO or a device under a picture's name is passed over with a line; a
// link to a picture is one.
TEST(LibraryScan, OnlyRegularFilesAreTaken) {
    test::TempDir dir;
    const std::string top = dir.path() + "/art";
    touch(top + "/a.jpg");
    touch(dir.path() + "/elsewhere.jpg");
    fs::create_symlink(dir.path() + "/elsewhere.jpg", top + "/linked.jpg");
    ASSERT_EQ(mkfifo((top + "/pipe.jpg").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((top + "/pipe.txt").c_str(), 0600), 0);  // no picture's name: no line
    fs::create_symlink("/dev/zero", top + "/zero.png");
    fs::create_directories(top + "/frame_not_found");
    ASSERT_EQ(mkfifo((top + "/frame_not_found/old.jpg").c_str(), 0600), 0);

    for (const bool mockups : {false, true}) {
        SCOPED_TRACE(mockups);
        RecordingLog log;
        const ScanResult result = scan_folder(top, mockups, log);
        const std::vector<std::string> taken = mockups ? result.no_json_mockups : result.chosen;
        EXPECT_EQ(sorted(taken), sorted({top + "/a.jpg", top + "/linked.jpg"}));
        const std::string text = log.text();
        EXPECT_NE(
            text.find("Passed over " + top + "/pipe.jpg: it is not a regular file (a FIFO)\n"),
            std::string::npos)
            << text;
        EXPECT_NE(text.find("Passed over " + top +
                            "/zero.png: it is not a regular file (a link to a device)\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(log.lines().size(), 2u) << text;
    }
}
#endif

TEST(LibraryScan, MissingFolderGivesNothing) {
    test::TempDir dir;
    RecordingLog log;
    const ScanResult result = scan_folder(dir.path() + "/nowhere", true, log);
    EXPECT_TRUE(result.chosen.empty());
    EXPECT_TRUE(result.no_json_mockups.empty());
    EXPECT_TRUE(result.no_frame_mockups.empty());
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

#ifndef _WIN32
// A folder that cannot be listed is named, not silently empty.
TEST(LibraryScan, UnreadableFolderIsNamed) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every folder";
    test::TempDir dir;
    const std::string closed = dir.path() + "/art/closed";
    touch(closed + "/a.jpg");
    fs::permissions(closed, fs::perms::none);
    RecordingLog log;
    scan_folder(dir.path() + "/art", false, log);
    fs::permissions(closed, fs::perms::owner_all);
    EXPECT_NE(log.text().find("Could not read the folder " + closed + ": "), std::string::npos)
        << log.text();
}
#endif

// Folders named frame_not_found below the walked folder are passed over, and
// so are the kept originals; a folder whose name only holds those words is not.
TEST(LibraryScan, QuarantineAndOriginalsFoldersPassedOver) {
    test::TempDir dir;
    const std::string top = dir.path() + "/base";
    touch(top + "/keep.jpg");
    touch(top + "/old_frame_not_found/a.jpg");
    touch(top + "/frame_not_found_sketches/b.jpg");
    touch(top + "/frame_not_found/c.jpg");
    touch(top + "/frame_not_found/inner/d.jpg");
    touch(top + "/sub/frame_not_found/e.jpg");
    touch(top + "/.ostrelle-originals/keep.jpg");
    touch(top + "/sub/.ostrelle-originals/earlier/f (1).jpg");
    touch(top + "/.hidden/g.jpg");
    RecordingLog log;
    for (const bool mockups : {false, true}) {
        SCOPED_TRACE(mockups);
        const ScanResult scan = scan_folder(top, mockups, log);
        EXPECT_EQ(sorted(mockups ? scan.no_json_mockups : scan.chosen),
                  sorted({top + "/keep.jpg", top + "/old_frame_not_found/a.jpg",
                          top + "/frame_not_found_sketches/b.jpg", top + "/.hidden/g.jpg"}));
    }

    // A chosen folder is looked into, whatever it is called.
    touch(dir.path() + "/my_frame_not_found_shots/f.jpg");
    EXPECT_EQ(scan_folder(dir.path() + "/my_frame_not_found_shots", false, log).chosen,
              std::vector<std::string>{dir.path() + "/my_frame_not_found_shots/f.jpg"});
    EXPECT_EQ(scan_folder(top + "/frame_not_found", false, log).chosen.size(), 2u);
}

// The folders that hold named mockups are no artworks' folders, at any
// depth below the images folder; the base mockups walk is not concerned.
TEST(LibraryScan, NamedMockupsFoldersPassedOver) {
    test::TempDir dir;
    const std::string top = dir.path() + "/art";
    touch(top + "/a.jpg");
    touch(top + "/mockups/a_room.jpg");
    touch(top + "/red/mockups/deep/b_room.jpg");
    touch(top + "/red/my_mockups/c.jpg");
    touch(top + "/red/Mockups/d.jpg");
    RecordingLog log;
    EXPECT_EQ(sorted(scan_folder(top, false, log).chosen),
              sorted({top + "/a.jpg", top + "/red/Mockups/d.jpg", top + "/red/my_mockups/c.jpg"}));
    // A folder chosen by name is looked into, whatever it is called.
    EXPECT_EQ(scan_folder(top + "/mockups", false, log).chosen,
              std::vector<std::string>{top + "/mockups/a_room.jpg"});
    EXPECT_EQ(scan_folder(top + "/red", true, log).no_json_mockups.size(), 3u);
}

// Base mockup mode sorts the images by their sidecars.
TEST(LibraryScan, BaseMockupModeSortsBySidecar) {
    test::TempDir dir;
    const std::string top = dir.path();
    const auto image = [&](const std::string& name, const char* sidecar) {
        touch(top + "/" + name);
        if (sidecar)
            test::write_text(top + "/" + name.substr(0, name.rfind('.')) + ".json", sidecar);
        return top + "/" + name;
    };
    const std::string ready = image("ready.jpg", kReadySidecar);
    // room.jpg and room.png each have their own; the old shared one is
    // nobody's, and one line says so.
    const std::string room_jpg = image("room.jpg", kReadySidecar);
    const std::string room_png = image("room.png", nullptr);
    test::write_text(top + "/room.png.json", kFramelessSidecar);
    test::write_text(top + "/room.jpg.json", kReadySidecar);
    image("hall.jpg", kReadySidecar);
    image("hall.png", nullptr);
    const std::string nested = image("sub/nested.webp", kReadySidecar);
    const std::string no_json = image("new.png", nullptr);
    const std::string frameless = image("empty.jpeg", kFramelessSidecar);
    image("no_colors.jpg", R"({"contours": [[1, 1, 4, 4]]})");
    image("no_contours.jpg", R"({"colors": []})");
    // A folder where the sidecar should be is no sidecar.
    const std::string folder_sidecar = image("odd.jpg", nullptr);
    fs::create_directory(top + "/odd.json");

    const std::pair<const char*, const char*> invalid[] = {
        {"broken.jpg", R"({"contours": [)"},
        {"array.jpg", "[1, 2]"},
        {"short_frame.jpg", R"({"contours": [[1, 2, 3]], "colors": []})"},
        {"float_frame.jpg", R"({"contours": [[1, 2, 3, 4.5]], "colors": []})"},
        {"bad_colour.jpg", R"({"contours": [[1, 2, 3, 4]], "colors": [[300, 0, 0]]})"},
        {"colours_not_list.jpg", R"({"contours": [], "colors": "pink"})"},
    };
    std::vector<std::string> invalid_paths;
    for (const auto& [name, text] : invalid) invalid_paths.push_back(image(name, text));

    RecordingLog log;
    const ScanResult result = scan_folder(top, true, log);
    const std::string output = log.text();

    EXPECT_EQ(sorted(result.chosen), sorted({ready, room_jpg, nested}));
    EXPECT_EQ(sorted(result.no_json_mockups), sorted({no_json, folder_sidecar}));
    EXPECT_EQ(sorted(result.no_frame_mockups), sorted({frameless, room_png}));
    // Exactly one warning per unusable sidecar; a missing key is passed over silently.
    ASSERT_EQ(log.lines().size(), invalid_paths.size() + 1) << output;
    EXPECT_NE(output.find(top + "/hall.json may belong to "), std::string::npos) << output;
    for (const Line& line : log.lines()) EXPECT_EQ(line.kind, LineKind::warning) << line.text;
    for (const std::string& path : invalid_paths) {
        EXPECT_NE(output.find("Invalid json file for " + path + ": "), std::string::npos)
            << path << "\n"
            << output;
    }
}

// Quarantine moves into the image's own folder and drops the sidecar.
TEST(LibraryScan, QuarantineMovesAndDropsSidecar) {
    test::TempDir dir;
    const std::string top = dir.path();
    const std::string image = top + "/sub/bare.jpg";
    touch(image, "bare picture");
    test::write_text(top + "/sub/bare.json", kFramelessSidecar);

    RecordingLog log;
    quarantine_mockups(scan_folder(top, true, log).no_frame_mockups, log);
    EXPECT_EQ(log.text(), "");

    EXPECT_EQ(test::read_text(top + "/sub/frame_not_found/bare.jpg"), "bare picture");
    EXPECT_FALSE(entry_exists(image));
    EXPECT_FALSE(entry_exists(top + "/sub/bare.json"));
    EXPECT_FALSE(entry_exists(top + "/frame_not_found"));
    // Ignored from now on.
    const ScanResult again = scan_folder(top, true, log);
    EXPECT_TRUE(again.chosen.empty() && again.no_json_mockups.empty() &&
                again.no_frame_mockups.empty());
}

TEST(LibraryScan, QuarantineNeverOverwrites) {
    test::TempDir dir;
    const std::string top = dir.path();
    touch(top + "/frame_not_found/room.jpg", "first");
    touch(top + "/frame_not_found/room (1).jpg", "second");
    touch(top + "/room.jpg", "third");
    test::write_text(top + "/room.json", kFramelessSidecar);
    touch(top + "/hall.png", "fourth");
    test::write_text(top + "/hall.json", kFramelessSidecar);

    RecordingLog log;
    quarantine_mockups({top + "/room.jpg", top + "/hall.png"}, log);

    EXPECT_EQ(test::read_text(top + "/frame_not_found/room.jpg"), "first");
    EXPECT_EQ(test::read_text(top + "/frame_not_found/room (1).jpg"), "second");
    EXPECT_EQ(test::read_text(top + "/frame_not_found/room (2).jpg"), "third");
    EXPECT_EQ(test::read_text(top + "/frame_not_found/hall.png"), "fourth");
    EXPECT_FALSE(entry_exists(top + "/room.json"));
    EXPECT_FALSE(entry_exists(top + "/hall.json"));
}

// The list may be older than the folder: another program may have prepared a
// picture since, or taken its sidecar away. Only a sidecar that still lists
// no frame sends a picture to the quarantine.
TEST(LibraryScan, QuarantineOnlyWhatHasNoFrame) {
    test::TempDir dir;
    const std::string top = dir.path();
    touch(top + "/prepared.jpg");
    test::write_text(top + "/prepared.json",
                     R"({"contours": [[1, 2, 30, 40]], "colors": [[1, 2, 3]]})");
    touch(top + "/bare.jpg");
    touch(top + "/frameless.jpg");
    test::write_text(top + "/frameless.json", kFramelessSidecar);

    RecordingLog log;
    quarantine_mockups({top + "/prepared.jpg", top + "/bare.jpg", top + "/frameless.jpg"}, log);

    EXPECT_TRUE(entry_exists(top + "/prepared.jpg"));
    EXPECT_TRUE(entry_exists(top + "/prepared.json"));
    EXPECT_TRUE(entry_exists(top + "/bare.jpg"));
    EXPECT_TRUE(entry_exists(top + "/frame_not_found/frameless.jpg"));
}

// A failed move is reported, and the quarantine goes on.
TEST(LibraryScan, QuarantineGoesOnPastFailedMove) {
    test::TempDir dir;
    const std::string top = dir.path();
    // A file named like the quarantine folder blocks the move of its neighbours.
    touch(top + "/blocked/frame_not_found", "not a folder");
    touch(top + "/blocked/stuck.jpg");
    test::write_text(top + "/blocked/stuck.json", kFramelessSidecar);
    touch(top + "/free/moved.jpg");
    test::write_text(top + "/free/moved.json", kFramelessSidecar);

    RecordingLog log;
    quarantine_mockups({top + "/blocked/stuck.jpg", top + "/free/moved.jpg"}, log);

    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_EQ(log.lines()[0].kind, LineKind::warning);
    EXPECT_NE(log.lines()[0].text.find(top + "/blocked/stuck.jpg"), std::string::npos)
        << log.text();
    // What could not be moved keeps its sidecar, so the next scan finds it again.
    EXPECT_TRUE(entry_exists(top + "/blocked/stuck.jpg"));
    EXPECT_TRUE(entry_exists(top + "/blocked/stuck.json"));
    EXPECT_TRUE(entry_exists(top + "/free/frame_not_found/moved.jpg"));
}

// A painted library through preparation and quarantine.
TEST(LibraryScan, PaintedLibraryThroughPreparation) {
    test::TempDir dir;
    const std::string top = dir.path() + "/bases";
    cv::Mat painted = test::flat_image(120, 80, 90, 100, 110);
    test::paint_marker(painted, {10, 10, 50, 40});
    test::paint_marker(painted, {70, 20, 30, 30});
    test::save_image(top + "/living.png", painted);
    test::save_image(top + "/rooms/hall.png", painted);
    test::save_image(top + "/rooms/bare.png", test::flat_image(120, 80, 90, 100, 110));

    RecordingLog log;
    ScanResult first = scan_folder(top, true, log);
    EXPECT_TRUE(first.chosen.empty());
    ASSERT_EQ(first.no_json_mockups.size(), 3u);

    prepare_new_mockups(first.no_json_mockups, PreparationOptions{}, log);
    const ScanResult second = scan_folder(top, true, log);
    quarantine_mockups(second.no_frame_mockups, log);

    EXPECT_EQ(sorted(second.chosen), sorted({top + "/living.png", top + "/rooms/hall.png"}));
    EXPECT_EQ(second.no_frame_mockups, std::vector<std::string>{top + "/rooms/bare.png"});
    EXPECT_EQ(test::read_text(top + "/rooms/hall.json"),
              R"({"contours": [[10, 10, 50, 40], [70, 20, 30, 30]], )"
              R"("colors": [[90, 100, 110]]})");
    EXPECT_TRUE(entry_exists(top + "/rooms/frame_not_found/bare.png"));
    EXPECT_FALSE(entry_exists(top + "/rooms/bare.json"));
    EXPECT_EQ(sorted(scan_folder(top, true, log).chosen), sorted(second.chosen));
}

}  // namespace
}  // namespace ostrelle
