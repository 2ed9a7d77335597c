// Encoding one 12-megapixel mockup (a drawn room with a photograph's texture)
// in each output format, against the JPEG every run writes by default. Each
// case runs in a child process of its own, so that its peak memory is its own
// (POSIX only). "defaults" is each codec at its library defaults, as mockups
// were encoded until their speed settings were chosen; "via libvips" is
// WebP and PNG at libvips's fastest settings, as they were encoded next;
// "now" is encode_output itself.
// Prints ratios of processor time (all of a case's threads) and of size to
// JPEG; no absolute time means much across machines.
//   encode_bench            defaults, via libvips and now, each format
//   encode_bench --sweep    the speed settings of WebP, PNG and AVIF side by side

#include <libheif/heif.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/io/output_encoder.h"
#include "core/io/srgb_profile.h"

namespace {

using ostrelle::OutputFormat;
using Bytes = std::vector<unsigned char>;

constexpr int kQuality = 95;

// Low-frequency light and colour: noise drawn small and enlarged.
cv::Mat blotches(cv::Size size, int cells, double spread) {
    cv::Mat small(cells * size.height / size.width + 1, cells, CV_32FC3);
    cv::randn(small, 0, spread);
    cv::Mat large;
    cv::resize(small, large, size, 0, 0, cv::INTER_CUBIC);
    return large;
}

// A 4000 x 3000 room: a plaster wall lit from one side, a window, a plank
// floor, a sofa with its shadow, a framed picture and a plant; lens softness
// and sensor grain over all, so that no format gets an easy flat picture.
cv::Mat draw_room() {
    cv::theRNG().state = 20261218;
    const cv::Size size(4000, 3000);
    cv::Mat room(size, CV_32FC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const float light = 0.75f + 0.35f * static_cast<float>(x) / size.width -
                                0.1f * static_cast<float>(y) / size.height;
            room.at<cv::Vec3f>(y, x) = cv::Vec3f(170, 196, 214) * light;
        }
    }
    room += blotches(size, 40, 6.0) + blotches(size, 400, 3.0);

    // Floor planks, each its own tone, with grain along them.
    const int floor_top = 2150;
    cv::Mat grain(1, size.width, CV_32FC3);
    for (int plank = 0; floor_top + plank * 85 < size.height; ++plank) {
        const int top = floor_top + plank * 85;
        const int bottom = std::min(size.height, top + 85);
        const float tone = static_cast<float>(cv::theRNG().uniform(-18.0, 18.0));
        const cv::Rect band(0, top, size.width, bottom - top);
        cv::Mat wood(band.size(), CV_32FC3);
        cv::randn(wood, 0, 22);
        cv::GaussianBlur(wood, wood, {0, 0}, 14, 0.8);
        wood += cv::Scalar(58 + tone, 98 + tone, 140 + tone);
        wood.copyTo(room(band));
        cv::line(room, {0, top}, {size.width, top}, cv::Scalar(30, 50, 70), 3);
    }

    // A window full of sky, its bars and the light it throws.
    cv::Mat sky = blotches({900, 1100}, 12, 25.0) + cv::Scalar(235, 215, 190);
    sky.copyTo(room(cv::Rect(2700, 350, 900, 1100)));
    cv::rectangle(room, cv::Rect(2680, 330, 940, 1140), cv::Scalar(235, 240, 242), 28);
    cv::line(room, {3150, 350}, {3150, 1450}, cv::Scalar(235, 240, 242), 22);
    cv::line(room, {2700, 900}, {3600, 900}, cv::Scalar(235, 240, 242), 22);

