#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/compose/engine.h"
#include "core/io/output.h"
#include "core/library/base_library.h"
#include "core/library/library_scan.h"
#include "core/library/preparation.h"
#include "core/run/settings.h"

// The library workflow the window and the command line share: the ranges of
// the two limits, the order in which the base mockups folder is tended (its
// new pictures prepared, the folder scanned again, the base mockups without
// frames moved apart) and the input of a run. The faces only ask, show and
// print; neither holds a rule the other lacks.
namespace ostrelle {

// ---- The limits of a run ----

// The ranges of settings.h: what the window's steppers reach and what the
// command line takes.
bool mockups_limit_in_range(long long limit);
bool ar_diff_limit_in_range(double limit);  // false for NaN

// A limit after `steps` presses of its stepper (downwards when negative),
// kept within its range.
long long step_mockups_limit(long long limit, int steps);
double step_ar_diff_limit(double limit, int steps);

// "1 to 100" and "1.2 to 2.0": the ends as the window's steppers show them.
std::string mockups_limit_range();
std::string ar_diff_limit_range();

// ---- The base mockups folder ----

// A preparation the workflow hands to its face to run. `run` prepares
// `pictures` under the folder's lock, calls `progress` after each one and
// starts no further picture once `stop` is raised. It holds copies of all it
// needs but the log of tend_base_mockups, which it writes to, and touches
// nothing of the face, so any thread may run it while tend_base_mockups waits.
struct Preparation {
    std::vector<std::string> pictures;
    std::function<BaseLibraryChange(const PreparationProgress& progress,
                                    const std::atomic<bool>* stop)>
        run;
};

// What a face does between the steps; every call comes on the thread that
// tends the folder.
class BaseMockupsFace {
public:
    virtual ~BaseMockupsFace() = default;
    // Whether the pictures found without a sidecar are prepared now.
    virtual bool agree_to_prepare(const std::vector<std::string>& pictures) = 0;
    // Runs `preparation` to its end and returns what it did.
    virtual BaseLibraryChange run_preparation(const Preparation& preparation) {
        return preparation.run({}, nullptr);
    }
    // After preparation, refused or done, before the folder is scanned again.
    virtual void prepared(const BaseLibraryChange& /*change*/) {}
    // Before `pictures`, whose sidecars list no frame, go to "frame_not_found".
    virtual void moving_apart(const std::vector<std::string>& /*pictures*/) {}
    virtual void moved_apart(const BaseLibraryChange& /*change*/) {}
};

struct TendedBaseMockups {
    ScanResult scan;                               // the folder as it was left
    std::optional<BaseLibraryChange> preparation;  // when the face agreed
    std::optional<BaseLibraryChange> quarantine;   // when there were pictures without frames
    // The folder's lock was refused, to preparation or to the quarantine.
    std::optional<std::string> refused() const;
};

// Tends the base mockups folder from `scan`, its latest scan: the pictures
// without a sidecar are prepared when the face agrees, and the folder is
// scanned again; then the base mockups without frames are moved to
// "frame_not_found". A preparation refused the folder's lock ends it there:
// nothing is moved. The lines of every step go to `log`.
TendedBaseMockups tend_base_mockups(const std::string& base_folder, ScanResult scan,
                                    const PreparationOptions& options, BaseMockupsFace& face,
                                    Log& log);

// ---- A run ----

// The limits a run takes: those given, otherwise the settings'.
struct RunLimits {
    int mockups_limit_per_image = 5;
    double ar_diff_limit = 1.5;
    OutputEncoding output;  // the settings', each part of which a caller may change
    std::string output_name = kDefaultOutputPattern;  // the mockups' name pattern
    bool room_light = false;                          // the room's look on the artworks
};
RunLimits run_limits(const Settings& settings, std::optional<int> mockups_limit = std::nullopt,
                     std::optional<double> ar_diff_limit = std::nullopt);

// The input of a run of `images` (artwork paths in scan order) onto
// `base_mockups`; the groups make a diagnostic line in `log`.
RunInput make_run_input(std::vector<std::string> base_mockups,
                        const std::vector<std::string>& images, const RunLimits& limits, Log& log);

// Why a run of `input` should not start now: the first of its artwork
// folders that another program holds. The run takes the folders for itself
// as it goes; this only looks first.
std::optional<std::string> folder_in_use(const RunInput& input);

}  // namespace ostrelle
