/*
 * Takes the placement decisions of one artwork folder and leaves them as a list of planned
 * mockups. start_folder_plan reads the folder's stored state, then plan_folder or
 * plan_folder_remake adds to that plan, and history_after turns the mockups really written into a
 * new history. A FolderPlanner lives for one planning pass and works on its own copy of the
 * history, so the plan keeps the earlier state. BaseMockupCheck is the state shared between plans
 * and guards its results with a mutex. An artwork or room that cannot be used is passed over with
 * a log line, while an unusable history or output folder throws.
 */
#include "core/plan/folder_plan.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/io/file_io.h"
#include "core/io/output.h"
#include "core/library/frame_shape.h"
#include "core/library/palette.h"
#include "core/plan/output_name.h"

namespace ostrelle {

namespace {

// The decisions of one folder, in the order the folder job has always taken
// them; only the composing is left to others.
class FolderPlanner {
public:
    // Apart from the two limits the arguments are kept as references, so they must outlive the
    // planner. The history is copied, and the history of this run starts empty, so earlier runs
    // never count against the per-image limit.
    FolderPlanner(FolderPlan& plan, const std::vector<LibraryEntry>& library,
                  const ArtworkInfos& infos, BaseMockupCheck& bases,
                  const std::vector<std::string>& images_paths, int mockups_limit_per_image,
                  double ar_diff_limit, Log& log)
        : plan_(plan),
          library_(library),
          infos_(infos),
          bases_(bases),
          images_paths_(images_paths),
          limit_(mockups_limit_per_image),
          ar_diff_limit_(ar_diff_limit),
          log_(log),
          images_on_mockups_(plan.history) {}

    // Starts from the mockups of an earlier plan that still stand.
    void keep(const std::vector<bool>& kept) {
        // kept is indexed alongside plan_.mockups and needs a flag for each of them.
        for (std::size_t i = 0; i < plan_.mockups.size(); ++i) {
            const PlannedMockup& mockup = plan_.mockups[i];
            // Reserved before the kept test, so the name of a given-up mockup is not handed to a
            // new one either.
            reserved_.insert(mockup.output_path);
            if (!kept[i]) continue;
            // Companions are in recorded too, so a kept mockup with two frames counts once for
            // each of its two artworks.
            for (const std::string& image_path : mockup.recorded) {
                add_to_images_on_mockups(image_path, mockup.mockup_path, images_on_mockups_,
                                         images_on_mockups_this_run_);
            }
        }
    }

    // The artworks whose colours could not be read, in scan order.
    void report_unreadable() {
        for (const std::string& image_path : images_paths_) {
            const ArtworkInfo& info = infos_.at(image_path);
            if (!info.colors) {
                log_.warning("Cannot read the colors of " + image_path + ": " + info.colors_error);
            }
        }
    }