    // The sofa and its soft shadow on the wall and floor.
    cv::Mat shadow(size, CV_32FC1, cv::Scalar(0));
    cv::rectangle(shadow, cv::Rect(450, 1500, 2000, 900), cv::Scalar(0.35), -1);
    cv::GaussianBlur(shadow, shadow, {0, 0}, 60);
    std::vector<cv::Mat> channels;
    cv::split(room, channels);
    for (cv::Mat& channel : channels) channel = channel.mul(1.0 - shadow);
    cv::merge(channels, room);
    cv::Mat cloth = blotches({1900, 700}, 60, 10.0);
    cv::Mat weave(700, 1900, CV_32FC3);
    cv::randn(weave, 0, 12);
    cloth += weave + cv::Scalar(90, 70, 150);
    cv::Mat cloth_mask(700, 1900, CV_8UC1, cv::Scalar(0));
    cv::rectangle(cloth_mask, cv::Rect(0, 200, 1900, 500), cv::Scalar(255), -1);
    cv::ellipse(cloth_mask, {300, 220}, {300, 220}, 0, 180, 360, cv::Scalar(255), -1);
    cv::ellipse(cloth_mask, {1600, 220}, {300, 220}, 0, 180, 360, cv::Scalar(255), -1);
    cv::rectangle(cloth_mask, cv::Rect(300, 0, 1300, 250), cv::Scalar(255), -1);
    cloth.copyTo(room(cv::Rect(500, 1550, 1900, 700)), cloth_mask);

    // A framed picture: blurred colour fields with brush-like detail.
    cv::Mat art =
        blotches({900, 650}, 8, 70.0) + blotches({900, 650}, 120, 12.0) + cv::Scalar(110, 120, 130);
    art.copyTo(room(cv::Rect(1000, 450, 900, 650)));
    cv::rectangle(room, cv::Rect(965, 415, 970, 720), cv::Scalar(40, 45, 50), 35);

    // A plant: leaves of varied greens.
    for (int leaf = 0; leaf < 160; ++leaf) {
        const cv::Point centre(3350 + cv::theRNG().uniform(-260, 260),
                               1500 + cv::theRNG().uniform(-380, 300));
        const double green = cv::theRNG().uniform(60.0, 170.0);
        cv::ellipse(room, centre, {cv::theRNG().uniform(40, 110), cv::theRNG().uniform(14, 32)},
                    cv::theRNG().uniform(0, 180), 0, 360,
                    cv::Scalar(green * 0.35, green, green * 0.55), -1, cv::LINE_AA);
    }
    cv::rectangle(room, cv::Rect(3220, 1800, 260, 380), cv::Scalar(70, 90, 160), -1);

    cv::GaussianBlur(room, room, {0, 0}, 0.7);
    cv::Mat noise(size, CV_32FC3);
    cv::randn(noise, 0, 2.5);
    room += noise;
    cv::Mat bgr;
    room.convertTo(bgr, CV_8UC3);
    return bgr;
}

void check(const heif_error& error) {
    if (error.code != heif_error_Ok) throw std::runtime_error(error.message);
}

// AVIF through libheif's AV1 encoder with `speed` and `threads` (0: its default).
Bytes encode_avif(const cv::Mat& bgr, int speed, int threads) {
    const std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                              heif_context_free);
    heif_image* raw = nullptr;
    check(heif_image_create(bgr.cols, bgr.rows, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                            &raw));
    const std::unique_ptr<heif_image, decltype(&heif_image_release)> image(raw, heif_image_release);
    check(heif_image_add_plane(raw, heif_channel_interleaved, bgr.cols, bgr.rows, 8));
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    for (int y = 0; y < bgr.rows; ++y) {
        cv::Mat row(1, bgr.cols, CV_8UC3, plane + static_cast<std::ptrdiff_t>(y) * stride);
        cv::cvtColor(bgr.row(y), row, cv::COLOR_BGR2RGB);
    }
    heif_encoder* encoder = nullptr;
    check(heif_context_get_encoder_for_format(context.get(), heif_compression_AV1, &encoder));
    check(heif_encoder_set_lossy_quality(encoder, kQuality));
    if (speed > 0) check(heif_encoder_set_parameter_integer(encoder, "speed", speed));
    if (threads > 0) check(heif_encoder_set_parameter_integer(encoder, "threads", threads));
    check(heif_context_encode_image(context.get(), raw, encoder, nullptr, nullptr));
    heif_encoder_release(encoder);
    Bytes encoded;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = [](heif_context*, const void* data, size_t size, void* target) {
        const auto* start = static_cast<const unsigned char*>(data);
        static_cast<Bytes*>(target)->assign(start, start + size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
    };
    check(heif_context_write(context.get(), &writer, &encoded));
    return encoded;
}

