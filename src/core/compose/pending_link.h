#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/io/output.h"

// A mockup is recorded in its folder's history before it gets its name, so
// that no crash leaves a mockup on disk that the history does not know (the
// next run would make it again). Between the two, a small record in the
// artwork folder (kPendingLinkFile) names the mockup's temporary file; the
// next run of the folder completes it before it plans.
namespace ostrelle {

struct PendingLink {
    std::string temporary;              // the mockup's bytes, beside its name
    std::string path;                   // the name it is to have
    std::uintmax_t bytes = 0;           // its size, to know it under its name
    std::string room;                   // the base mockup recorded
    std::vector<std::string> artworks;  // recorded with the room, the main artwork first
    // The artworks whose history entry the record started: taking the
    // record out again takes their entries out.
    std::vector<std::string> new_artworks;
    std::string pattern;  // how the folder's mockups were named
    // A mockup made again under a new name: the old file, removed once the
    // new one has its name. The history stays as it is.
    std::string replaces;
};

// <folder>/kPendingLinkFile.
std::string pending_link_path(const std::string& folder);

// Writes the record to the disk (as write_file_atomic does); throws WriteError.
void write_pending_link(const std::string& folder, const PendingLink& link);

// The record is done with: the mockup has its name, or neither it nor its
// record is left.
void remove_pending_link(const std::string& folder) noexcept;

// Completes what a run cut short in `folder` (whose lock the caller holds):
// a temporary still there gets its name (the next free one when its own is
// taken) and its record stays, or is added again; when it is gone and
// nothing has its name, the record leaves the history. The folder's list of
// mockups follows; a mockup made again replaces its old file once placed. Says what it did in
// `log`. Throws std::runtime_error naming the folder when the history or the
// record cannot be read or written; the record then stays for the next run.
void complete_pending_link(const std::string& folder, Log& log);

}  // namespace ostrelle
