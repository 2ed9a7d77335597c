#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace ostrelle {

// Pixel memory for big pictures, handed back and reused. Fresh memory is
// dear: the kernel must clear every page of it first, and on some machines a
// fresh 36 MB picture costs as much as decoding it. Where the system offers
// them, the memory is backed by 2 MB pages.
class LargeImagePool {
public:
    // Memory handed back beyond keep_bytes is returned to the system.
    explicit LargeImagePool(std::size_t keep_bytes);

    // A picture of the given size and type; its memory goes back to the pool
    // when the last copy of the pointer goes, even after the pool itself.
    std::shared_ptr<cv::Mat> make(int rows, int cols, int type);

    // Decodes the file as read_image does (upright, sRGB, blue-green-red)
    // into memory from the pool. When it is `stored` large (upright), as a
    // plan found it, it is reduced to `size` as decode_image_at gives it; a
    // picture of another size is decoded whole. An empty Mat when the file
    // cannot be read or decoded.
    std::shared_ptr<const cv::Mat> read(const std::string& image_path, cv::Size stored = {},
                                        cv::Size size = {});

    // Fresh memory taken from the system so far, in bytes.
    std::size_t fresh_bytes() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace ostrelle