    // The scan order influences the result: an artwork used as a companion by an earlier one
    // reaches its own turn with that use already counted.
    void run() {
        for (const std::string& image_path : images_paths_) {
            log_.line("Processing image " + image_path);
            process_image(image_path);
            log_.line(std::string(82, '-'));
        }
    }

private:
    // Walks the rooms from the nearest in colour outward. A room that fails a test costs only that
    // room, and the walk goes on to the next one. An accepted room is recorded at once, so the
    // tests for later rooms already see it.
    void process_image(const std::string& image_path) {
        if (unusable_.contains(image_path)) return;
        const ArtworkInfo& info = infos_.at(image_path);
        if (!info.colors) {
            unusable_.insert(image_path);
            return;
        }
        const std::optional<ImageSize> image_size = header_size(image_path);
        if (!image_size) return;

        for (const Ranked& ranked : ranking(info)) {
            const LibraryEntry& entry = *ranked.entry;
            // The same room would make the very mockup the user rejected.
            if (plan_.list.is_rejected(image_path, entry.mockup_path)) continue;
            const std::vector<Frame>& frames = entry.frames;
            // frames[0] is read below, so a room without frames has to leave here.
            if (frames.empty()) continue;
            // An exact 0 means that a palette was empty or that each artwork colour has an
            // identical one in the room. Such rooms sort to the front and are passed over.
            if (ranked.distance_sum == 0.0) continue;

            log_.line("image size: " + format_size(image_size->width, image_size->height));
            log_.line("frame size: " + format_size(frames[0].w, frames[0].h));
            if (!fits(*image_size, frames[0], shape_at(entry.shapes, 0))) continue;
            const std::string& mockup_path = entry.mockup_path;
            if (images_on_mockups_.holds(image_path, mockup_path)) continue;
            // Reaching the limit does not end the walk: the rooms that follow still write their
            // size and ratio lines.
            if (at_limit(image_path)) continue;
            // Checked before anything is recorded, so that a broken base
            // mockup leaves no trace in the history.
            if (!bases_.usable(mockup_path, log_)) continue;

            PlannedMockup mockup;
            mockup.mockup_path = mockup_path;
            mockup.frames = frames;
            if (!all_rectangles(entry.shapes)) mockup.shapes = entry.shapes;
            mockup.transparent = entry.transparent;
            // Size and identity come from the result that usable() stored just above, so these
            // calls must follow it.
            mockup.base_size = bases_.size_of(mockup_path);
            mockup.base_identity = bases_.identity_of(mockup_path);
            mockup.paste_list = {image_path};
            if (frames.size() > 1) {
                std::vector<std::string> companions = choose_companions(image_path, entry);
                // Decided before anything is recorded. A room with three frames needs two
                // companions; if only one fits, the room is dropped and neither artwork loses a
                // place or gains a history entry.
                if (companions.size() < frames.size() - 1) continue;
                for (const std::string& companion : companions) record(companion, mockup);
                mockup.paste_list.insert(mockup.paste_list.end(), companions.begin(),
                                         companions.end());
                log_.line("Additional images used for mockup: " + quoted_list(companions));
            }
            // The main artwork comes last here but first in paste_list, where position decides the
            // frame.
            record(image_path, mockup);
            mockup.output_path =
                free_output_path(plan_.naming, plan_.folder, image_path, mockup_path,
                                 [this](const std::string& path) {
                                     // Both tests are needed: names planned in this pass are not
                                     // on disk yet, and files of earlier runs are not in
                                     // reserved_.
                                     return reserved_.contains(path) || entry_exists(path);
                                 });
            // Must come before the push_back, which moves the mockup and its output_path away.
            reserved_.insert(mockup.output_path);
            plan_.mockups.push_back(std::move(mockup));
        }
    }

    // entry points into library_, so the library must not change while a ranking is in use.
    struct Ranked {
        const LibraryEntry* entry;
        double distance_sum;
    };

    // The aspect test, with its line.
    bool fits(const ImageSize& size, const Frame& frame, const FrameShape& shape) {
        const ArDiff diff = fits_frame(size, frame, shape, ar_diff_limit_);
        log_.line(diff.line);
        return diff.ok;
    }

    // min_distances_sum, saying so for each colour that finds nothing to be near.
    double distances_sum(const std::vector<Oklab>& colors, const std::vector<Oklab>& others) {
        if (others.empty()) {
            for (std::size_t i = 0; i < colors.size(); ++i) log_.line("No colors found");
        }
        return min_distances_sum(colors, others);
    }

    // Every base mockup of the library, nearest in colour first, ties in scan order.
    std::vector<Ranked> ranking(const ArtworkInfo& info) {
        // The sums for all rooms are computed before process_image looks at the first one, so the
        // lines about missing colours come ahead of any size or ratio line of that artwork. Rooms
        // without frames are ranked too and dropped later.
        std::vector<Ranked> ranked;
        ranked.reserve(library_.size());
        for (const LibraryEntry& entry : library_) {
            ranked.push_back({&entry, distances_sum(info.oklab, entry.colors)});
        }
        // The sort has to be stable, since equal sums would otherwise come out in an unspecified
        // order and the plan could vary.
        std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
            return a.distance_sum < b.distance_sum;
        });
        return ranked;
    }

