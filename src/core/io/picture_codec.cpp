/*
 * Turns encoded pictures into OpenCV matrices and back through libvips. The format is found from
 * the first bytes, a loader opens the header, and a chain of lazy operations turns the picture
 * upright, converts its colours and settles its alpha. Pixels are computed only when the sink
 * pulls rows into the target matrix, or when a saver pulls them on the way out, so the source
 * bytes must stay alive until then. Failures from libvips are read from its error buffer and
 * thrown as std::runtime_error.
 */
#include "core/io/picture_codec.h"

#include <vips/vips.h>

#include <array>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ostrelle {

namespace {

// Our own pool is the parallelism, and every picture is decoded once: libvips
// gets one thread per call and keeps no cache of operations.
void start_vips() {
    // A local static is initialised once even when several threads arrive together. If vips_init
    // fails, the exception leaves it uninitialised and the next call tries again.
    static const bool started = [] {
        if (vips_init("ostrelle") != 0) throw std::runtime_error("cannot start libvips");
        vips_concurrency_set(1);
        vips_cache_set_max(0);
        // Core never prints on its own account: what matters comes back as errors.
        g_log_set_handler(
            "VIPS",
            static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                        G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        return true;
    }();
    (void)started;
}

// Owns one reference to a libvips image.
class Image {
public:
    Image() = default;
    explicit Image(VipsImage* image) : image_(image) {}
    Image(Image&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
    // After the swap the old reference sits in `other` and is released with it. For a temporary,
    // as in `image = Image(out)`, that is at the end of the statement.
    Image& operator=(Image&& other) noexcept {
        std::swap(image_, other.image_);
        return *this;
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() {
        if (image_) g_object_unref(image_);
    }
    VipsImage* get() const { return image_; }

private:
    VipsImage* image_ = nullptr;
};

// Throws `what` with libvips's own message in brackets, if there is one. The buffer is cleared
// because libvips appends to it, and a later failure would otherwise repeat this one's text. Line
// breaks become blanks, so the message stays on one line.
[[noreturn]] void fail(const std::string& what) {
    std::string detail = vips_error_buffer();
    vips_error_clear();
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    for (char& c : detail) {
        if (c == '\n') c = ' ';
    }
    throw std::runtime_error(detail.empty() ? what : what + " (" + detail + ")");
}

// Runs one libvips operation and puts its result in place of `image`. Dropping our reference to
// the input is fine, since the new image holds its own for as long as it needs the pixels. On
// failure `image` is left as it was and fail throws.
template <typename Operation>
void apply(Image& image, const char* what, Operation operation) {
    VipsImage* out = nullptr;
    if (operation(image.get(), &out) != 0) fail(what);
    image = Image(out);
}

bool starts_with(const unsigned char* data, std::size_t size, std::string_view magic,
                 std::size_t at = 0) {
    // The length is tested first, so a buffer too short for the signature gives false and is not
    // read past its end.
    return size >= at + magic.size() && std::memcmp(data + at, magic.data(), magic.size()) == 0;
}

// HEIF and AVIF are ISO boxes: an "ftyp" box whose major or compatible brands
// name a still-image brand.
bool is_heif(const unsigned char* data, std::size_t size) {
    if (!starts_with(data, size, "ftyp", 4)) return false;
    // The box length is big-endian: the bytes 00 00 00 1C give 28, so brands are read at 8, 16, 20
    // and 24. The test above has already made sure of at least eight bytes.
    const std::size_t box = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                            (std::size_t{data[2]} << 8) | std::size_t{data[3]};
    // The length comes from the file, so the scan is held within the buffer as well.
    const std::size_t end = std::min(box, size);
    constexpr std::array<std::string_view, 12> kBrands = {"heic", "heix", "hevc", "hevx",
                                                          "heim", "heis", "hevm", "hevs",
                                                          "mif1", "msf1", "avif", "avis"};
    for (std::size_t at = 8; at + 4 <= end; at += 4) {
        if (at == 12) continue;  // the minor version, not a brand
        for (const std::string_view brand : kBrands) {
            if (std::memcmp(data + at, brand.data(), 4) == 0) return true;
        }
    }
    return false;
}

// Loads the header; the pixels follow on demand. `bytes` must outlive the image.
// A strict load fails on the decoder's first warning; a header read never
// does, since it decodes no pixel.
Image load(const unsigned char* data, std::size_t size, PictureFormat format, bool sequential,
           int shrink, bool strict) {
    start_vips();
    void* buffer = const_cast<unsigned char*>(data);
    // Sequential access lets the decoder hand out rows once, top to bottom, without holding the
    // whole picture. Random access allows them in any order, at the price of the full picture in
    // memory.
    const VipsAccess access = sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
    // A random-access decode goes to memory, never to a temporary file.
    const gboolean memory = !sequential;
    const VipsFailOn fail_on = strict ? VIPS_FAIL_ON_WARNING : VIPS_FAIL_ON_NONE;
    VipsImage* out = nullptr;
    int status = -1;
    switch (format) {
        case PictureFormat::jpeg:
            // Only the JPEG loader is given `shrink`; the other formats come at full size whatever
            // the caller asks.
            status = vips_jpegload_buffer(buffer, size, &out, "access", access, "memory", memory,
                                          "fail_on", fail_on, "shrink", shrink, nullptr);
            break;
        case PictureFormat::png:
            status = vips_pngload_buffer(buffer, size, &out, "access", access, "memory", memory,
                                         "fail_on", fail_on, nullptr);
            break;
        case PictureFormat::webp:
            status = vips_webpload_buffer(buffer, size, &out, "access", access, "memory", memory,
                                          "fail_on", fail_on, nullptr);
            break;
        case PictureFormat::heif:
            status = vips_heifload_buffer(buffer, size, &out, "access", access, "memory", memory,
                                          "fail_on", fail_on, nullptr);
            break;
        case PictureFormat::unknown:
            throw std::runtime_error("not a JPEG, PNG, WebP, HEIC or AVIF picture");
    }
    if (status != 0) fail("cannot read the picture");
    return Image(out);
}

bool rgb_interpretation(VipsInterpretation interpretation) {
    return interpretation == VIPS_INTERPRETATION_sRGB ||
           interpretation == VIPS_INTERPRETATION_RGB16;
}

bool has_profile(const Image& image) {
    return vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) != 0;
}

// Upright, 8-bit, sRGB or (native) in the picture's own RGB colours.
void make_upright_rgb(Image& image, bool convert_colours) {
    // Orientation 1 is already upright. Any other value needs rows out of their stored order, so
    // the image must have been loaded with random access.
    if (vips_image_get_orientation(image.get()) != 1) {
        apply(image, "cannot turn the picture upright",
              [](VipsImage* in, VipsImage** out) { return vips_autorot(in, out, nullptr); });
    }
    const VipsInterpretation interpretation = vips_image_guess_interpretation(image.get());
    // Native colours are kept only for RGB pictures: a grey or CMYK one is
    // written back as sRGB.
    const bool keep_native = !convert_colours && rgb_interpretation(interpretation);
    // The profile must be applied before the general conversion below, which goes by the kind of
    // colour space and not by the embedded profile. A native 16-bit RGB picture skips this step,
    // yet is still brought to 8 bits further down, without its profile being applied.
    if (!keep_native && has_profile(image)) {
        VipsImage* out = nullptr;
        if (vips_icc_transform(image.get(), &out, "srgb", "embedded", TRUE, "depth", 8, nullptr) ==
            0) {
            image = Image(out);
        } else {
            // A broken profile is passed over, as viewers do.
            vips_error_clear();
        }
    }
    // Grey pictures gain their three colour bands here, and 16-bit ones come down to 8 bits. An
    // 8-bit sRGB picture, such as the profile transform gives, passes untouched.
    if (vips_image_guess_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB ||
        vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
        apply(image, "cannot convert the picture to sRGB", [](VipsImage* in, VipsImage** out) {
            return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
        });
    }
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
        apply(image, "cannot convert the picture to 8 bits",
              [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
    }
}

// Transparency laid on white paper: hidden colours never show.
void flatten_on_white(Image& image) {
    // An opaque picture has nothing to blend and keeps its bands as they are.
    if (!vips_image_hasalpha(image.get())) return;
    // Let go of even when the flattening throws.
    const std::unique_ptr<VipsArrayDouble, void (*)(VipsArrayDouble*)> white(
        vips_array_double_newv(1, 255.0),
        [](VipsArrayDouble* array) { vips_area_unref(VIPS_AREA(array)); });
    // The single background value serves each colour band, and the alpha band is dropped. In an
    // 8-bit picture a black pixel with alpha 128 becomes 0 x 128/255 + 255 x 127/255 = 127.
    apply(image, "cannot lay the picture on white",
          [array = white.get()](VipsImage* in, VipsImage** out) {
              return vips_flatten(in, out, "background", array, nullptr);
          });
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
        apply(image, "cannot convert the picture to 8 bits",
              [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
    }
}

// What write_rows needs, passed through libvips as a plain pointer. It lives on the stack of sink,
// which is enough because vips_sink_disc returns only after the last strip.
struct SinkTarget {
    cv::Mat* pixels = nullptr;
    bool swap_red_blue = false;
};

// Strips of full rows, top to bottom, straight into the caller's memory.
int write_rows(VipsRegion* region, VipsRect* area, void* target_pointer) {
    const SinkTarget& target = *static_cast<SinkTarget*>(target_pointer);
    const int type = target.pixels->type();
    for (int y = area->top; y < area->top + area->height; ++y) {
        // Both matrices are mere headers, over libvips's strip and over the target's rows. Size
        // and type already agree, so OpenCV writes in place and does not allocate a new output.
        const cv::Mat row(1, area->width, type, VIPS_REGION_ADDR(region, area->left, y));
        cv::Mat out = target.pixels->row(y).colRange(area->left, area->left + area->width);
        if (target.swap_red_blue) {
            cv::cvtColor(row, out, cv::COLOR_RGB2BGR);
        } else {
            row.copyTo(out);
        }
    }
    // Zero tells libvips to go on; any other value would stop the run as an error.
    return 0;
}

// Computes the picture and returns its pixels, in memory from `allocate` when there is one. The
// caller must have made sure that the image has 8-bit bands, as many as `type` has channels,
// because write_rows reads the strips as that type.
cv::Mat sink(const Image& image, int type, bool swap_red_blue, const PixelAllocator& allocate) {
    const int width = vips_image_get_width(image.get());
    const int height = vips_image_get_height(image.get());
    cv::Mat pixels = allocate ? allocate(height, width, type) : cv::Mat(height, width, type);
    // A matrix of the wrong shape from the allocator is replaced by ordinary memory. The result
    // may then not lie where the allocator put it, so a caller who cares compares the data
    // pointers.
    if (pixels.rows != height || pixels.cols != width || pixels.type() != type) {
        pixels.create(height, width, type);
    }
    SinkTarget target{&pixels, swap_red_blue};
    // The decoding happens here, since the earlier steps only built the chain. Damage in the pixel
    // data therefore shows up at this point and not at load.
    if (vips_sink_disc(image.get(), write_rows, &target) != 0) fail("cannot decode the picture");
    return pixels;
}

// Copies the EXIF, XMP and IPTC fields, and the colour profile on request. The other fields stay
// behind, as they describe the old file's coding and not the new pixels.
void copy_metadata(VipsImage* from, VipsImage* to, bool with_profile) {
    struct Copy {
        VipsImage* to;
        bool with_profile;
    } copy{to, with_profile};
    vips_image_map(
        from,
        [](VipsImage*, const char* name, GValue* value, void* a) -> void* {
            // The callback is a plain function pointer and cannot capture, so its settings arrive
            // through `a`. Returning null keeps the walk going to the next field.
            const Copy& c = *static_cast<Copy*>(a);
            const std::string_view field(name);
            const bool wanted = field.starts_with("exif-") || field == VIPS_META_XMP_NAME ||
                                field == VIPS_META_IPTC_NAME ||
                                (c.with_profile && field == VIPS_META_ICC_NAME);
            if (wanted) vips_image_set(c.to, name, value);
            return nullptr;
        },
        &copy);
    // The resolution sits in the image structure and not among the named fields, so the walk above
    // does not reach it.
    to->Xres = from->Xres;
    to->Yres = from->Yres;
}

// The bytes of a buffer a libvips saver returned, which is then freed.
std::vector<unsigned char> take_buffer(void* buffer, std::size_t length) {
    const auto* start = static_cast<const unsigned char*>(buffer);
    std::vector<unsigned char> bytes(start, start + length);
    g_free(buffer);
    return bytes;
}

}  // namespace

PictureFormat sniff_picture_format(const unsigned char* data, std::size_t size) {
    if (starts_with(data, size, "\xFF\xD8\xFF")) return PictureFormat::jpeg;
    if (starts_with(data, size, "\x89PNG\r\n\x1A\n")) return PictureFormat::png;
    // RIFF alone also begins WAV and AVI files; the name at byte 8, after the four-byte length,
    // tells WebP apart.
    if (starts_with(data, size, "RIFF") && starts_with(data, size, "WEBP", 8)) {
        return PictureFormat::webp;
    }
    if (is_heif(data, size)) return PictureFormat::heif;
    return PictureFormat::unknown;
}

// Gives nothing for an unknown format or a header that libvips cannot read, instead of throwing.
// No pixel is decoded, so a header that reads well does not prove that the picture will decode.
std::optional<PictureHeader> read_picture_header(const unsigned char* data, std::size_t size) {
    const PictureFormat format = sniff_picture_format(data, size);
    if (format == PictureFormat::unknown) return std::nullopt;
    Image image;
    try {
        image = load(data, size, format, false, 1, false);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    PictureHeader header;
    header.format = format;
    header.width = vips_image_get_width(image.get());
    header.height = vips_image_get_height(image.get());
    // Width and height are reported as seen upright: a picture stored as 4000 x 3000 with
    // orientation 6 gives 3000 x 4000. The orientation itself is reported as stored.
    if (vips_image_get_orientation_swap(image.get())) std::swap(header.width, header.height);
    header.orientation = vips_image_get_orientation(image.get());
    const VipsInterpretation interpretation = vips_image_get_interpretation(image.get());
    const bool usual_colours = rgb_interpretation(interpretation) ||
                               interpretation == VIPS_INTERPRETATION_B_W ||
                               interpretation == VIPS_INTERPRETATION_GREY16;
    // True only when there is no turning, no profile and no transparency to deal with, and the
    // colours are RGB or grey. 16-bit pictures can count as plain too, and HEIF ones never do.
    header.plain = format != PictureFormat::heif && usual_colours && !has_profile(image) &&
                   vips_image_get_orientation(image.get()) == 1 &&
                   !vips_image_hasalpha(image.get());
    for (const char* field : {VIPS_META_EXIF_NAME, VIPS_META_XMP_NAME, VIPS_META_IPTC_NAME}) {
        header.metadata = header.metadata || vips_image_get_typeof(image.get(), field) != 0;
    }
    return header;
}

// Opens the picture twice: once for the orientation, which decides how it may be read, and once
// for the pixels. The second load is strict, so a decoder warning, as for a file cut short,
// becomes an exception and not a partly grey picture.
cv::Mat decode_picture(const std::vector<unsigned char>& bytes, PictureFormat format,
                       PixelLayout layout, int shrink, const PixelAllocator& allocate) {
    // Turning needs the whole picture at hand; everything else streams.
    const Image header = load(bytes.data(), bytes.size(), format, false, 1, false);
    const bool sequential = vips_image_get_orientation(header.get()) == 1;
    Image image = load(bytes.data(), bytes.size(), format, sequential, shrink, true);
    make_upright_rgb(image, true);
    if (layout == PixelLayout::bgr) {
        // Must come before the band count: flattening takes away the alpha band, which would
        // otherwise make a transparent picture fail the test for three.
        flatten_on_white(image);
        if (vips_image_get_bands(image.get()) != 3) fail("unsupported channel count");
        return sink(image, CV_8UC3, true, allocate);
    }
    // An opaque picture gets an alpha of 255 throughout, so this layout has four bands either way.
    // Its colours stay in red-green-blue order, unlike the other layout.
    if (!vips_image_hasalpha(image.get())) {
        apply(image, "cannot add an alpha channel", [](VipsImage* in, VipsImage** out) {
            return vips_bandjoin_const1(in, out, 255.0, nullptr);
        });
    }
    if (vips_image_get_bands(image.get()) != 4) fail("unsupported channel count");
    return sink(image, CV_8UC4, false, allocate);
}

// Decodes in the picture's own RGB colours, without applying its profile, so that
// encode_like_source can put the same profile back. Random access is used throughout, which saves
// reading the orientation first. An unknown format throws in load.
cv::Mat decode_picture_native(const std::vector<unsigned char>& bytes) {
    const PictureFormat format = sniff_picture_format(bytes.data(), bytes.size());
    Image image = load(bytes.data(), bytes.size(), format, false, 1, true);
    make_upright_rgb(image, false);
    flatten_on_white(image);
    if (vips_image_get_bands(image.get()) != 3) fail("unsupported channel count");
    return sink(image, CV_8UC3, true, {});
}

// Writes edited pixels back in the format of `source`, with that file's metadata. `native` is
// converted in place to spare a second full-size picture being kept, so the caller's matrix holds
// red-green-blue afterwards.
std::vector<unsigned char> encode_like_source(cv::Mat& native,
                                              const std::vector<unsigned char>& source) {
    const PictureFormat format = sniff_picture_format(source.data(), source.size());
    const Image original = load(source.data(), source.size(), format, false, 1, false);
    if (native.type() != CV_8UC3) throw std::runtime_error("not an 8-bit colour picture");
    // libvips takes the memory as rows packed without gaps, so a matrix with padding, such as a
    // cut-out of a larger one, is copied first.
    if (!native.isContinuous()) native = native.clone();
    cv::Mat& rgb = native;
    cv::cvtColor(native, rgb, cv::COLOR_BGR2RGB);
    // The pixels stay ours and outlive the encoding below.
    Image image(vips_image_new_from_memory(rgb.data, rgb.total() * rgb.elemSize(), rgb.cols,
                                           rgb.rows, 3, VIPS_FORMAT_UCHAR));
    if (!image.get()) fail("cannot encode the picture");
    // Raw memory says nothing about its colours. The label marks the three bands as RGB for the
    // saver; a copied profile then says which RGB.
    image.get()->Type = VIPS_INTERPRETATION_sRGB;
    // The pixels are in the source's own colours only when it was RGB.
    copy_metadata(original.get(), image.get(),
                  rgb_interpretation(vips_image_guess_interpretation(original.get())));
    // Stored upright now.
    vips_image_set_int(image.get(), VIPS_META_ORIENTATION, 1);

    void* buffer = nullptr;
    std::size_t length = 0;
    int status = -1;
    switch (format) {
        case PictureFormat::jpeg:
            status = vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", 95, nullptr);
            break;
        case PictureFormat::png:
            status = vips_pngsave_buffer(image.get(), &buffer, &length, nullptr);
            break;
        case PictureFormat::webp:
            // Lossless, so writing a WebP back adds no loss of its own, whereas JPEG and HEIF are
            // coded again at a fixed high quality.
            status = vips_webpsave_buffer(image.get(), &buffer, &length, "lossless", TRUE, nullptr);
            break;
        case PictureFormat::heif: {
            const char* compression = nullptr;
            // AV1 is chosen only when the source's header names it; a missing field falls to HEVC.
            // The string is read only after the lookup succeeded, since `compression` is null
            // until then.
            const bool av1 =
                vips_image_get_string(original.get(), "heif-compression", &compression) == 0 &&
                std::string_view(compression) == "av1";
            status = vips_heifsave_buffer(
                image.get(), &buffer, &length, "Q", 90, "compression",
                av1 ? VIPS_FOREIGN_HEIF_COMPRESSION_AV1 : VIPS_FOREIGN_HEIF_COMPRESSION_HEVC,
                nullptr);
            break;
        }
        case PictureFormat::unknown:
            break;
    }
    if (status != 0) fail("cannot encode the picture");
    return take_buffer(buffer, length);
}

std::vector<unsigned char> encode_picture(const cv::Mat& bgr, PictureFormat format, int quality,
                                          const std::vector<unsigned char>& profile) {
    // The image below is made from memory and does not pass through load, so libvips has to be
    // started here.
    start_vips();
    if (bgr.type() != CV_8UC3) throw std::runtime_error("not an 8-bit colour picture");
    // A large mockup is not copied on its way out: libvips borrows its pixels
    // and turns blue-green-red into red-green-blue a strip at a time, as the
    // saver asks for them.
    const cv::Mat pixels = bgr.isContinuous() ? bgr : bgr.clone();
    Image image(vips_image_new_from_memory(pixels.data, pixels.total() * pixels.elemSize(),
                                           pixels.cols, pixels.rows, 3, VIPS_FORMAT_UCHAR));
    if (!image.get()) fail("cannot encode the picture");
    Image bands[3];
    for (int band = 0; band < 3; ++band) {
        VipsImage* out = nullptr;
        // Output bands 0, 1 and 2 take input bands 2, 1 and 0, so a pixel stored as 10, 20, 30 is
        // written as 30, 20, 10.
        if (vips_extract_band(image.get(), &out, 2 - band, nullptr) != 0) {
            fail("cannot encode the picture");
        }
        bands[band] = Image(out);
    }
    // The operation ignores the image it is given and joins the three bands instead. The joined
    // image keeps what it needs of the borrowed one alive.
    apply(image, "cannot encode the picture", [&bands](VipsImage*, VipsImage** out) {
        VipsImage* in[3] = {bands[0].get(), bands[1].get(), bands[2].get()};
        return vips_bandjoin(in, out, 3, nullptr);
    });
    apply(image, "cannot encode the picture", [](VipsImage* in, VipsImage** out) {
        // Changes only the label; no pixel value is converted.
        return vips_copy(in, out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    });
    // A fresh image holds nothing else: the profile is its only metadata.
    vips_image_set_blob_copy(image.get(), VIPS_META_ICC_NAME, profile.data(), profile.size());

    void* buffer = nullptr;
    std::size_t length = 0;
    int status = -1;
    // The fastest settings that keep the file: measured by encode_bench on a
    // photograph-like 12-megapixel room, WebP's lowest effort is a third of
    // the default's time for the same size and quality, and PNG's lowest
    // compression with adaptive filters is both faster and smaller than the
    // default on a picture with grain.
    switch (format) {
        case PictureFormat::png:
            status = vips_pngsave_buffer(image.get(), &buffer, &length, "compression", 1, "filter",
                                         VIPS_FOREIGN_PNG_FILTER_ALL, nullptr);
            break;
        case PictureFormat::webp:
            status = vips_webpsave_buffer(image.get(), &buffer, &length, "Q", quality, "effort", 0,
                                          "smart_subsample", FALSE, nullptr);
            break;
        // Formats not written here leave `status` at -1, so they end in the same exception as a
        // failed save.
        case PictureFormat::jpeg:
        case PictureFormat::heif:
        case PictureFormat::unknown:
            break;
    }
    if (status != 0) fail("cannot encode the picture");
    return take_buffer(buffer, length);
}

}  // namespace ostrelle
