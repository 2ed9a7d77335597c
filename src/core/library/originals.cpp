/*
 * Moves photographs into and out of the hidden folder beside them and reports what those folders
 * hold. The kept path is derived from the picture's path alone, so storing, listing and undoing
 * agree without any index. Storing sets a differing older copy aside before the new one is
 * written; undoing renames the kept file over the picture's place, then removes the sidecar and
 * the quarantined copy. Listing and forgetting share one walk that finds the folders and one that
 * adds up their files. Both walks end quietly at the first directory error with what they have
 * gathered so far.
 */
#include "core/library/originals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/io/file_io.h"
#include "core/library/sidecar.h"

namespace ostrelle {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kQuarantineFolder = "frame_not_found";

// Compares the end of the name exactly as the accepted extensions spell it, with no change of
// case.
bool is_picture_name(std::string_view name) {
    return std::any_of(kAcceptedExtensions.begin(), kAcceptedExtensions.end(),
                       [name](std::string_view extension) { return name.ends_with(extension); });
}

// The first name in `folder` that no entry uses: "living (1).jpg", "living (2).jpg", ...
std::string free_numbered_name(const std::string& folder, const std::string& file_name) {
    const std::optional<std::string> extension = get_extension(file_name);
    // Without an extension the suffix is empty, the whole name is the stem and the number goes at
    // the very end.
    const std::string suffix = extension.value_or("");
    const std::string stem = file_name.substr(0, file_name.size() - suffix.size());
    for (unsigned n = 1;; ++n) {
        std::string candidate = join_path(folder, stem + " (" + std::to_string(n) + ")" + suffix);
        // The name is only tested, not reserved, so it stays free only as long as nobody else
        // writes to the folder before the caller uses it.
        if (!entry_exists(candidate)) return candidate;
    }
}

// The size of every file below `folder`, and how many there are.
std::pair<std::size_t, std::uintmax_t> files_below(const std::string& folder) {
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(to_path(folder), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kind;
        // is_regular_file follows links, so a link to a file would pass it; the second test keeps
        // the link's target from being counted.
        if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
        const std::uintmax_t size = it->file_size(kind);
        // On failure file_size returns the largest possible value, which must not reach the sum.
        if (kind) continue;
        ++files;
        bytes += size;
    }
    return {files, bytes};
}

// Every originals folder below `base_folder`, links to folders not followed.
std::vector<std::string> originals_folders(const std::string& base_folder) {
    std::vector<std::string> folders;
    std::error_code error;
    for (fs::recursive_directory_iterator it(to_path(base_folder), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kind;
        if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
        if (it->path().filename() != kOriginalsFolder) continue;
        folders.push_back(from_path(it->path()));
        // Nothing below an originals folder is searched, so its subfolder of earlier originals
        // belongs to it and is not visited on its own.
        it.disable_recursion_pending();
    }
    // Directory order is unspecified; sorting makes the results and the failure lines come in the
    // same order on each run.
    std::sort(folders.begin(), folders.end());
    return folders;
}

}  // namespace

std::string kept_original_path(const std::string& image_path) {
    return join_path(join_path(folder_part(image_path), kOriginalsFolder),
                     file_name_part(image_path));
}

void keep_original(const std::string& image_path, const std::vector<unsigned char>& bytes) {
    const std::string kept = kept_original_path(image_path);
    const std::string folder = folder_part(kept);
    create_folder(folder);
    // No scan walks here to clear what a crash left half-written.
    remove_stale_temporaries(folder);
    if (is_regular_file(kept)) {
        // The whole content is compared, not size or time, so a repeated run over an unchanged
        // picture neither rewrites the copy nor adds a numbered one.
        if (read_binary_file(kept) == bytes) return;
        // Prepared before, then painted again or put back by hand: the older
        // original is the user's too.
        const std::string earlier = join_path(folder, kEarlierOriginalsFolder);
        create_folder(earlier);
        const std::string aside = free_numbered_name(earlier, file_name_part(kept));
        std::error_code error;
        // A rename within the same folder tree, so no bytes are copied. If it fails, the throw
        // comes before the write below, which would otherwise replace the older original.
        fs::rename(to_path(kept), to_path(aside), error);
        if (error)
            throw WriteError("cannot move the older original " + kept + " to " + aside, error);
    }
    write_file_atomic(kept,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

OriginalsUse find_originals(const std::string& base_folder) {
    OriginalsUse use;
    for (const std::string& folder : originals_folders(base_folder)) {
        // Counts the whole tree, earlier originals included, so the total can exceed the number of
        // entries listed below.
        const auto [files, bytes] = files_below(folder);
        use.files += files;
        use.bytes += bytes;
        const std::string home = folder_part(folder);
        std::error_code error;
        // Not recursive: only the newest original of each picture is listed, since that is the one
        // undo puts back.
        for (fs::directory_iterator it(to_path(folder), error), end; !error && it != end;
             it.increment(error)) {
            std::error_code kind;
            const std::string name = from_path(it->path().filename());
            if (!it->is_regular_file(kind) || !is_picture_name(name)) continue;
            KeptOriginal kept;
            kept.original = from_path(it->path());
            kept.picture = join_path(home, name);
            kept.bytes = it->file_size(kind);
            if (entry_exists(kept.picture)) {
                // Any sidecar state other than missing counts as prepared, even one that cannot be
                // read. When neither this branch nor the next applies, the state keeps its
                // default, gone.
                kept.state = read_sidecar(kept.picture).state == SidecarState::missing
                                 ? KeptOriginal::Picture::not_prepared
                                 : KeptOriginal::Picture::prepared;
            } else if (const std::string apart =
                           join_path(join_path(home, std::string(kQuarantineFolder)), name);
                       is_regular_file(apart)) {
                kept.state = KeptOriginal::Picture::quarantined;
                kept.quarantined = apart;
            }
            use.originals.push_back(std::move(kept));
        }
    }
    std::sort(use.originals.begin(), use.originals.end(),
              [](const KeptOriginal& a, const KeptOriginal& b) { return a.picture < b.picture; });
    return use;
}

std::string undo_preparation(const std::string& image_path) {
    const std::string name = file_name_part(image_path);
    std::string home = folder_part(image_path);
    // For "a/frame_not_found/x.jpg" the home becomes "a", the picture "a/x.jpg" and the original
    // is looked for in the originals folder of "a".
    const bool given_apart = file_name_part(home) == kQuarantineFolder;
    if (given_apart) home = folder_part(home);
    const std::string picture = join_path(home, name);
    const std::string original = kept_original_path(picture);
    if (!is_regular_file(original)) {
        throw std::runtime_error("no original of " + image_path + " is kept in " +
                                 folder_part(original));
    }
    std::string apart = join_path(join_path(home, std::string(kQuarantineFolder)), name);
    if (given_apart) {
        // The rename below would silently replace whatever file stands in the picture's place, so
        // a quarantined picture is put back only when that place is empty.
        if (entry_exists(picture)) {
            throw std::runtime_error("cannot put the original of " + image_path +
                                     " back: " + picture + " is there already");
        }
        apart = image_path;
    } else if (entry_exists(picture)) {
        // With the picture in its place, a file of the same name in quarantine is not taken for
        // its copy and is left alone. An empty path means there is nothing to remove.
        apart.clear();
    }
    if (!apart.empty() && !is_regular_file(apart)) apart.clear();

    // Whose sidecar it is, told while the picture and its neighbours are as
    // they were; one of unknown owner stays for the user to settle.
    const SidecarData sidecar = read_sidecar(picture);
    std::error_code error;
    // This uses up the kept copy: a second undo finds none and throws, and earlier originals are
    // not moved up to replace it. Failures after this point leave the original restored, and their
    // messages say so.
    fs::rename(to_path(original), to_path(picture), error);
    if (error) {
        throw std::runtime_error("cannot put the original " + original + " back to " + picture +
                                 ": " + error.message());
    }
    // The picture first: should the program stop here, a painted picture
    // with its sidecar is usable, a whitened one without it would be lost.
    if (sidecar.state != SidecarState::unknown_owner && is_regular_file(sidecar.path)) {
        fs::remove(to_path(sidecar.path), error);
        if (error) {
            throw std::runtime_error("the original of " + picture + " is back, but its sidecar " +
                                     sidecar.path + " could not be removed: " + error.message());
        }
    }
    // Removed last, so the quarantined copy goes only once the original is back in place.
    if (!apart.empty()) {
        fs::remove(to_path(apart), error);
        if (error) {
            throw std::runtime_error("the original of " + picture + " is back, but " + apart +
                                     " could not be removed: " + error.message());
        }
    }
    return picture;
}

ForgottenOriginals forget_originals(const std::string& base_folder) {
    ForgottenOriginals forgotten;
    for (const std::string& folder : originals_folders(base_folder)) {
        // Counted before the removal, because afterwards there is nothing left to measure.
        const auto [files, bytes] = files_below(folder);
        std::error_code error;
        fs::remove_all(to_path(folder), error);
        if (error) {
            // Some may have gone: what is left is counted again.
            const auto [left_files, left_bytes] = files_below(folder);
            // With 10 files before and 3 left, 7 count as removed. The minimum keeps the unsigned
            // difference from wrapping should more be found now than before: 10 before and 12 left
            // gives 0.
            forgotten.files += files - std::min(files, left_files);
            forgotten.bytes += bytes - std::min(bytes, left_bytes);
            forgotten.failures.push_back("could not remove " + folder + ": " + error.message());
            // One folder that resists does not stop the others from being removed.
            continue;
        }
        forgotten.files += files;
        forgotten.bytes += bytes;
    }
    return forgotten;
}

// Each unit is chosen after rounding, so a value that rounds up to 1000 moves on to the next unit
// instead of being shown as "1000 KB" or "1000 MB".
std::string disk_size_text(std::uintmax_t bytes) {
    const auto one_decimal = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", value);
        std::string result = text;
        // Whole values lose their decimal: "2.0" becomes "2".
        if (result.ends_with(".0")) result.resize(result.size() - 2);
        return result;
    };
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    const auto kilobytes =
        static_cast<std::uintmax_t>(std::llround(static_cast<double>(bytes) / 1e3));
    // 999,499 bytes give "999 KB", while 999,500 round to 1000 and come out below as "1 MB".
    if (kilobytes < 1000) return std::to_string(kilobytes) + " KB";
    // Rounded to tenths before the comparison: 1,540,000 bytes become 15.4, then 15, then 1.5. At
    // 999,950,000 the result is 1000.0, so the last line prints "1 GB".
    const double megabytes = std::round(static_cast<double>(bytes) / 1e5) / 10.0;
    if (megabytes < 1000.0) return one_decimal(megabytes) + " MB";
    return one_decimal(static_cast<double>(bytes) / 1e9) + " GB";
}

}  // namespace ostrelle