    // Writes to three places: the full history keeps the pair from being planned twice, the
    // history of this run feeds at_limit, and mockup.recorded is what keep and history_after
    // replay later. The mockup's mockup_path must be set before the call.
    void record(const std::string& image_path, PlannedMockup& mockup) {
        add_to_images_on_mockups(image_path, mockup.mockup_path, images_on_mockups_,
                                 images_on_mockups_this_run_);
        mockup.recorded.push_back(image_path);
    }

    // The other artworks of the folder, most alike in colour first, ties in
    // scan order; the same for every multi-frame mockup of one main artwork.
    const std::vector<std::string>& similar_images(const std::string& image_path) {
        // The list is built once per artwork, so its log lines appear once as well. It holds
        // nothing that changes during the run; choose_companions applies those tests itself. The
        // returned reference survives later insertions, because an unordered_map does not move its
        // elements.
        if (const auto found = similar_.find(image_path); found != similar_.end()) {
            return found->second;
        }
        const std::vector<Oklab>& colors = infos_.at(image_path).oklab;
        std::vector<std::pair<double, const std::string*>> pairs;
        for (const std::string& other : images_paths_) {
            if (other == image_path) continue;
            const ArtworkInfo& info = infos_.at(other);
            if (!info.colors) continue;
            // Measured from the main artwork to the other one, and the direction matters: with
            // colours {A} here and {A, B} there the sum is 0, while the reverse would give the
            // distance from B to A. The pointer refers into images_paths_, so sorting moves no
            // strings.
            pairs.emplace_back(distances_sum(colors, info.oklab), &other);
        }
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> similar;
        similar.reserve(pairs.size());
        for (const auto& pair : pairs) similar.push_back(*pair.second);
        return similar_.emplace(image_path, std::move(similar)).first->second;
    }

    // The other artworks that fill frames 1, 2, ... of the entry's mockup, in
    // frame order; fewer than needed when the candidates run out.
    std::vector<std::string> choose_companions(const std::string& image_path,
                                               const LibraryEntry& entry) {
        // A copy, because the erase below would otherwise cut down the cached list for the rooms
        // that follow.
        std::vector<std::string> candidates = similar_images(image_path);
        // These tests depend on the room or on what has been planned so far. Testing once is
        // enough, as nothing is recorded until the whole set of companions is accepted.
        std::erase_if(candidates, [&](const std::string& candidate) {
            return unusable_.contains(candidate) || at_limit(candidate) ||
                   images_on_mockups_.holds(candidate, entry.mockup_path) ||
                   plan_.list.is_rejected(candidate, entry.mockup_path);
        });

        std::vector<std::string> companions;
        // Frame 0 belongs to the main artwork.
        std::size_t frame_index = 1;
        // Each candidate is tried once: one that does not fit frame k is not
        // offered to the frames after it.
        for (const std::string& candidate : candidates) {
            // With three frames and candidates A, B, C, where A fails frame 1, B fits it and C
            // fits frame 2, the result is B, C. The search stops as soon as the last frame is
            // filled, so the remaining candidates write no ratio line.
            if (frame_index == entry.frames.size()) break;
            const std::optional<ImageSize> size = header_size(candidate);
            if (!size) continue;
            const Frame& frame = entry.frames[frame_index];
            if (fits(*size, frame, shape_at(entry.shapes, frame_index))) {
                companions.push_back(candidate);
                ++frame_index;
            }
        }
        return companions;
    }

    // The per-image limit: an artwork placed limit_ times in this run (or once,
    // for a limit below 1) is stopped; one not yet placed never is.
    bool at_limit(const std::string& image_path) const {
        const std::vector<std::string>* placed = images_on_mockups_this_run_.find(image_path);
        // The size is made signed before comparing. Against an unsigned size a limit of -1 would
        // turn into a huge number and never stop anything. With a limit of 3, two placements still
        // pass and the third closes the artwork.
        return placed != nullptr && static_cast<long long>(placed->size()) >= limit_;
    }

