/*
 * Keeps the memory of large pictures in circulation instead of asking the system for it each time.
 * Making a picture takes a region from shared state under a mutex, or maps a fresh one, and wraps
 * it in a matrix that does not own its pixels. The pointer's deleter then hands the region back.
 * Reading a file goes the same way, because the decoder gets a callback that makes its target
 * picture here.
 */
#include "core/io/large_image.h"

#include <algorithm>
#include <exception>

#include "core/io/file_io.h"
#include "core/io/image_io.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace ostrelle {

namespace {

// Below this, ordinary allocation is as good.
constexpr std::size_t kLargeBytes = std::size_t{4} << 20;

struct Region {
    void* memory = nullptr;
    std::size_t bytes = 0;
};

Region map_region(std::size_t bytes) {
#ifdef __linux__
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    // Advice only, so the result is not looked at: without huge pages the mapping works the same.
    madvise(memory, bytes, MADV_HUGEPAGE);
    return {memory, bytes};
#else
    void* memory = ::operator new(bytes);
    return {memory, bytes};
#endif
}

void unmap_region(const Region& region) {
#ifdef __linux__
    munmap(region.memory, region.bytes);
#else
    ::operator delete(region.memory);
#endif
}

}  // namespace

// Owned jointly by the pool and by the deleter of each picture made on a region. The mutex guards
// the free list and both running counters; keep_bytes is set once, in the constructor.
struct LargeImagePool::Shared {
    std::mutex mutex;
    std::vector<Region> free;
    std::size_t free_bytes = 0;
    std::size_t keep_bytes = 0;
    std::size_t fresh_bytes = 0;

    ~Shared() {
        for (const Region& region : free) unmap_region(region);
    }

    // The smallest free region that holds `bytes`, or a fresh one.
    Region take(std::size_t bytes) {
        {
            std::lock_guard lock(mutex);
            auto best = free.end();
            for (auto it = free.begin(); it != free.end(); ++it) {
                // Best fit: with 40 MB and 12 MB free, a request for 10 MB takes the 12 MB region.
                // The region keeps its full size, so it comes back as 12 MB.
                if (it->bytes >= bytes && (best == free.end() || it->bytes < best->bytes))
                    best = it;
            }
            if (best != free.end()) {
                const Region region = *best;
                free.erase(best);
                free_bytes -= region.bytes;
                return region;
            }
            fresh_bytes += bytes;
        }
        // Mapped outside the lock, so other threads need not wait for the system call.
        return map_region(bytes);
    }

    void give_back(const Region& region) {
        std::lock_guard lock(mutex);
        // With 100 MB to keep and 80 MB free, a 36 MB region would make 116 MB and is unmapped,
        // while a 20 MB one is kept.
        if (free_bytes + region.bytes > keep_bytes) {
            unmap_region(region);
            return;
        }
        free.push_back(region);
        free_bytes += region.bytes;
    }
};

LargeImagePool::LargeImagePool(std::size_t keep_bytes) : shared_(std::make_shared<Shared>()) {
    shared_->keep_bytes = keep_bytes;
}

std::shared_ptr<cv::Mat> LargeImagePool::make(int rows, int cols, int type) {
    // Widened before multiplying, so the product is not computed in int; a negative side counts as
    // 0. A 4000 x 3000 picture of three bytes a pixel needs 36,000,000 bytes, well over the limit
    // of 4,194,304.
    const std::size_t bytes = static_cast<std::size_t>(std::max(rows, 0)) *
                              static_cast<std::size_t>(std::max(cols, 0)) * CV_ELEM_SIZE(type);
    if (bytes < kLargeBytes) return std::make_shared<cv::Mat>(rows, cols, type);

    const Region region = shared_->take(bytes);
    try {
        return std::shared_ptr<cv::Mat>(new cv::Mat(rows, cols, type, region.memory),
                                        [shared = shared_, region](cv::Mat* mat) {
                                            delete mat;
                                            shared->give_back(region);
                                        });
    } catch (...) {
        shared_->give_back(region);
        throw;
    }
}

std::shared_ptr<const cv::Mat> LargeImagePool::read(const std::string& image_path, cv::Size stored,
                                                    cv::Size size) {
    std::vector<unsigned char> bytes;
    try {
        bytes = read_image_file(image_path);
    } catch (const std::exception&) {
        return std::make_shared<const cv::Mat>();
    }
    // Decoded straight into pool memory.
    std::shared_ptr<cv::Mat> image;
    const PixelAllocator allocate = [&](int rows, int cols, int type) {
        image = make(rows, cols, type);
        return *image;
    };
    const std::optional<ImageSize> header = size.empty() ? std::nullopt : image_size_of(bytes);
    const bool reduce = header && cv::Size(header->width, header->height) == stored;
    const cv::Mat decoded =
        reduce ? decode_image_at(bytes, size, allocate) : decode_image(bytes, allocate);
    if (decoded.empty()) return std::make_shared<const cv::Mat>();
    // The decoder may return pixels other than those it was given. Only `image` carries the
    // deleter that returns the region, so it is handed out when the pixels are its own.
    if (image && decoded.data == image->data) return image;
    return std::make_shared<const cv::Mat>(decoded);
}

std::size_t LargeImagePool::fresh_bytes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->fresh_bytes;
}

}  // namespace ostrelle