// WebP or PNG through libvips from a copy of the pixels, as mockups were
// encoded before.
Bytes encode_vips(const cv::Mat& bgr,
                  const std::function<int(VipsImage*, void**, std::size_t*)>& save) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    VipsImage* image = vips_image_new_from_memory_copy(rgb.data, rgb.total() * rgb.elemSize(),
                                                       rgb.cols, rgb.rows, 3, VIPS_FORMAT_UCHAR);
    image->Type = VIPS_INTERPRETATION_sRGB;
    const Bytes& profile = ostrelle::srgb_profile();
    vips_image_set_blob_copy(image, VIPS_META_ICC_NAME, profile.data(), profile.size());
    void* buffer = nullptr;
    std::size_t length = 0;
    const int status = save(image, &buffer, &length);
    g_object_unref(image);
    if (status != 0) throw std::runtime_error(vips_error_buffer());
    Bytes bytes(static_cast<unsigned char*>(buffer), static_cast<unsigned char*>(buffer) + length);
    g_free(buffer);
    return bytes;
}

Bytes webp_at(const cv::Mat& bgr, int effort, bool smart) {
    return encode_vips(bgr, [&](VipsImage* in, void** buffer, std::size_t* length) {
        return vips_webpsave_buffer(in, buffer, length, "Q", kQuality, "effort", effort,
                                    "smart_subsample", smart, nullptr);
    });
}

Bytes png_at(const cv::Mat& bgr, int compression, VipsForeignPngFilter filter) {
    return encode_vips(bgr, [&](VipsImage* in, void** buffer, std::size_t* length) {
        return vips_pngsave_buffer(in, buffer, length, "compression", compression, "filter", filter,
                                   nullptr);
    });
}

// PSNR of the decoded file against the picture, in dB (infinite when equal).
double psnr_of(const Bytes& bytes, const cv::Mat& bgr) {
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!image) return 0;
    std::size_t length = 0;
    void* pixels = vips_image_write_to_memory(image, &length);
    cv::Mat rgb(vips_image_get_height(image), vips_image_get_width(image), CV_8UC3, pixels);
    cv::Mat decoded;
    cv::cvtColor(rgb, decoded, cv::COLOR_RGB2BGR);
    g_free(pixels);
    g_object_unref(image);
    return cv::PSNR(decoded, bgr);
}

long long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
    }
    return 0;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Measure {
    double cpu = 0;
    double wall = 0;
    double peak_mb = 0;  // above the picture, at the encoder's peak
    double bytes = 0;
    double psnr = 0;
};

// Runs `encode` in a child: its best time of `reps`, its peak memory above
// what the process held before, its size and its PSNR.
Measure measure(const cv::Mat& bgr, int reps, const std::function<Bytes(const cv::Mat&)>& encode) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        Measure m;
        m.cpu = m.wall = 1e300;
        for (int rep = 0; rep < reps; ++rep) {
            malloc_trim(0);
            // Resets the peak resident size to the present one.
            std::ofstream("/proc/self/clear_refs") << "5";
            const long long before = status_kb("VmRSS:");
            const double cpu = cpu_seconds();
            const auto start = std::chrono::steady_clock::now();
            const Bytes bytes = encode(bgr);
            m.wall = std::min(
                m.wall,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            m.cpu = std::min(m.cpu, cpu_seconds() - cpu);
            m.peak_mb = std::max(m.peak_mb, (status_kb("VmHWM:") - before) / 1024.0);
            m.bytes = static_cast<double>(bytes.size());
            if (rep == 0) m.psnr = psnr_of(bytes, bgr);
        }
        if (write(pipe_ends[1], &m, sizeof m) != sizeof m) _exit(1);
        _exit(0);
    }
    close(pipe_ends[1]);
    Measure m;
    const bool read_all = read(pipe_ends[0], &m, sizeof m) == sizeof m;
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("a case failed");
    }
    return m;
}