    // An artwork whose header cannot be read is unusable for the rest of the
    // folder, from the moment the plan first needs its size.
    std::optional<ImageSize> header_size(const std::string& image_path) {
        const ArtworkInfo& info = infos_.at(image_path);
        // The unusable_ test keeps the warning to one per planner, although the size may be asked
        // for many times, as main artwork and as candidate.
        if (!info.size && !unusable_.contains(image_path)) {
            log_.warning("Cannot read the size of " + image_path + ": " + info.size_error);
            unusable_.insert(image_path);
        }
        return info.size;
    }

    // New mockups are appended here; the plan's history and list are only read.
    FolderPlan& plan_;
    const std::vector<LibraryEntry>& library_;
    const ArtworkInfos& infos_;
    BaseMockupCheck& bases_;
    const std::vector<std::string>& images_paths_;
    const int limit_;
    const double ar_diff_limit_;
    Log& log_;

    // Everything in plan_.history plus what this planner has kept or recorded.
    UsageHistory images_on_mockups_;
    // Only what this planner has kept or recorded; the length of an artwork's list is its count
    // against the limit.
    UsageHistory images_on_mockups_this_run_;
    std::unordered_map<std::string, std::vector<std::string>> similar_;
    // Artworks found without colours on their own turn or without a size when it was needed.
    std::unordered_set<std::string> unusable_;
    std::unordered_set<std::string> reserved_;  // output names given to earlier mockups
};

}  // namespace

// Colours are converted to Oklab here, once per room, so that ranking them for each artwork needs
// no further conversion.
std::vector<LibraryEntry> load_mockup_library(const std::vector<std::string>& mockups_paths,
                                              Log& log) {
    std::vector<LibraryEntry> library;
    library.reserve(mockups_paths.size());
    for (const std::string& mockup_path : mockups_paths) {
        std::optional<MockupColors> mockup = read_mockup_colors(mockup_path, log);
        if (!mockup) continue;
        library.push_back(LibraryEntry{mockup_path, std::move(mockup->frames),
                                       to_oklab(mockup->colors), mockup->transparent,
                                       std::move(mockup->shapes)});
    }
    return library;
}

// Failures derived from std::exception end up in the result instead of leaving the function. Size
// and colours can be missing independently: a cut-off picture with a readable header keeps its
// size and loses its colours.
ArtworkInfo read_artwork_info(const std::string& image_path) {
    ArtworkInfo info;
    std::vector<unsigned char> bytes;
    try {
        bytes = read_image_file(image_path);
        info.size = image_size_of(bytes);
        // A missing size does not stop the palette from being tried. The artwork then counts as
        // having colours, and header_size reports it when the plan asks.
        if (!info.size) info.size_error = "cannot read the image size of " + image_path;
        // Judged by its header before any pixel is decoded.
        if (info.size) check_pixel_budget(image_path, *info.size);
        // A cut-off picture would be pasted with grey where its bottom rows were.
        if (jpeg_truncated(bytes)) throw std::runtime_error("the picture is cut off");
        info.colors = artwork_palette(bytes, kArtworkColorCount, info.size);
        info.oklab = to_oklab(*info.colors);
    } catch (const std::exception& error) {
        // The conversion may throw after colors has been set, so it is cleared to keep a failed
        // artwork from looking readable.
        info.colors.reset();
        info.colors_error = one_line(error.what());
    }
    return info;
}

