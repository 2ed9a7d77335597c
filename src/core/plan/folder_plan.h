#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/io/file_io.h"
#include "core/io/image_io.h"
#include "core/io/output.h"
#include "core/library/geometry.h"
#include "core/plan/color_similarity.h"
#include "core/plan/mockup_list.h"
#include "core/plan/output_name.h"
#include "core/plan/usage_history.h"

// The plan of one artwork folder: every decision of the folder job (which
// base mockups each artwork goes on, its companions, the output names and
// the history entries) taken without composing anything. Composing a planned
// mockup afterwards depends on nothing but the plan, so any number of workers
// write the same files.
namespace ostrelle {

// A base mockup as the plans see it: its sidecar read once per run.
struct LibraryEntry {
    std::string mockup_path;
    std::vector<Frame> frames;  // largest first; may be empty
    std::vector<Oklab> colors;
    bool transparent = false;        // the mockup is a ".png" file
    std::vector<FrameShape> shapes;  // one per frame
};

// One entry for every base mockup whose sidecar can be read and holds both
// keys with values of the expected shape, in the order of mockups_paths. A
// left-out mockup gets a warning in `log`.
std::vector<LibraryEntry> load_mockup_library(const std::vector<std::string>& mockups_paths,
                                              Log& log);

// What the plan needs of an artwork, from one read of its file.
struct ArtworkInfo {
    std::optional<Palette> colors;  // nothing when it cannot be decoded
    std::string colors_error;       // why the colours are missing
    std::vector<Oklab> oklab;       // the same colours, converted
    std::optional<ImageSize> size;  // as stored in the header
    std::string size_error;         // why the size is missing
};

// Reads the artwork once for its palette and header size. Nothing is printed
// here, since artworks are read in parallel: the plan of the folder reports
// the colours that could not be read, and a missing size when it first needs
// it.
ArtworkInfo read_artwork_info(const std::string& image_path);

using ArtworkInfos = std::unordered_map<std::string, ArtworkInfo>;

// Whether a base mockup's picture can be read, judged from its header once
// per run and shared by every plan of the run.
class BaseMockupCheck {
public:
    // Adds "Cannot decode the base mockup ..." to `log` the first time it says no.
    bool usable(const std::string& mockup_path, Log& log);
    // The size its header gave; known once usable() said yes.
    ImageSize size_of(const std::string& mockup_path);
    // Its file as usable() found it; nothing when that could not be read.
    std::optional<FileIdentity> identity_of(const std::string& mockup_path);
    // The base mockup failed when it was composed: no plan takes it again.
    void drop(const std::string& mockup_path);

private:
    struct Known {
        bool usable = false;
        ImageSize size;
        std::optional<FileIdentity> identity;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Known> known_;
};

// The outcome of an aspect test, and the diagnostic line the plan prints for it.
struct ArDiff {
    bool ok = false;
    std::optional<double> ratio;  // nothing when a side is 0 or less
    std::string line;             // "ar_diff: {ratio}", or why there is none
};

// The aspect test: the larger of the two width/height ratios divided by the
// smaller must stay strictly below ar_diff_limit. A size with a side of 0 or
// less never fits.
ArDiff ar_diff_ok(const ImageSize& size1, const ImageSize& size2, double ar_diff_limit);
// The same against a frame's width/height ratio.
ArDiff ar_diff_ok(const ImageSize& size1, double ar2, double ar_diff_limit);

// The aspect test of an artwork against a frame: a quadrilateral by its own
// sides, any other shape by its rectangle.
ArDiff fits_frame(const ImageSize& size, const Frame& frame, const FrameShape& shape,
                  double ar_diff_limit);

struct PlannedMockup {
    std::string mockup_path;
    std::vector<Frame> frames;
    std::vector<FrameShape> shapes;  // one per frame, or none when all are rectangles
    bool transparent = false;
    ImageSize base_size;                        // the base mockup's size when planned
    std::optional<FileIdentity> base_identity;  // its file when planned
    std::vector<std::string> paste_list;        // one artwork per frame, the main artwork first
    std::vector<std::string> recorded;  // in recording order: the companions, then the main artwork
    std::string output_path;            // the first free output name in plan order
    // Made again: the file it replaces once it stands under output_path
    // (which may be the same name).
    std::string replaces;
};

struct FolderPlan {
    std::string folder;
    std::string history_path;
    UsageHistory history;                     // as it stood before the run
    std::optional<std::string> history_text;  // the file as read; nothing when there was none
    std::vector<PlannedMockup> mockups;       // in the order the decisions were taken
    // How the folder's mockups are named; each name is numbered when taken.
    OutputNaming naming;
    MockupList list;  // the folder's mockup files as they stood before the run
};

// Reads the folder's usage history. Throws std::runtime_error naming the
// folder when the file exists but cannot be read, is not JSON or is not an
// object of lists of text.
FolderPlan start_folder_plan(const std::vector<std::string>& images_paths);

// Takes every decision of the folder job for images_paths (the artworks of
// plan.folder in scan order) and appends the planned mockups to the plan,
// adding the job's lines to `log`: first a warning for each artwork whose
// colours could not be read, then the decisions. infos holds every artwork
// of the folder.
void plan_folder(FolderPlan& plan, const std::vector<LibraryEntry>& library,
                 const ArtworkInfos& infos, BaseMockupCheck& bases,
                 const std::vector<std::string>& images_paths, int mockups_limit_per_image,
                 double ar_diff_limit, Log& log);

// Plans again after some planned mockups were given up (their base mockup
// failed and was dropped from `bases`): the mockups still `kept` count as
// made, in the history and against the limit, and their names stay taken; the
// new mockups go to the end of plan.mockups, onto the rooms next in each
// artwork's ranking. Returns how many were added. The decisions' lines go to
// `log`; the artworks that could not be read were reported the first time.
std::size_t plan_folder_again(FolderPlan& plan, const std::vector<bool>& kept,
                              const std::vector<LibraryEntry>& library, const ArtworkInfos& infos,
                              BaseMockupCheck& bases, const std::vector<std::string>& images_paths,
                              int mockups_limit_per_image, double ar_diff_limit, Log& log);

// Plans the folder's listed mockups again (plan.list), each with the same
// room and artworks and nothing new recorded, named as plan.naming names
// them: a file whose name the naming gives keeps it, any other gets the first
// free new name and replaces the old file. A mockup whose file, room or
// artworks are gone is passed over with a line in `log` naming them.
void plan_folder_remake(FolderPlan& plan, const std::vector<LibraryEntry>& library,
                        BaseMockupCheck& bases, const std::vector<std::string>& images_paths,
                        Log& log);

// The usage history after the given planned mockups (those written) were
// recorded, in plan order.
UsageHistory history_after(const FolderPlan& plan, const std::vector<bool>& written);

}  // namespace ostrelle
