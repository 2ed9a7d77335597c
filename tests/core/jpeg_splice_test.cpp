#include "core/io/jpeg_splice.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/compose/engine.h"
#include "core/io/jpeg_reader.h"
#include "core/io/jpeg_rewrite.h"
#include "core/io/output.h"
#include "core/io/srgb_profile.h"
#include "core/library/sidecar.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A textured room, 4:2:0 at quality 95 as OpenCV codes it; a maker and a GPS
// position ("Acme", "N") in its EXIF.
Bytes textured_room() {
    cv::Mat room(240, 320, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(room, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(room, room, {0, 0}, 2.5);
    for (int y = 0; y < room.rows; ++y) room.row(y) += cv::Scalar(y / 3, 60, 120 - y / 3);
    cv::rectangle(room, {200, 30, 60, 170}, cv::Scalar(30, 40, 200), -1);
    Bytes coded;
    cv::imencode(".jpg", room, coded, {cv::IMWRITE_JPEG_QUALITY, 95});
    std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x02", 2);
    tiff += std::string("\x01\x0F\0\x02\0\0\0\x05\0\0\0\x26", 12);
    tiff += std::string("\x88\x25\0\x04\0\0\0\x01\0\0\0\x2C", 12);
    tiff += std::string("\0\0\0\0", 4) + std::string("Acme\0\0", 6);
    tiff += std::string("\0\x01", 2) + std::string("\0\x01\0\x02\0\0\0\x02N\0\0\0", 12) +
            std::string("\0\0\0\0", 4);
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    const std::size_t length = payload.size() + 2;
    const std::string exif =
        std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
    coded.insert(coded.begin() + 2, exif.begin(), exif.end());
    return coded;
}

// The room as preparation writes it: the same coefficients, baseline, a
// restart marker every MCU row.
Bytes with_restarts(const Bytes& room) {
    const cv::Mat pixels = decode_jpeg_strict(room, 1, {});
    return *rewrite_jpeg_changes(room, cv::Mat::zeros(pixels.size(), CV_8U), pixels, 1);
}

// The markers before the coded data.
std::vector<int> markers_of(const Bytes& jpeg) {
    std::vector<int> markers = {jpeg[1]};
    for (std::size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF;) {
        markers.push_back(jpeg[at + 1]);
        if (jpeg[at + 1] == 0xDA) break;
        at += 2 + ((jpeg[at + 2] << 8) | jpeg[at + 3]);
    }
    return markers;
}

double psnr_in(const cv::Mat& a, const cv::Mat& b, const cv::Range& rows) {
    return cv::PSNR(a.rowRange(rows), b.rowRange(rows));
}

// One room and one artwork folder; the room's file as a case gives it.
struct OneRoom {
    explicit OneRoom(const Bytes& room_file) {
        room = dir.file("bases/room.jpg");
        test::write_text(room, text_of(room_file));
        test::write_text(sidecar_path(room),
                         R"({"contours": [[100, 100, 80, 50]], "colors": [[120, 90, 60]]})");
        cv::Mat art = test::flat_image(80, 50, 40, 180, 220);
        cv::circle(art, {40, 25}, 18, cv::Scalar(20, 30, 240), -1);
        artwork = dir.file("art/art0.jpg");
        test::save_image(artwork, art);
    }

    // The bytes of the one mockup a run at `output` writes.
    Bytes mockup(OutputEncoding output = {}) {
        RunProgress progress;
        RecordingLog log;
        RunOptions options;
        options.workers = 1;
        const RunTotals totals =
            run_mockups({{room}, {{artwork}}, 1, 1.6, output}, options, progress, log);
        EXPECT_EQ(totals.written.size(), 1u);
        if (totals.written.empty()) return {};
        const Bytes bytes = bytes_of(test::read_text(totals.written.front().path));
        std::filesystem::remove(totals.written.front().path);
        std::filesystem::remove(dir.file("art/images_on_mockups.json"));
        return bytes;
    }

    test::TempDir dir;
    std::string room;
    std::string artwork;
};

// A room with a restart marker every MCU row keeps its coded rows outside
// the band the frame touches; inside, the mockup is today's up to one JPEG
// generation, and its header is today's with the restart interval added.
TEST(SplicedMockup, KeepsTheRoomOutsideTheFrameRows) {
    const Bytes plain = textured_room();
    const Bytes prepared = with_restarts(plain);
    ASSERT_TRUE(coded_room(prepared));
    ASSERT_FALSE(coded_room(plain));

    const Bytes today = OneRoom(plain).mockup();
    const Bytes spliced = OneRoom(prepared).mockup();
    ASSERT_FALSE(today.empty());
    ASSERT_FALSE(spliced.empty());

    // Valid to both decoders, and cut at restart markers numbered in turn.
    const cv::Mat room = decode_jpeg_strict(prepared, 1, {});
    const cv::Mat mockup = decode_jpeg_strict(spliced, 1, {});
    const cv::Mat today_pixels = decode_jpeg_strict(today, 1, {});
    EXPECT_EQ(cv::norm(mockup, cv::imdecode(spliced, cv::IMREAD_COLOR), cv::NORM_INF), 0);
    const std::optional<CodedRoom> rows = coded_room(spliced);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->rows.size(), 15u);  // 240 rows of 16

    // The frame's rows, 100 to 149, lie in MCU rows 6 to 9 (96 to 159); one
    // more row each side takes the chroma's smoothing across the cut.
    EXPECT_EQ(cv::norm(mockup.rowRange(0, 80), room.rowRange(0, 80), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(mockup.rowRange(176, 240), room.rowRange(176, 240), cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(mockup.rowRange(96, 160), room.rowRange(96, 160), cv::NORM_INF), 50);
    EXPECT_GT(psnr_in(mockup, today_pixels, {96, 160}), 40);
    // Nothing else of today's mockup changed: rows 80 to 96 and 160 to 176
    // only by the chroma's smoothing.
    EXPECT_GT(psnr_in(mockup, today_pixels, {0, 240}), 40);

    std::vector<int> header = markers_of(today);
    header.insert(header.end() - 1, 0xDD);
    EXPECT_EQ(markers_of(spliced), header);
    const std::string profile = std::string("ICC_PROFILE\0\x01\x01", 14) +
                                std::string(srgb_profile().begin(), srgb_profile().end());
    const std::string text = text_of(spliced);
    EXPECT_NE(text.find(profile), std::string::npos);
    EXPECT_EQ(text.find("Exif"), std::string::npos);
    EXPECT_EQ(text.find("Acme"), std::string::npos);
}

// The band may hold the first MCU row or the last, cut short by the
// picture's height.
TEST(SplicedMockup, BandAtEitherEdge) {
    cv::Mat room(250, 168, CV_8UC3);
    cv::RNG rng(3);
    rng.fill(room, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(room, room, {0, 0}, 2);
    Bytes halved;
    cv::imencode(".jpg", room, halved, {cv::IMWRITE_JPEG_QUALITY, 85});
    const struct {
        const char* name;
        cv::Rect changed;
    } cases[] = {
        {"first row", {10, 0, 40, 5}},
        {"last row, cut short", {60, 245, 50, 5}},
        {"middle rows", {0, 100, 168, 20}},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        const Bytes prepared = with_restarts(halved);
        const std::optional<CodedRoom> coded = coded_room(prepared);
        ASSERT_TRUE(coded);
        EXPECT_EQ(coded->mcu_height, 16);
        cv::Mat composed = decode_jpeg_strict(prepared, 1, {});
        const cv::Mat before = composed.clone();
        composed(one.changed).setTo(cv::Scalar(20, 200, 60));
        const std::optional<Bytes> spliced = splice_mockup(*coded, composed, {one.changed});
        ASSERT_TRUE(spliced);
        const cv::Mat mockup = decode_jpeg_strict(*spliced, 1, {});
        ASSERT_TRUE(coded_room(*spliced));
        // Rows one MCU row clear of the band are the room's own.
        const int top = one.changed.y / 16 * 16 - 16;
        const int bottom = (one.changed.br().y + 15) / 16 * 16 + 16;
        if (top > 0) {
            EXPECT_EQ(cv::norm(mockup.rowRange(0, top), before.rowRange(0, top), cv::NORM_INF), 0);
        }
        if (bottom < 250) {
            EXPECT_EQ(
                cv::norm(mockup.rowRange(bottom, 250), before.rowRange(bottom, 250), cv::NORM_INF),
                0);
        }
        EXPECT_GT(cv::PSNR(mockup, composed), 35);
    }
}

// A room without restart markers and any quality but the default are
// encoded whole, as before: a prepared room then gives the same bytes as one
// that is not, since both decode to the same pixels.
TEST(SplicedMockup, OtherRoomsAndSettingsAreEncodedWhole) {
    const Bytes plain = textured_room();
    const Bytes prepared = with_restarts(plain);
    ASSERT_EQ(cv::norm(decode_jpeg_strict(plain, 1, {}), decode_jpeg_strict(prepared, 1, {}),
                       cv::NORM_INF),
              0);
    OneRoom unprepared(plain);
    OneRoom ready(prepared);
    const struct {
        const char* name;
        OutputEncoding output;
    } cases[] = {
        {"quality 90", {OutputFormat::jpeg, 90, 0, 0}},
        {"a long edge", {OutputFormat::jpeg, 95, 300, 0}},
        {"a byte limit", {OutputFormat::jpeg, 95, 0, 1 << 20}},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        EXPECT_EQ(ready.mockup(one.output), unprepared.mockup(one.output));
    }
    // The unprepared room at the default: whole, no restart interval.
    const std::vector<int> markers = markers_of(unprepared.mockup());
    EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xDD), 0);
}

}  // namespace
}  // namespace ostrelle
