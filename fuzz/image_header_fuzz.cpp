// Any bytes under a picture's name: the header readers answer or decline, a
// size they give is a real one, and a small picture decodes to that size or
// not at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "core/io/image_io.h"
#include "core/io/jpeg_splice.h"
#include "core/io/picture_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrelle;
    (void)sniff_picture_format(data, size);
    if (const std::optional<PictureHeader> header = read_picture_header(data, size)) {
        if (header->width < 1 || header->height < 1) std::abort();
    }
    const std::vector<unsigned char> bytes(data, data + size);
    (void)jpeg_truncated(bytes);
    (void)is_jpeg(bytes);
    // A room's coded rows are read from its file as it is; a room read so
    // splices into a file that reads the same way.
    if (const std::optional<CodedRoom> room = coded_room(bytes)) {
        if (static_cast<long long>(room->width) * room->height <= 256 * 256) {
            const cv::Mat composed(room->height, room->width, CV_8UC3, cv::Scalar(90, 120, 150));
            const std::optional<std::vector<unsigned char>> spliced =
                splice_mockup(*room, composed, {cv::Rect(0, 0, 8, 8)});
            if (spliced && !coded_room(*spliced)) std::abort();
        }
    }
    const std::optional<ImageSize> found = image_size_of(bytes);
    if (!found) return 0;
    if (found->width < 1 || found->height < 1) std::abort();
    // Larger claims are declined before decoding; the fuzzer's time goes to
    // the readers, not to filling big pictures.
    if (static_cast<long long>(found->width) * found->height > 256 * 256) return 0;
    const cv::Mat picture = decode_image(bytes);
    if (!picture.empty() && (picture.cols != found->width || picture.rows != found->height)) {
        std::abort();
    }
    return 0;
}
