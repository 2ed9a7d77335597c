/*
 * Keeps decoded pictures by path within a byte budget and lets askers at the same time share one
 * decode. The first get() of a path puts a slot with a shared future into slots_, decodes with
 * mutex_ free, then locks again to record the size, publish the picture and evict; other askers
 * wait on the future. ages_ holds the same paths as slots_, latest asked first, and used_ sums the
 * bytes of the ready slots.
 */
#include "core/compose/image_cache.h"

#include <algorithm>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace ostrelle {

std::size_t default_cache_budget() {
    constexpr std::size_t kMax = std::size_t{2} << 30;
    std::size_t physical = 0;
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (GlobalMemoryStatusEx(&status)) physical = static_cast<std::size_t>(status.ullTotalPhys);
#else
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0) {
        physical = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
    }
#endif
    // Zero means the system gave no figure, and the budget is then 512 MiB. A machine with 4 GiB
    // gets 1 GiB; from 8 GiB up the cap holds.
    return physical == 0 ? kMax / 4 : std::min(kMax, physical / 4);
}

ImageCache::ImageCache(std::size_t budget_bytes, Loader loader)
    : budget_(budget_bytes),
      pool_(budget_bytes / 4),
      loader_(loader ? std::move(loader) : Loader([this](const std::string& path) {
          // This takes mutex_, which is not recursive, so get() must call the loader with the
          // mutex free.
          const auto [stored, size] = reduction_of(path);
          return pool_.read(path, stored, size);
      })) {}

void ImageCache::reduce(const std::string& path, cv::Size stored, cv::Size size) {
    std::lock_guard lock(mutex_);
    reductions_[path] = {stored, size};
}

std::pair<cv::Size, cv::Size> ImageCache::reduction_of(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = reductions_.find(path);
    return found == reductions_.end() ? std::pair<cv::Size, cv::Size>() : found->second;
}

void ImageCache::expect(const std::string& path, const FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    expected_[path] = identity;
}

bool ImageCache::changed(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return changed_.contains(path);
}

ImageCache::Image ImageCache::get(const std::string& path) {
    std::promise<Image> promise;
    {
        std::unique_lock lock(mutex_);
        if (const auto found = slots_.find(path); found != slots_.end()) {
            ages_.splice(ages_.begin(), ages_, found->second.age);
            // The copy keeps the result reachable once the lock is gone, when the slot may be
            // evicted.
            const std::shared_future<Image> image = found->second.image;
            // Waiting happens outside the lock: another thread may be decoding.
            lock.unlock();
            return image.get();
        }
        ages_.push_front(path);
        Slot& slot = slots_[path];
        // Until ready is set, release() and evict_locked() pass over the slot, so the decoding
        // thread finds it again.
        slot.image = promise.get_future().share();
        slot.age = ages_.begin();
        ++decodes_;
    }

    Image image;
    bool changed = false;
    try {
        image = loader_(path);
        // Looked at once the bytes are read, so that a file replaced while it
        // was read is caught as well; the head is read again, not the file.
        std::optional<FileIdentity> expected;
        {
            std::lock_guard lock(mutex_);
            if (const auto found = expected_.find(path); found != expected_.end()) {
                expected = found->second;
            }
        }
        changed = expected && file_identity(path) != expected;
    } catch (...) {
        // Out of memory, say: the waiters get the failure, the next asker tries again.
        std::lock_guard lock(mutex_);
        const auto found = slots_.find(path);
        ages_.erase(found->second.age);
        // used_ needs no correction, as bytes are added only after a decode succeeds.
        slots_.erase(found);
        promise.set_exception(std::current_exception());
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        if (changed) changed_.insert(path);
        Slot& slot = slots_.at(path);
        slot.ready = true;
        slot.bytes = image->total() * image->elemSize();
        used_ += slot.bytes;
        promise.set_value(image);
        // A picture larger than the whole share kept is evicted at once; the local pointer and the
        // waiters' futures still hold it.
        evict_locked();
    }
    return image;
}

void ImageCache::release(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = slots_.find(path);
    if (found == slots_.end() || !found->second.ready) return;
    used_ -= found->second.bytes;
    ages_.erase(found->second.age);
    slots_.erase(found);
}

std::size_t ImageCache::decodes() const {
    std::lock_guard lock(mutex_);
    return decodes_;
}

void ImageCache::evict_locked() {
    auto age = ages_.end();
    // A quarter of the budget is the pool's, for memory waiting to be reused.
    const std::size_t keep = budget_ - budget_ / 4;
    // Walks from the oldest to the newest. With a budget of 400 MB, 300 are kept: at 350 in use,
    // dropping an oldest picture of 60 leaves 290 and ends the walk.
    while (used_ > keep && age != ages_.begin()) {
        --age;
        const auto found = slots_.find(*age);
        if (!found->second.ready) continue;
        used_ -= found->second.bytes;
        slots_.erase(found);
        age = ages_.erase(age);
    }
}

}  // namespace ostrelle
