#pragma once

// A base mockups folder and an images folder in a temporary folder, with the
// settings naming them and the dialogs answering from a script.
#include <QtCore/qtestsupport_core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/library_controller.h"
#include "app_support.h"
#include "core/run/batch.h"
#include "core/run/settings.h"
#include "support/test_support.h"

namespace ostrelle::test {

class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        base = dir.path() + "/bases";
        art = dir.path() + "/art";
        std::filesystem::create_directories(base);
        std::filesystem::create_directories(art);
        config = default_config(dir.path());
        config["base_mockups_path"] = base;
        config["images_path"] = art;
    }

    // A room with the given frames painted in the marker colour.
    static void painted_room(const std::string& path, const std::vector<cv::Rect>& frames,
                             int r = 200, int g = 190, int b = 170) {
        cv::Mat room = flat_image(400, 300, r, g, b);
        for (const cv::Rect& frame : frames) paint_marker(room, frame);
        save_image(path, room);
    }

    // One base mockup that is ready: painted, with its sidecar.
    void prepared_room() {
        painted_room(base + "/room.png", {{100, 50, 150, 200}}, 220, 180, 140);
        write_text(base + "/room.json",
                   R"({"contours": [[100, 50, 150, 200]], "colors": [[220, 180, 140]]})");
    }

    // Lets queued calls from the run reach the workflow until the run ends.
    static void wait_for_run(const LibraryController& flow) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !flow.run_in_progress(); }, 60000));
    }

    Settings settings() const {
        RecordingLog unused;
        return Settings::from_record(config, unused);
    }

    // "kind:title" of every box shown so far.
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& shown : dialogs.shown)
            out.push_back(shown.kind + ":" + shown.title.toStdString());
        return out;
    }

    TempDir dir;
    std::string base;
    std::string art;
    Json config;
    FakeDialogs dialogs;
    RecordingLog log;  // the runs' lines; declared first, so it outlives the runner
    BatchRunner runner{log, 2};
};

}  // namespace ostrelle::test
