#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The user's photographs as they were before preparation rewrote them, kept in
// a hidden folder ".ostrelle-originals" beside each, under the same file name,
// so that a preparation that found the wrong frames can be undone. No scan
// walks into that folder. Nothing here takes a lock: base_library.h does.
namespace ostrelle {

inline constexpr const char* kOriginalsFolder = ".ostrelle-originals";
// Inside kOriginalsFolder: older originals of a picture prepared more than
// once, under free names, so that none is ever overwritten.
inline constexpr const char* kEarlierOriginalsFolder = "earlier";

// ".ostrelle-originals/<name>" in the picture's folder.
std::string kept_original_path(const std::string& image_path);

// Keeps `bytes`, the picture as preparation found it, through a temporary
// file (flushed, then renamed). When the same bytes are kept already (a
// preparation stopped before its end) nothing is written; a different older
// original is moved into "earlier" under the first free name ("living
// (1).jpg", ...) first. Throws (WriteError and the like) naming the file.
void keep_original(const std::string& image_path, const std::vector<unsigned char>& bytes);

// A kept original and the picture it belongs to.
struct KeptOriginal {
    enum class Picture {
        prepared,      // in its place, with a sidecar
        not_prepared,  // in its place, without one
        quarantined,   // in frame_not_found beside its place, under its own name
        gone,          // nowhere to be found
    };
    std::string original;     // the kept file
    std::string picture;      // its place, where undo puts it back
    std::string quarantined;  // set for Picture::quarantined
    Picture state = Picture::gone;
    std::uintmax_t bytes = 0;
};

// Every originals folder below a base mockups folder.
struct OriginalsUse {
    std::vector<KeptOriginal> originals;  // sorted by picture path
    std::size_t files = 0;                // kept files, earlier ones included
    std::uintmax_t bytes = 0;             // their size together
};
OriginalsUse find_originals(const std::string& base_folder);

// Puts the kept original of `image_path` back in its place byte for byte (a
// rename over the picture) and removes the picture's sidecar, so that the
// next scan offers it for preparation again. `image_path` may also be the
// picture in the frame_not_found folder the quarantine moved it to: it is put
// back into the folder it was prepared in and the copy in frame_not_found,
// preparation's work, goes. Returns the picture's place. Throws
// std::runtime_error with one line naming the file and the cause; then
// nothing was changed.
std::string undo_preparation(const std::string& image_path);

// What forget_originals removed.
struct ForgottenOriginals {
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    std::vector<std::string> failures;  // one line each: what could not be removed, and why
};

// Removes every originals folder below `base_folder` with its content.
ForgottenOriginals forget_originals(const std::string& base_folder);

// A size as people read it, in powers of 1000 as file managers count:
// "812 bytes", "812 KB", "1.5 MB", "1.2 GB".
std::string disk_size_text(std::uintmax_t bytes);

}  // namespace ostrelle
