#include "core/folder_job.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "core/color_similarity.h"
#include "core/file_io.h"
#include "core/output.h"

namespace ostrelle {

namespace {

std::string placement_key(const std::string& image_path, const std::string& mockup_path) {
    std::string key;
    key.reserve(image_path.size() + 1 + mockup_path.size());
    key.append(image_path).push_back('\0');
    key.append(mockup_path);
    return key;
}

// Everything one folder job keeps in memory; made afresh by every call.
class FolderJob {
public:
    FolderJob(const std::vector<std::string>& mockups_paths,
              const std::vector<std::string>& images_paths, int mockups_limit_per_image,
              double ar_diff_limit, UsageHistory history)
        : mockups_paths_(mockups_paths),
          images_paths_(images_paths),
          limit_(mockups_limit_per_image),
          ar_diff_limit_(ar_diff_limit),
          images_on_mockups_(std::move(history)) {}

    void run() {
        for (const std::string& image_path : images_paths_) {
            print_line("Processing image " + image_path);
            process_image(image_path);
            print_line(std::string(82, '-'));
        }
    }

    const UsageHistory& history() const { return images_on_mockups_; }
    JobResult result() const { return result_; }

private:
    void process_image(const std::string& image_path) {
        if (unusable_.contains(image_path)) return;
        const std::optional<Palette> colors = get_colors(image_path, colors_on_images_);
        if (!colors) {
            unusable_.insert(image_path);
            return;
        }
        const std::optional<ImageSize> image_size = header_size(image_path);
        if (!image_size) return;

        for (RankingEntry& entry :
             get_sorted_list_of_mockups_by_distance(*colors, mockups_paths_)) {
            const std::vector<Frame>& frames = entry.frames;
            if (frames.empty()) continue;
            if (entry.distance_sum == 0.0) continue;

            print_line("image size: " + format_size(image_size->width, image_size->height));
            print_line("frame size: " + format_size(frames[0].w, frames[0].h));
            if (!ar_diff_ok(*image_size, ImageSize{frames[0].w, frames[0].h}, ar_diff_limit_)) {
                continue;
            }
            if (images_on_mockups_.holds(image_path, entry.mockup_path)) continue;
            if (at_limit(image_path)) continue;
            if (undecodable_mockups_.contains(entry.mockup_path)) continue;

            std::vector<std::string> paste_list{image_path};
            std::vector<std::string> companions;
            if (frames.size() > 1) {
                companions = choose_companions(image_path, *colors, entry);
                if (companions.size() < frames.size() - 1) continue;
            }

            // Decoded before anything is recorded, so that a broken base
            // mockup leaves no trace in the history.
            cv::Mat base_image = read_image(entry.mockup_path);
            if (base_image.empty()) {
                print_line("Cannot decode the base mockup " + entry.mockup_path);
                undecodable_mockups_.insert(entry.mockup_path);
                continue;
            }

            if (!companions.empty()) {
                for (const std::string& companion : companions) {
                    add_to_images_on_mockups(companion, entry.mockup_path, images_on_mockups_,
                                             images_on_mockups_this_run_);
                }
                paste_list.insert(paste_list.end(), companions.begin(), companions.end());
                print_line("Additional images used for mockup: " + quoted_list(companions));
            }
            add_to_images_on_mockups(image_path, entry.mockup_path, images_on_mockups_,
                                     images_on_mockups_this_run_);

            const auto start = std::chrono::steady_clock::now();
            process_and_save_mockup(frames, paste_list, base_image, entry.transparent, result_);
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            print_line("Time taken: " + format_real(elapsed.count()) + " seconds");
        }
    }

