// The real program started with arguments, as a script or a scheduler starts
// it: no display, no platform plugin chosen, the settings file in its home.
#include <QtCore/qtestsupport_core.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <set>

#include "cli/cli_support.h"
#include "cli/stop_signals.h"
#include "core/io/folder_lock.h"
#include "core/io/settings_file.h"
#include "core/run/settings.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

namespace ostrelle {
namespace {

namespace fs = std::filesystem;

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "ostrelle-program-tests";
    static char* argv[] = {name, nullptr};
    static auto* instance = new QCoreApplication(argc, argv);
    return *instance;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        settings_path = get_config_path(home.path());
        test::write_text(settings_path, to_indented_json(library.config()));
        settings = test::read_text(settings_path);
    }

    std::unique_ptr<QProcess> start(const std::vector<std::string>& arguments,
                                    const QString& standard_output = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // XDG_CONFIG_HOME too: the settings file is looked for below the test's home.
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME"}) {
            environment.remove(name);
        }
        environment.insert("HOME", QString::fromStdString(home.path()));
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        if (!standard_output.isEmpty()) process->setStandardOutputFile(standard_output);
#ifndef _WIN32
        // As from a terminal, even where these tests run as a background job
        // of a script, which starts with Ctrl-C ignored.
        process->setChildProcessModifier([] { ::signal(SIGINT, SIG_DFL); });
#endif
        QStringList list;
        for (const std::string& argument : arguments) list << QString::fromStdString(argument);
        process->start(OSTRELLE_PROGRAM, list);
        EXPECT_TRUE(process->waitForStarted());
        return process;
    }

    Finished wait(QProcess& process) {
        EXPECT_TRUE(process.waitForFinished(120000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        // The command line never writes the settings file.
        EXPECT_EQ(test::read_text(settings_path), settings);
        return {process.exitCode(), process.readAllStandardOutput().toStdString(),
                process.readAllStandardError().toStdString()};
    }

    Finished program(const std::vector<std::string>& arguments) { return wait(*start(arguments)); }

    void use_settings(const Json& config) {
        test::write_text(settings_path, to_indented_json(config));
        settings = test::read_text(settings_path);
    }

    test::PaintedLibrary library;
    test::TempDir home;
    std::string settings_path;
    std::string settings;
};

#if !defined(_WIN32) && !defined(__APPLE__)
// Without a display and without a command, one line says what to do instead
// of the toolkit's abort.
TEST_F(ProgramTest, NoDisplayNoWindow) {
    const Finished finished = program({});
    EXPECT_EQ(finished.status, 2);
    EXPECT_EQ(finished.out, "");
    EXPECT_TRUE(finished.err.starts_with("ostrelle: there is no display")) << finished.err;
    EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 1) << finished.err;
}
#endif

