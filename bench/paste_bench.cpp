// Pasting one artwork into a frame of a 12-megapixel base mockup, for the three
// kinds of frame: a rectangle, a quadrilateral seen at an angle (perspective
// warp with a warped mask) and an oval (masked). The JPEG encoding of the
// mockup follows every paste in a run, so it is the yardstick.
// With "Room light" on, each paste also reads the wall around the frame and
// gives the artwork its light, shadow, softness and grain.
// Prints ratios of processor times; no absolute time means much across machines.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/compose/compositor.h"
#include "core/library/sidecar.h"
#include "recording_reporter.h"

namespace {

using ostrelle::FrameShape;
using ostrelle::ShapeKind;

// A frame of 2000 x 1500 in a 4000 x 3000 room.
const ostrelle::Frame kFrame{1000, 700, 2000, 1500};

cv::Mat make_base() { return cv::Mat(3000, 4000, CV_8UC3, cv::Scalar(180, 190, 200)); }

std::shared_ptr<const cv::Mat> make_artwork() {
    cv::Mat art(2000, 3000, CV_8UC3);
    cv::randu(art, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(art, art, {0, 0}, 3);
    return std::make_shared<const cv::Mat>(std::move(art));
}

FrameShape shape_of(ShapeKind kind) {
    FrameShape shape;
    shape.kind = kind;
    if (kind == ShapeKind::quadrilateral) {
        // The right side farther away: shorter, and the top and bottom slope.
        shape.points = {{1000, 700}, {2999, 850}, {2999, 2050}, {1000, 2199}};
    } else if (kind == ShapeKind::outline) {
        cv::ellipse2Poly(cv::Point(2000, 1450), cv::Size(999, 749), 0, 0, 360, 2, shape.points);
    }
    return shape;
}

// The room with a photograph's grain, for the room light to measure.
cv::Mat make_room() {
    cv::Mat room = make_base();
    cv::Mat grain(room.size(), CV_16SC3);
    cv::randn(grain, 0, 3);
    room.convertTo(room, CV_16SC3);
    room += grain;
    room.convertTo(room, CV_8UC3);
    return room;
}

// How the room light is asked for: off, for the first mockup in a room (the
// wall around the frame is read), or for the mockups after it in the same
// room (what was read is kept).
enum class Light { off, first_in_room, same_room };

void paste(benchmark::State& state, ShapeKind kind, Light light = Light::off) {
    cv::Mat base = make_room();
    const std::shared_ptr<const cv::Mat> art = make_artwork();
    const std::vector<FrameShape> shapes = {shape_of(kind)};
    ostrelle::PasteBuffers buffers;
    const ostrelle::ArtworkSource source = [&](const std::string&) { return art; };
    const ostrelle::PasteLook look{
        .room_light = light != Light::off, .seed = 1, .same_room = light == Light::same_room};
    for (auto _ : state) {
        std::vector<std::string> paths = {"/art/a.jpg"};
        benchmark::DoNotOptimize(
            ostrelle::paste_artworks({kFrame}, paths, base, source, buffers, shapes, look));
    }
}

void BM_PasteRectangle(benchmark::State& state) { paste(state, ShapeKind::rectangle); }
void BM_PasteQuadrilateral(benchmark::State& state) { paste(state, ShapeKind::quadrilateral); }
void BM_PasteOval(benchmark::State& state) { paste(state, ShapeKind::outline); }
void BM_RoomLightRectangle(benchmark::State& state) {
    paste(state, ShapeKind::rectangle, Light::first_in_room);
}
void BM_RoomLightQuadrilateral(benchmark::State& state) {
    paste(state, ShapeKind::quadrilateral, Light::first_in_room);
}
void BM_RoomLightOval(benchmark::State& state) {
    paste(state, ShapeKind::outline, Light::first_in_room);
}
void BM_RoomLightRectangleSameRoom(benchmark::State& state) {
    paste(state, ShapeKind::rectangle, Light::same_room);
}
void BM_RoomLightQuadrilateralSameRoom(benchmark::State& state) {
    paste(state, ShapeKind::quadrilateral, Light::same_room);
}
void BM_RoomLightOvalSameRoom(benchmark::State& state) {
    paste(state, ShapeKind::outline, Light::same_room);
}

void encode(benchmark::State& state, cv::Mat base) {
    std::vector<std::string> paths = {"/art/a.jpg"};
    const std::shared_ptr<const cv::Mat> art = make_artwork();
    ostrelle::PasteBuffers buffers;
    ostrelle::paste_artworks(
        {kFrame}, paths, base, [&](const std::string&) { return art; }, buffers);
    std::vector<unsigned char> bytes;
    for (auto _ : state) {
        cv::imencode(".jpg", base, bytes, {cv::IMWRITE_JPEG_QUALITY, 95});
        benchmark::DoNotOptimize(bytes.data());
    }
}

// A mockup is a photograph, grainy all over; a flat grey room encodes faster
// than any photograph and is timed beside it.
void BM_EncodeMockup(benchmark::State& state) { encode(state, make_room()); }
void BM_EncodeFlatMockup(benchmark::State& state) { encode(state, make_base()); }

BENCHMARK(BM_PasteRectangle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteQuadrilateral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteOval)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomLightRectangle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomLightQuadrilateral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomLightOval)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomLightRectangleSameRoom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomLightQuadrilateralSameRoom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomLightOvalSameRoom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMockup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeFlatMockup)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto time = [&](const char* name) { return reporter.seconds(name); };
    const double rectangle = time("BM_PasteRectangle");
    const double encode = time("BM_EncodeMockup");
    if (rectangle > 0 && encode > 0) {
        for (const char* name : {"BM_PasteQuadrilateral", "BM_PasteOval"}) {
            std::printf("%s: %.2f x a rectangle's paste, %.2f x the mockup's JPEG encoding\n", name,
                        time(name) / rectangle, time(name) / encode);
        }
        std::printf("BM_PasteRectangle: %.2f x the mockup's JPEG encoding\n", rectangle / encode);
        // What the room light adds to a paste of the same kind, against the
        // encoding of a mockup (and of a flat one).
        const double flat = time("BM_EncodeFlatMockup");
        const char* plain[] = {"BM_PasteRectangle", "BM_PasteQuadrilateral", "BM_PasteOval"};
        const char* lit[] = {"BM_RoomLightRectangle", "BM_RoomLightQuadrilateral",
                             "BM_RoomLightOval"};
        const char* again[] = {"BM_RoomLightRectangleSameRoom", "BM_RoomLightQuadrilateralSameRoom",
                               "BM_RoomLightOvalSameRoom"};
        for (int k = 0; k < 3; ++k) {
            const double first = time(lit[k]) - time(plain[k]);
            const double next = time(again[k]) - time(plain[k]);
            std::printf(
                "%s: %.2f x the plain paste; it adds %.2f x the mockup's JPEG encoding "
                "(%.2f x a flat one's) to the first mockup in a room, %.2f x (%.2f x) to the "
                "next ones\n",
                lit[k], time(lit[k]) / time(plain[k]), first / encode,
                flat > 0 ? first / flat : 0.0, next / encode, flat > 0 ? next / flat : 0.0);
        }
    }
    return 0;
}
