// The real program started with arguments, as a script or a scheduler starts
// it: no display, no platform plugin chosen, the settings file in its home.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <memory>

#include "cli/cli_support.h"
#include "core/folder_lock.h"
#include "core/settings.h"

namespace ostrelle {
namespace {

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

    std::unique_ptr<QProcess> start(const std::vector<std::string>& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            environment.remove(name);
        }
        environment.insert("HOME", QString::fromStdString(home.path()));
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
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

    test::PaintedLibrary library;
    test::TempDir home;
    std::string settings_path;
    std::string settings;
};

TEST_F(ProgramTest, WithoutADisplayPrepareAndRunMakeWhatTheWindowMakes) {
    const Finished version = program({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("ostrelle ")) << version.out;
    const Finished help = program({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("EXIT STATUS"), std::string::npos);
    const Finished wrong = program({"run", "--bogus"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err, "ostrelle: unknown option --bogus (see ostrelle --help)\n");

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

TEST_F(ProgramTest, FolderJobsInParallelMakeWhatOneRunMakesAndKeepOffAHeldFolder) {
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

}  // namespace
}  // namespace ostrelle