// Without a display, prepare and run make what the window makes.
TEST_F(ProgramTest, HeadlessMakesWhatTheWindowMakes) {
    const Finished version = program({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("ostrelle ")) << version.out;
    const Finished help = program({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("EXIT STATUS"), std::string::npos);
    const Finished wrong = program({"run", "--bogus"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err, "ostrelle: unknown option --bogus (see ostrelle --help)\n");
#ifdef __linux__
    // Results that never reached the disk are a failure, said on standard error.
    const Finished full = wait(*start({"--version"}, "/dev/full"));
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "ostrelle: cannot write to standard output (No space left on device)\n");
#endif

    const Finished prepared = program({"prepare", "--yes"});
    EXPECT_EQ(prepared.status, 0) << prepared.err;
    const Finished first = program({"run", "--limit", "1"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err.find("QStandardPaths"), std::string::npos) << first.err;
    const Finished second = program({"run", "--limit", "1"});
    EXPECT_EQ(second.status, 0) << second.err;

    test::PaintedLibrary window;
    test::prepare_as_the_window(window.base, window.settings().preparation);
    const RunTotals totals = test::run_as_the_window(window.base, window.art, 1, 1.5);
    test::run_as_the_window(window.base, window.art, 1, 1.5);
    EXPECT_NE(first.out.find("Mockups created: " + std::to_string(totals.mockups_created) + "\n"),
              std::string::npos)
        << first.out;
    EXPECT_GT(totals.mockups_created, 2);
    EXPECT_GT(totals.images_pasted, totals.mockups_created);  // a two-frame room was filled
    EXPECT_EQ(library.files(), window.files());
}

// Folder jobs in parallel make what one run makes, and keep off a held folder.
TEST_F(ProgramTest, ParallelFolderJobsMatchOneRun) {
    test::prepare_as_the_window(library.base, library.settings().preparation);
    // As `parallel -j 3 ostrelle run --folder {}` starts them: all at once.
    std::vector<std::unique_ptr<QProcess>> jobs;
    for (const char* folder : {"/red", "/blue", "/blue/deep"}) {
        jobs.push_back(start({"run", "--quiet", "--folder", library.art + folder}));
    }
    for (const auto& job : jobs) {
        const Finished finished = wait(*job);
        EXPECT_EQ(finished.status, 0) << finished.err;
    }

    test::PaintedLibrary whole;
    test::prepare_as_the_window(whole.base, whole.settings().preparation);
    test::run_as_the_window(whole.base, whole.art, 5, 1.5);
    EXPECT_EQ(library.files(), whole.files());

    const std::string held = library.art + "/red";
    const auto other = FolderLock::try_take(held);
    ASSERT_TRUE(other);
    const Finished refused = program({"run", "--folder", held, "--json"});
    EXPECT_EQ(refused.status, 1);
    const std::string locked = "Another Ostrelle is working on the folder " + held + ".";
    EXPECT_EQ(parse_json(refused.out)["failures"],
              Json::array({Json{{"folder", held}, {"reason", locked}}}));
    EXPECT_NE(refused.err.find("ostrelle: 1 folder failed (" + locked + ")\n"), std::string::npos)
        << refused.err;
}

#ifndef _WIN32

// FIFOs and devices under pictures' names are passed over with a line, never
// waited on or read without end; a link to a picture is one. A lock file
// that is a link fails its folder, and nothing is made where it points.
TEST_F(ProgramTest, OnlyRegularFilesAreRead) {
    test::TempDir outside;
    test::save_image(outside.path() + "/own.png", test::flat_image(60, 80, 200, 90, 40));
    fs::create_symlink(outside.path() + "/own.png", library.art + "/red/linked.png");
    const std::vector<std::string> not_files = {
        library.art + "/red/pipe.jpg", library.art + "/blue/zero.jpg", library.base + "/phone.heic",
        library.base + "/zero.png"};
    ASSERT_EQ(mkfifo(not_files[0].c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", not_files[1]);
    ASSERT_EQ(mkfifo(not_files[2].c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", not_files[3]);
    fs::create_symlink(outside.path() + "/nologin", library.art + "/blue/deep/.ostrelle.lock");
    // Nor is a history read through a link.
    test::write_text(outside.path() + "/history.json", "{}");
    fs::create_symlink(outside.path() + "/history.json",
                       library.art + "/blue/images_on_mockups.json");

    const Finished prepared = program({"prepare", "--yes"});
    EXPECT_EQ(prepared.status, 0) << prepared.err;
    const Finished ran = program({"run", "--json"});
    EXPECT_EQ(ran.status, 1) << ran.err;
    // prepare looks at the base mockups only; the run at both folders.
    for (std::size_t i = 0; i < not_files.size(); ++i) {
        const std::string line = "Passed over " + not_files[i] + ": it is not a regular file (";
        // Said once, however often the folder is walked.
        const auto count = [&line](const std::string& text) {
            std::size_t found = 0;
            for (std::size_t at = text.find(line); at != std::string::npos;
                 at = text.find(line, at + 1)) {
                ++found;
            }
            return found;
        };
        if (i >= 2) {
            EXPECT_EQ(count(prepared.out), 1u) << prepared.out;
        }
        EXPECT_EQ(count(ran.err), 1u) << ran.err;
    }
    const Json result = parse_json(ran.out);
    const std::string blue = library.art + "/blue";
    const std::string deep = library.art + "/blue/deep";
    std::map<std::string, std::string> reasons;
    for (const Json& failure : result["failures"]) reasons[failure["folder"]] = failure["reason"];
    EXPECT_EQ(reasons,
              (std::map<std::string, std::string>{
                  {blue, "Cannot use the usage history of folder " + blue + ": " + blue +
                             "/images_on_mockups.json is a symbolic link, which Ostrelle does "
                             "not follow to a file of its own"},
                  {deep, "The folder " + deep + " cannot be locked: " + deep +
                             "/.ostrelle.lock is a symbolic link, which Ostrelle does not "
                             "follow; delete it, and Ostrelle makes its own."}}));
    EXPECT_EQ(test::read_text(outside.path() + "/history.json"), "{}");
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside.path() + "/nologin")));
    bool linked_placed = false;
    for (const Json& mockup : result["mockups"]) {
        for (const Json& artwork : mockup["artworks"]) {
            linked_placed = linked_placed || artwork == library.art + "/red/linked.png";
        }
    }
    EXPECT_TRUE(linked_placed) << ran.out;
}

// Eight prepared rooms, large enough that composing takes a while, each with
// one frame that fits all twelve artworks of one folder: 96 mockups to make.
class LargeLibrary {
public:
    LargeLibrary() : base(dir.path() + "/bases"), folder(dir.path() + "/art/many") {
        for (int i = 0; i < 8; ++i) {
            const std::string path = base + "/room" + std::to_string(i) + ".jpg";
            cv::Mat room = test::flat_image(1600, 1200, 40 + 25 * i, 200 - 20 * i, 120);
            cv::circle(room, {1200, 900}, 150, cv::Scalar(30 * i, 90, 200 - 15 * i), -1);
            test::save_image(path, room);
            test::write_text(base + "/room" + std::to_string(i) + ".json",
                             "{\"contours\": [[" + std::to_string(100 + 40 * i) +
                                 ", 100, 400, 300]], \"colors\": [[" + std::to_string(40 + 25 * i) +
                                 ", " + std::to_string(200 - 20 * i) + ", 120]]}");
        }
        for (int i = 0; i < 12; ++i) {
            cv::Mat art = test::flat_image(120, 90, 20 * i, 250 - 15 * i, 60 + 10 * i);
            cv::rectangle(art, {10, 10, 50, 40}, cv::Scalar(200, 20 * i, 90), -1);
            test::save_image(folder + "/art" + std::to_string(i) + ".png", art);
        }
    }

    Json config() const {
        Json config = default_config(dir.path());
        config["base_mockups_path"] = base;
        config["images_path"] = dir.path() + "/art";
        return config;
    }

    std::set<std::string> mockups() const {
        std::set<std::string> paths;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("mockup_output") && name.ends_with(".jpg")) {
                paths.insert(entry.path().string());
            }
        }
        return paths;
    }

    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (entry.path().extension() == ".tmp") found.push_back(entry.path().string());
        }
        return found;
    }

    // Every artwork and room pair of the history; a pair made twice is a failure.
    std::set<std::pair<std::string, std::string>> recorded() const {
        std::set<std::pair<std::string, std::string>> pairs;
        const Json history = parse_json(test::read_text(folder + "/images_on_mockups.json"));
        for (const auto& [artwork, rooms] : history.items()) {
            for (const Json& room : rooms) {
                EXPECT_TRUE(pairs.emplace(artwork, room.get<std::string>()).second)
                    << artwork << " on " << room << " twice";
            }
        }
        return pairs;
    }

    test::TempDir dir;
    std::string base;
    std::string folder;
};