    // The other artworks that fill frames 1, 2, ... of the entry's mockup, in
    // frame order; fewer than needed when the candidates run out.
    std::vector<std::string> choose_companions(const std::string& image_path, const Palette& colors,
                                               const RankingEntry& entry) {
        std::vector<std::string> candidates =
            get_sorted_List_of_similar_images(image_path, colors, images_paths_, colors_on_images_);
        std::erase_if(candidates, [&](const std::string& candidate) {
            return unusable_.contains(candidate) || at_limit(candidate) ||
                   images_on_mockups_.holds(candidate, entry.mockup_path);
        });

        std::vector<std::string> companions;
        std::size_t frame_index = 1;
        // Each candidate is tried once: one that does not fit frame k is not
        // offered to the frames after it.
        for (const std::string& candidate : candidates) {
            if (frame_index == entry.frames.size()) break;
            const std::optional<ImageSize> size = header_size(candidate);
            if (!size) continue;
            const Frame& frame = entry.frames[frame_index];
            if (ar_diff_ok(*size, ImageSize{frame.w, frame.h}, ar_diff_limit_)) {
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
        return placed != nullptr && static_cast<long long>(placed->size()) >= limit_;
    }

    // The header size, read once per job; an artwork whose header cannot be
    // read is unusable for the rest of the job.
    std::optional<ImageSize> header_size(const std::string& image_path) {
        if (const auto found = sizes_.find(image_path); found != sizes_.end()) {
            return found->second;
        }
        std::optional<ImageSize> size;
        try {
            size = get_image_size(image_path);
        } catch (const std::exception& error) {
            print_line("Cannot read the size of " + image_path + ": " + one_line(error.what()));
            unusable_.insert(image_path);
        }
        sizes_.emplace(image_path, size);
        return size;
    }

    const std::vector<std::string>& mockups_paths_;
    const std::vector<std::string>& images_paths_;
    const int limit_;
    const double ar_diff_limit_;

    UsageHistory images_on_mockups_;
    UsageHistory images_on_mockups_this_run_;
    PaletteCache colors_on_images_;
    std::unordered_map<std::string, std::optional<ImageSize>> sizes_;
    std::unordered_set<std::string> unusable_;
    std::unordered_set<std::string> undecodable_mockups_;
    JobResult result_;
};

}  // namespace

UsageHistory UsageHistory::from_json(const Json& value) {
    if (!value.is_object()) throw std::runtime_error("the usage history is not a JSON object");
    UsageHistory history;
    for (const auto& [image_path, mockups] : value.items()) {
        if (!mockups.is_array()) {
            throw std::runtime_error("the entry of " + image_path + " is not a list");
        }
        for (const Json& mockup : mockups) {
            if (!mockup.is_string()) {
                throw std::runtime_error("the entry of " + image_path + " holds a non-text item");
            }
        }
        history.index_.emplace(image_path, history.entries_.size());
        Entry& entry = history.entries_.emplace_back(image_path, std::vector<std::string>{});
        for (const Json& mockup : mockups) {
            entry.second.push_back(mockup.get<std::string>());
            history.placements_.insert(placement_key(image_path, entry.second.back()));
        }
    }
    return history;
}

Json UsageHistory::to_json() const {
    Json value = Json::object();
    for (const auto& [image_path, mockups] : entries_) {
        Json list = Json::array();
        for (const std::string& mockup : mockups) list.push_back(mockup);
        value[image_path] = std::move(list);
    }
    return value;
}

const std::vector<std::string>* UsageHistory::find(const std::string& image_path) const {
    const auto found = index_.find(image_path);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

bool UsageHistory::holds(const std::string& image_path, const std::string& mockup_path) const {
    return placements_.contains(placement_key(image_path, mockup_path));
}

void UsageHistory::append(const std::string& image_path, const std::string& mockup_path) {
    const auto [found, inserted] = index_.emplace(image_path, entries_.size());
    if (inserted) entries_.emplace_back(image_path, std::vector<std::string>{});
    entries_[found->second].second.push_back(mockup_path);
    placements_.insert(placement_key(image_path, mockup_path));
}

void add_to_images_on_mockups(const std::string& image_path, const std::string& mockup_path,
                              UsageHistory& images_on_mockups,
                              UsageHistory& images_on_mockups_this_run) {
    images_on_mockups.append(image_path, mockup_path);
    images_on_mockups_this_run.append(image_path, mockup_path);
}

bool ar_diff_ok(const ImageSize& size1, const ImageSize& size2, double ar_diff_limit) {
    if (size1.width <= 0 || size1.height <= 0 || size2.width <= 0 || size2.height <= 0) {
        // A hand-edited frame of width or height 0 has no aspect ratio to compare.
        print_line("ar_diff: undefined for " + format_size(size1.width, size1.height) + " and " +
                   format_size(size2.width, size2.height));
        return false;
    }
    const double ar1 = static_cast<double>(size1.width) / size1.height;
    const double ar2 = static_cast<double>(size2.width) / size2.height;
    const double ratio = ar1 > ar2 ? ar1 / ar2 : ar2 / ar1;
    print_line("ar_diff: " + format_real(ratio));
    return ratio < ar_diff_limit;
}

JobResult create_mockup(const std::vector<std::string>& mockups_paths,
                        const std::vector<std::string>& images_paths, int mockups_limit_per_image,
                        double ar_diff_limit) {
    if (images_paths.empty()) return JobResult{};
    const std::string folder = folder_part(images_paths.front());
    const std::string history_path = join_path(folder, kHistoryFileName);

    UsageHistory history;
    if (entry_exists(history_path)) {
        try {
            history = UsageHistory::from_json(parse_json(read_text_file(history_path)));
        } catch (const std::exception& error) {
            throw std::runtime_error("Cannot use the usage history of folder " + folder + ": " +
                                     one_line(error.what()));
        }
    }

    FolderJob job(mockups_paths, images_paths, mockups_limit_per_image, ar_diff_limit,
                  std::move(history));
    job.run();

    try {
        write_file_atomic(history_path, to_indented_json(job.history().to_json()));
    } catch (const std::exception& error) {
        throw std::runtime_error("Cannot write the usage history of folder " + folder + ": " +
                                 one_line(error.what()));
    }
    return job.result();
}

}  // namespace ostrelle
