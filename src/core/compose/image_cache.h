#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/io/file_io.h"
#include "core/io/large_image.h"

// Decoded pictures shared read-only between the compositions of a run, so
// that a base mockup or an artwork used by many mockups is decoded once while
// memory allows.
namespace ostrelle {

// A quarter of the physical memory, at most 2 GiB.
std::size_t default_cache_budget();

class ImageCache {
public:
    using Image = std::shared_ptr<const cv::Mat>;
    // Decodes a path; an empty Mat when it cannot.
    using Loader = std::function<Image(const std::string& path)>;

    // The budget covers the pictures kept and the memory kept for reuse (a
    // quarter of it). The loader decodes into that memory unless a test says
    // otherwise.
    explicit ImageCache(std::size_t budget_bytes, Loader loader = {});

    // The decoded picture, never null (an empty Mat when it cannot be
    // decoded). A path asked for by several threads at once is decoded once;
    // the others wait for it. Pictures least recently asked for leave the
    // cache when it holds more than its budget; those still in use live on
    // with their users.
    Image get(const std::string& path);

    // The picture at `path`, when it is `stored` large, is decoded reduced
    // to `size` (a JPEG inside the codec as far as it goes). Said before it
    // is first asked for, and the same for the whole life of the cache; a
    // loader of the caller's own decides sizes itself.
    void reduce(const std::string& path, cv::Size stored, cv::Size size);

    // The picture at `path` is to be the file of that identity (as a plan
    // read it). Said before it is first asked for; each decode then checks
    // the file, and changed() tells when it was another.
    void expect(const std::string& path, const FileIdentity& identity);
    // Whether the file decoded for `path` was no longer the one expected.
    bool changed(const std::string& path) const;

    // The picture will not be asked for again: it leaves the cache, and its
    // memory serves the next decode once its last user lets it go.
    void release(const std::string& path);

    std::size_t budget() const { return budget_; }
    // Fresh memory taken for decoded pictures so far, in bytes.
    std::size_t fresh_bytes() const { return pool_.fresh_bytes(); }
    // Decodes so far; a test and the benchmark read it.
    std::size_t decodes() const;

private:
    struct Slot {
        std::shared_future<Image> image;
        std::size_t bytes = 0;
        bool ready = false;
        std::list<std::string>::iterator age;
    };
    void evict_locked();
    std::pair<cv::Size, cv::Size> reduction_of(const std::string& path) const;

    const std::size_t budget_;
    LargeImagePool pool_;
    const Loader loader_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Slot> slots_;
    // The pictures decoded reduced: their size as stored and as decoded.
    std::unordered_map<std::string, std::pair<cv::Size, cv::Size>> reductions_;
    std::unordered_map<std::string, FileIdentity> expected_;
    std::unordered_set<std::string> changed_;
    std::list<std::string> ages_;  // most recently asked for first
    std::size_t used_ = 0;
    std::size_t decodes_ = 0;
};

}  // namespace ostrelle