// A signal stops a run cleanly, and the next run makes the rest.
TEST_F(ProgramTest, SignalStopsARunCleanly) {
    LargeLibrary large;
    use_settings(large.config());

    // The signal once the run has written more mockups than `before`.
    const auto stopped_run = [&](const std::vector<std::string>& arguments, int signal) {
        const std::size_t before = large.mockups().size();
        const std::unique_ptr<QProcess> process = start(arguments);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return large.mockups().size() != before || process->state() != QProcess::Running;
            },
            60000));
        EXPECT_EQ(process->state(), QProcess::Running) << "the run ended before the signal";
        ::kill(static_cast<pid_t>(process->processId()), signal);
        return wait(*process);
    };
    const auto same_on_disk_as_recorded = [&] {
        EXPECT_EQ(large.temporaries(), std::vector<std::string>());
        EXPECT_EQ(large.recorded().size(), large.mockups().size());
    };

    // Ctrl-C: the summary of what was made, on standard output as always.
    const Finished first = stopped_run({"run", "--workers", "1", "--limit", "100"}, SIGINT);
    EXPECT_EQ(first.status, kExitStopped) << first.err;
    const std::size_t made = large.mockups().size();
    EXPECT_GT(made, 0u);
    EXPECT_LT(made, 96u);
    // What was made of what was planned, and no claim that all was done.
    EXPECT_NE(first.out.find("Stopped: " + std::to_string(made) +
                             " of 96 mockups made; the next run makes the rest.\nMockups "
                             "created: " +
                             std::to_string(made) + "\n"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(first.out.find("All images have been processed."), std::string::npos);
    EXPECT_NE(first.err.find("ostrelle: stopping: no further mockup is started"), std::string::npos)
        << first.err;
    same_on_disk_as_recorded();

    // SIGTERM, as a scheduler ends a job: the JSON object all the same.
    const std::set<std::string> earlier = large.mockups();
    const Finished second =
        stopped_run({"run", "--workers", "1", "--limit", "100", "--json"}, SIGTERM);
    EXPECT_EQ(second.status, kExitStopped) << second.err;
    const Json result = parse_json(second.out);
    EXPECT_EQ(result["exit_status"], kExitStopped);
    EXPECT_EQ(result["written"].size(), large.mockups().size() - earlier.size());
    for (const Json& path : result["written"])
        EXPECT_FALSE(earlier.contains(path.get<std::string>())) << path;
    same_on_disk_as_recorded();

    // The rest, each pair once: nothing of the stopped runs is made again.
    const std::set<std::string> stopped = large.mockups();
    const Finished last = program({"run", "--limit", "100", "--json"});
    EXPECT_EQ(last.status, 0) << last.err;
    const Json last_result = parse_json(last.out);
    for (const Json& path : last_result["written"]) {
        EXPECT_FALSE(stopped.contains(path.get<std::string>())) << path;
    }
    same_on_disk_as_recorded();
    EXPECT_EQ(large.recorded().size(), 96u);
}

#endif

}  // namespace
}  // namespace ostrelle