// The file is examined without holding the lock, so a slow read does not block other plans. Two
// threads may therefore examine the same room at once; the first to store its result wins, the
// other returns that stored answer, and only the first one warns.
bool BaseMockupCheck::usable(const std::string& mockup_path, Log& log) {
    {
        std::lock_guard lock(mutex_);
        if (const auto found = known_.find(mockup_path); found != known_.end()) {
            return found->second.usable;
        }
    }
    // Starts as usable, and only an exception below changes that.
    Known known{true, {}, {}};
    std::string why;
    try {
        // Before the header: what the compose finds later is compared with it.
        known.identity = file_identity(mockup_path);
        known.size = get_image_size(mockup_path);
        check_pixel_budget(mockup_path, known.size);
        if (jpeg_file_truncated(mockup_path)) throw std::runtime_error("the picture is cut off");
    } catch (const std::exception& error) {
        known.usable = false;
        why = one_line(error.what());
    }
    std::lock_guard lock(mutex_);
    const auto [found, inserted] = known_.emplace(mockup_path, known);
    // A failure is stored as well, so later calls return false without reading the file or warning
    // again.
    if (inserted && !known.usable)
        log.warning("Cannot decode the base mockup " + mockup_path + ": " + why);
    return found->second.usable;
}

ImageSize BaseMockupCheck::size_of(const std::string& mockup_path) {
    std::lock_guard lock(mutex_);
    const auto found = known_.find(mockup_path);
    // A room that was never checked gives a default ImageSize, not an error.
    return found != known_.end() ? found->second.size : ImageSize{};
}

std::optional<FileIdentity> BaseMockupCheck::identity_of(const std::string& mockup_path) {
    std::lock_guard lock(mutex_);
    const auto found = known_.find(mockup_path);
    return found != known_.end() ? found->second.identity : std::nullopt;
}

void BaseMockupCheck::drop(const std::string& mockup_path) {
    std::lock_guard lock(mutex_);
    // A room already checked keeps its size and identity; one never checked gets an entry that is
    // unusable from the start. Either way usable() then says no from the stored result, without a
    // warning.
    known_[mockup_path].usable = false;
}

ArDiff ar_diff_ok(const ImageSize& size1, const ImageSize& size2, double ar_diff_limit) {
    if (size1.width <= 0 || size1.height <= 0 || size2.width <= 0 || size2.height <= 0) {
        // A hand-edited frame of width or height 0 has no aspect ratio to compare.
        return {false, std::nullopt,
                "ar_diff: undefined for " + format_size(size1.width, size1.height) + " and " +
                    format_size(size2.width, size2.height)};
    }
    // The cast comes before the division, since a 300 by 200 frame would otherwise give 1 instead
    // of 1.5.
    return ar_diff_ok(size1, static_cast<double>(size2.width) / size2.height, ar_diff_limit);
}

ArDiff ar_diff_ok(const ImageSize& size1, double ar2, double ar_diff_limit) {
    // Written as !(ar2 > 0.0) so that NaN is caught too; infinity needs the separate test.
    if (size1.width <= 0 || size1.height <= 0 || !(ar2 > 0.0) || !std::isfinite(ar2)) {
        return {false, std::nullopt,
                "ar_diff: undefined for " + format_size(size1.width, size1.height) + " and " +
                    format_real(ar2)};
    }
    const double ar1 = static_cast<double>(size1.width) / size1.height;
    // Dividing the larger by the smaller makes the result independent of which side is wider. An
    // artwork of 3000 by 2000 (1.5) against a frame of 400 by 300 (1.333) gives 1.125, which
    // passes a limit of 1.2. The ratio is never below 1, so a limit of 1 or less lets nothing
    // through.
    const double ratio = ar1 > ar2 ? ar1 / ar2 : ar2 / ar1;
    return {ratio < ar_diff_limit, ratio, "ar_diff: " + format_real(ratio)};
}

ArDiff fits_frame(const ImageSize& size, const Frame& frame, const FrameShape& shape,
                  double ar_diff_limit) {
    if (shape.kind == ShapeKind::quadrilateral) {
        return ar_diff_ok(size, quadrilateral_aspect(shape), ar_diff_limit);
    }
    return ar_diff_ok(size, ImageSize{frame.w, frame.h}, ar_diff_limit);
}