void print_header() {
    std::printf("%-28s %9s %9s %9s %8s %9s %8s\n", "case", "time/JPEG", "wall/JPEG", "size/JPEG",
                "PSNR dB", "peak MB", "MB out");
}

void print(const char* name, const Measure& m, const Measure& jpeg) {
    std::printf("%-28s %9.2f %9.2f %9.3f %8.2f %9.0f %8.2f\n", name, m.cpu / jpeg.cpu,
                m.wall / jpeg.wall, m.bytes / jpeg.bytes, m.psnr, m.peak_mb, m.bytes / 1e6);
    std::fflush(stdout);
}

Bytes output(const cv::Mat& bgr, OutputFormat format) {
    return ostrelle::encode_output(bgr, format, kQuality);
}

}  // namespace

int main(int argc, char** argv) {
    if (vips_init(argv[0]) != 0) return 1;
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    const bool sweep = argc > 1 && std::string(argv[1]) == "--sweep";
    const cv::Mat bgr = draw_room();
    std::printf("a %dx%d drawn room at quality %d; time is processor time, best of the reps\n",
                bgr.cols, bgr.rows, kQuality);
    const Measure jpeg =
        measure(bgr, 3, [](const cv::Mat& in) { return output(in, OutputFormat::jpeg); });
    print_header();
    print("jpeg", jpeg, jpeg);

    if (sweep) {
        char name[64];
        for (const bool smart : {false, true}) {
            for (int effort = 0; effort <= 6; ++effort) {
                std::snprintf(name, sizeof name, "webp effort %d%s", effort, smart ? " smart" : "");
                print(
                    name,
                    measure(bgr, 1, [&](const cv::Mat& in) { return webp_at(in, effort, smart); }),
                    jpeg);
            }
        }
        for (const auto filter : {VIPS_FOREIGN_PNG_FILTER_NONE, VIPS_FOREIGN_PNG_FILTER_ALL}) {
            for (const int compression : {1, 2, 3, 4, 6}) {
                std::snprintf(name, sizeof name, "png %d %s", compression,
                              filter == VIPS_FOREIGN_PNG_FILTER_NONE ? "none" : "adaptive");
                print(name,
                      measure(bgr, 1,
                              [&](const cv::Mat& in) { return png_at(in, compression, filter); }),
                      jpeg);
            }
        }
        for (const int speed : {6, 7, 8, 9}) {
            std::snprintf(name, sizeof name, "avif speed %d 1 thread", speed);
            print(name,
                  measure(bgr, 1, [&](const cv::Mat& in) { return encode_avif(in, speed, 1); }),
                  jpeg);
        }
        return 0;
    }

    using Encode = std::function<Bytes(const cv::Mat&)>;
    const struct {
        OutputFormat format;
        const char* name;
        Encode defaults;
        Encode via_vips;  // none for AVIF, which never went through libvips
    } cases[] = {
        {OutputFormat::webp, "webp", [](const cv::Mat& in) { return webp_at(in, 4, false); },
         [](const cv::Mat& in) { return webp_at(in, 0, false); }},
        {OutputFormat::avif, "avif", [](const cv::Mat& in) { return encode_avif(in, 0, 0); }, {}},
        {OutputFormat::png, "png",
         [](const cv::Mat& in) { return png_at(in, 6, VIPS_FOREIGN_PNG_FILTER_NONE); },
         [](const cv::Mat& in) { return png_at(in, 1, VIPS_FOREIGN_PNG_FILTER_ALL); }},
    };
    for (const auto& c : cases) {
        const std::string name = c.name;
        print((name + " defaults").c_str(), measure(bgr, 1, c.defaults), jpeg);
        if (c.via_vips) print((name + " via libvips").c_str(), measure(bgr, 1, c.via_vips), jpeg);
        const OutputFormat format = c.format;
        print((name + " now").c_str(),
              measure(bgr, 1, [format](const cv::Mat& in) { return output(in, format); }), jpeg);
    }
    return 0;
}