// The folder is taken from the first path alone, so all paths must belong to the same folder. No
// paths give an empty plan. The naming stays at its default; a caller that wants another sets it
// before planning.
FolderPlan start_folder_plan(const std::vector<std::string>& images_paths) {
    FolderPlan plan;
    if (images_paths.empty()) return plan;
    plan.folder = folder_part(images_paths.front());
    plan.history_path = join_path(plan.folder, kHistoryFileName);
    // A folder without a history file is normal and starts with an empty history.
    if (entry_exists(plan.history_path)) {
        try {
            plan.history_text = read_text_file(plan.history_path, Links::refuse);
            plan.history = UsageHistory::from_json(parse_json(*plan.history_text));
        } catch (const std::exception& error) {
            // Stops the folder rather than going on with an empty history, which would let pairs
            // of artwork and room already used be planned again.
            throw std::runtime_error("Cannot use the usage history of folder " + plan.folder +
                                     ": " + one_line(error.what()));
        }
    }
    plan.list = read_mockup_list(plan.folder);
    return plan;
}

void plan_folder(FolderPlan& plan, const std::vector<LibraryEntry>& library,
                 const ArtworkInfos& infos, BaseMockupCheck& bases,
                 const std::vector<std::string>& images_paths, int mockups_limit_per_image,
                 double ar_diff_limit, Log& log) {
    // Named mockups are written nowhere but into a folder of the artwork folder.
    if (!plan.naming.is_default()) {
        // Checked before the planner exists, so a refused folder leaves the plan and the log
        // untouched.
        const std::string why = named_output_folder_problem(plan.folder);
        if (!why.empty()) throw std::runtime_error(why);
    }
    FolderPlanner planner(plan, library, infos, bases, images_paths, mockups_limit_per_image,
                          ar_diff_limit, log);
    planner.report_unreadable();
    planner.run();
}

// Uses a fresh planner, whose counts come from keep alone. With a limit of 3 and three planned
// mockups of which one was given up, the artwork restarts at 2 and can take one more room.
std::size_t plan_folder_again(FolderPlan& plan, const std::vector<bool>& kept,
                              const std::vector<LibraryEntry>& library, const ArtworkInfos& infos,
                              BaseMockupCheck& bases, const std::vector<std::string>& images_paths,
                              int mockups_limit_per_image, double ar_diff_limit, Log& log) {
    const std::size_t before = plan.mockups.size();
    FolderPlanner planner(plan, library, infos, bases, images_paths, mockups_limit_per_image,
                          ar_diff_limit, log);
    // Must precede run: without it the kept rooms would be planned a second time and the limit
    // would count from nothing.
    planner.keep(kept);
    planner.run();
    return plan.mockups.size() - before;
}

// Works on a copy, so plan.history stays as it was. written needs a flag for each planned mockup.
// Mockups made again have an empty recorded list and so add nothing.
UsageHistory history_after(const FolderPlan& plan, const std::vector<bool>& written) {
    UsageHistory history = plan.history;
    for (std::size_t i = 0; i < plan.mockups.size(); ++i) {
        if (!written[i]) continue;
        for (const std::string& image_path : plan.mockups[i].recorded) {
            history.append(image_path, plan.mockups[i].mockup_path);
        }
    }
    return history;
}

namespace {

// Whether `file` is a name `naming` gives the mockup of `artwork` on `room`:
// its first name or a numbered one.
bool named_as(const OutputNaming& naming, const std::string& folder, const std::string& file,
              const std::string& artwork, const std::string& room) {
    // If the first name is x.png and the extension is .png, the stem is x_ and x_12.png is
    // accepted, while x_.png and x_2b.png are not. Paths are compared as text.
    const std::string first = naming.first_path(folder, artwork, room);
    if (file == first) return true;
    const std::string name = file_name_part(file);
    if (folder_part(file) != folder_part(first) || !name.ends_with(naming.extension)) return false;
    const std::string first_name = file_name_part(first);
    // Relies on the first name ending with naming.extension, whose length is cut off without a
    // test.
    const std::string stem =
        first_name.substr(0, first_name.size() - naming.extension.size()) + "_";
    const std::string rest = name.substr(0, name.size() - naming.extension.size());
    // The size test rejects a name with nothing after the underscore, for which all_of over an
    // empty range would say true.
    if (!rest.starts_with(stem) || rest.size() == stem.size()) return false;
    return std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(stem.size()), rest.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Goes through the list in its own order without a FolderPlanner, so ranking, rejections, the
// limit and the aspect test play no part.
void plan_folder_remake(FolderPlan& plan, const std::vector<LibraryEntry>& library,
                        BaseMockupCheck& bases, const std::vector<std::string>& images_paths,
                        Log& log) {
    if (!plan.naming.is_default()) {
        const std::string why = named_output_folder_problem(plan.folder);
        if (!why.empty()) throw std::runtime_error(why);
    }
    if (plan.list.mockups.empty() && !plan.history.entries().empty()) {
        // Older mockups were recorded by room alone: which file shows which
        // room cannot be told, so nothing is replaced.
        log.warning("The mockups of folder " + plan.folder +
                    " were made before Ostrelle listed its mockups' files; they are not made "
                    "again (Create mockups makes new ones as before)");
        return;
    }
    const std::unordered_set<std::string> artworks(images_paths.begin(), images_paths.end());
    std::unordered_set<std::string> reserved;
    for (const ListedMockup& listed : plan.list.mockups) {
        if (!is_regular_file(listed.file)) {
            log.line("The mockup " + listed.file + " is not there any more; it is not made again");
            continue;
        }
        const auto entry = std::find_if(library.begin(), library.end(), [&](const LibraryEntry& e) {
            return e.mockup_path == listed.room;
        });
        // One artwork per frame is required because paste_list is taken over unchanged: two listed
        // artworks cannot fill a room that now has three frames.
        if (entry == library.end() || entry->frames.size() != listed.artworks.size()) {
            log.warning("Cannot make " + listed.file + " again: its base mockup " + listed.room +
                        (entry == library.end() ? " is no longer in the library"
                                                : " has another number of frames now"));
            continue;
        }
        const auto gone = std::find_if(listed.artworks.begin(), listed.artworks.end(),
                                       [&](const std::string& a) { return !artworks.contains(a); });
        if (gone != listed.artworks.end()) {
            log.warning("Cannot make " + listed.file + " again: its artwork " + *gone +
                        " is no longer in the folder");
            continue;
        }
        // No line is added here, as usable() gives its own warning the first time.
        if (!bases.usable(listed.room, log)) continue;

        PlannedMockup mockup;
        mockup.mockup_path = listed.room;
        mockup.frames = entry->frames;
        if (!all_rectangles(entry->shapes)) mockup.shapes = entry->shapes;
        mockup.transparent = entry->transparent;
        mockup.base_size = bases.size_of(listed.room);
        mockup.base_identity = bases.identity_of(listed.room);
        // recorded is left empty, since these placements were entered in the history when first
        // made.
        mockup.paste_list = listed.artworks;
        mockup.replaces = listed.file;
        // A fitting name is kept without asking free_output_path, which would find the old file on
        // disk and treat its name as taken.
        mockup.output_path =
            named_as(plan.naming, plan.folder, listed.file, listed.artworks.front(), listed.room)
                ? listed.file
                : free_output_path(plan.naming, plan.folder, listed.artworks.front(), listed.room,
                                   [&](const std::string& path) {
                                       return reserved.contains(path) || entry_exists(path);
                                   });
        // Kept names are reserved as well as new ones, so later mockups in the list cannot be
        // given them.
        reserved.insert(mockup.output_path);
        log.line("Making " + listed.file + " again as " + mockup.output_path);
        plan.mockups.push_back(std::move(mockup));
    }
}

}  // namespace ostrelle
