/*
 * Exercises the reading and writing of pictures by building inputs in memory, putting them in a
 * temporary directory and reading them back. Inputs come from OpenCV's encoders, from libvips
 * where a profile or a phone format is needed, and from JPEG segments spliced in by hand. The same
 * file usually goes through several routes, such as the header size, the BGR read, the RGBA read
 * and the large image pool, which must agree on size, orientation and failure. Expected pixels
 * come from OpenCV's own decoding, from colour arithmetic or from the numbers drawn. The last
 * tests run mockup preparation on painted rooms and compare the rewritten file with the original.
 * Helpers stand above the first test that needs them and are shared by later ones.
 */
#include "core/io/image_io.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <vips/vips.h>

#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/io/file_io.h"
#include "core/io/large_image.h"
#include "core/io/srgb_profile.h"
#include "core/library/preparation.h"
#include "core/library/sidecar.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

namespace fs = std::filesystem;

// A wide image, so that a swapped width and height shows.
cv::Mat wide_image() {
    // The arguments are width, height, then red, green and blue, so the picture is 90 wide, 60
    // high and RGB (40, 120, 200).
    cv::Mat image = test::flat_image(90, 60, 40, 120, 200);
    // The black mark sits in one corner and is not square, so a turn the wrong way round shows as
    // well as a missing one.
    image(cv::Rect(0, 0, 10, 5)).setTo(cv::Scalar(0, 0, 0));
    return image;
}

// The length comes from the iterators, so zero bytes inside the data survive; a conversion from a
// plain C string would stop at the first one.
std::string as_text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The extension, dot included, picks the encoder. A failure is recorded with EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
std::vector<unsigned char> encode(const char* extension, const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(cv::imencode(extension, image, bytes));
    return bytes;
}

// A JPEG whose EXIF orientation says "rotate 90 degrees clockwise to view".
std::string jpeg_with_orientation_tag(const cv::Mat& image) {
    const std::vector<unsigned char> plain = encode(".jpg", image);
    // Each literal is given its length because it holds zero bytes. In the one entry, tag 0x0112
    // is the orientation and its value is 6.
    const std::string tiff = std::string("MM\0*\0\0\0\x08", 8) +  // big-endian header, IFD at 8
                             std::string("\0\x01", 2) +           // one entry
                             std::string("\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 12) +
                             std::string("\0\0\0\0", 4);  // no further IFD
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    // A JPEG segment's length counts its own two bytes but not the marker: 6 + 26 + 2 = 34,
    // written high byte first as 00 22.
    const std::size_t length = payload.size() + 2;
    const std::string segment =
        std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
    const std::string text = as_text(plain);
    // The first two bytes are the start-of-image marker, which must stay first; the new segment
    // goes straight after it, ahead of those the encoder wrote.
    return text.substr(0, 2) + segment + text.substr(2);
}

// A JPEG whose frame header lies past the first 256 KiB, behind comment segments.
std::string jpeg_with_late_header(const cv::Mat& image) {
    const std::string text = as_text(encode(".jpg", image));
    std::string comments;
    // A segment's length field has 16 bits, so no single comment can cover 256 KiB. Each one here
    // takes 60002 bytes with its marker; four would give 240008, short of 262144, and five give
    // 300010.
    for (int i = 0; i < 5; ++i) {
        const std::size_t length = 60000;
        comments += std::string("\xFF\xFE", 2) + char(length >> 8) + char(length & 0xFF) +
                    std::string(length - 2, 'x');
    }
    return text.substr(0, 2) + comments + text.substr(2);
}

// The size is read for each extension and compared as text in the order width, height; swapped
// sides would read "(60, 90)".
TEST(ImageIo, HeaderSizeOfEveryAcceptedFormat) {
    test::TempDir dir;
    for (const char* name : {"wide.jpg", "wide.jpeg", "wide.png", "wide.webp"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        test::save_image(path, wide_image());
        const ImageSize size = get_image_size(path);
        EXPECT_EQ(format_size(size.width, size.height), "(90, 60)");
    }
}

// A phone portrait stored on its side is upright everywhere: header sizes,
// every decoding, the pool the run decodes into.
TEST(ImageIo, OrientationTagTurnsItEverywhere) {
    test::TempDir dir;
    const std::string path = dir.file("turned.jpg");
    const std::string text = jpeg_with_orientation_tag(wide_image());
    write_file_atomic(path, text);
    const std::vector<unsigned char> bytes(text.begin(), text.end());

    // The size is asked for twice, by path and from bytes in memory, since both must apply the
    // orientation tag.
    const ImageSize size = get_image_size(path);
    EXPECT_EQ(format_size(size.width, size.height), "(60, 90)");
    const std::optional<ImageSize> from_bytes = image_size_of(bytes);
    // Stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(format_size(from_bytes->width, from_bytes->height), "(60, 90)");

    // What a viewer shows: the stored picture turned a quarter clockwise.
    cv::Mat stored = cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    cv::Mat upright;
    // The reference is made by hand from the unturned decode, so it does not rest on any decoder's
    // own handling of the tag.
    cv::rotate(stored, upright, cv::ROTATE_90_CLOCKWISE);
    const cv::Mat decoded = read_image(path);
    // The norm below needs two pictures of equal size, so a wrong size ends the test instead of
    // raising an OpenCV exception.
    ASSERT_EQ(decoded.size(), cv::Size(60, 90));
    EXPECT_LE(cv::norm(decoded, upright, cv::NORM_INF), 2.0);
    // The black corner of the stored picture is now at the top right.
    const std::array<int, 3> corner = test::rgb_at(decoded, 58, 1);
    // A clockwise turn sends stored (x, y) to (59 - y, x), so the 10 x 5 mark now covers x 55 to
    // 59 and y 0 to 9. The sample at (58, 1) is stored pixel (1, 1). The sum leaves a little room
    // for JPEG loss.
    EXPECT_LT(corner[0] + corner[1] + corner[2], 10);

    LargeImagePool pool(0);
    EXPECT_EQ(pool.read(path)->size(), cv::Size(60, 90));
    EXPECT_EQ(read_image_rgba(path).size(), cv::Size(60, 90));
    // The reduction applies to the turned picture: 60 x 90 halved is 30 x 45.
    EXPECT_EQ(decode_jpeg_reduced(bytes, 2).size(), cv::Size(30, 45));
    double scale = 0;
    // The limit of 45 falls on the longer side, here the height: 90 becomes 45, a scale of 0.5,
    // and the width follows from 60 to 30.
    EXPECT_EQ(read_thumbnail(path, 45, &scale).size(), cv::Size(30, 45));
    EXPECT_DOUBLE_EQ(scale, 0.5);
}

// A picture decoded smaller for a small mockup, in every format, upright:
// reduced by 4 (each side rounded up), or to a size of its own (a JPEG
// reduced by 2 inside the codec, then area-averaged), the same picture as a
// full decode area-averaged.
TEST(ImageIo, ReducedDecodeOfEveryFormat) {
    // Neither side divides by 4, so the rounding up is put to the test: 101 / 4 gives 26 and 61 /
    // 4 gives 16.
    cv::Mat picture(61, 101, CV_8UC3);
    for (int y = 0; y < picture.rows; ++y) {
        for (int x = 0; x < picture.cols; ++x) {
            // The largest values are 100 * 2 = 200 and 60 * 4 = 240, so neither ramp wraps round
            // within a byte.
            picture.at<cv::Vec3b>(y, x) = {static_cast<unsigned char>(x * 2),
                                           static_cast<unsigned char>(y * 4), 128};
        }
    }
    struct Case {
        const char* name;
        std::string bytes;
        // The size for an exact reduction by 4, width first. The sides are swapped for the JPEG on
        // its side, since sizes are given upright.
        cv::Size reduced;
        // A size no whole reduction gives: 101 / 45 is about 2.2. Halving gives 51 x 31, still
        // larger than 45 x 27, while reducing by 4 would already be too small.
        cv::Size own;
    };
    const std::vector<Case> cases = {
        {"plain JPEG", as_text(encode(".jpg", picture)), {26, 16}, {45, 27}},
        {"JPEG on its side", jpeg_with_orientation_tag(picture), {16, 26}, {27, 45}},
        {"PNG", as_text(encode(".png", picture)), {26, 16}, {45, 27}},
        {"WebP", as_text(encode(".webp", picture)), {26, 16}, {45, 27}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> bytes(c.bytes.begin(), c.bytes.end());
        // The full decode is already upright, so resizing it to an upright size gives the
        // reference for the turned JPEG too.
        const cv::Mat whole = decode_image(bytes);
        cv::Mat expected;
        cv::resize(whole, expected, c.reduced, 0, 0, cv::INTER_AREA);
        // Kept outside the callback so that the test still holds the memory it handed out and can
        // compare addresses afterwards.
        cv::Mat given;
        const cv::Mat reduced =
            decode_image_at(bytes, c.reduced, [&](int rows, int cols, int type) {
                // The callback is given rows before columns, the order create expects. Returning
                // the Mat copies its header only, so both sides point at the same pixels.
                given.create(rows, cols, type);
                return given;
            });
        ASSERT_EQ(reduced.size(), c.reduced);
        // Equal sizes and pixels would not reveal a decode into private memory followed by a copy
        // of the header; equal addresses do.
        EXPECT_EQ(reduced.data, given.data);  // into the memory it was given
        // Steep ramps: the reduced sides round up, so the samples drift a little.
        EXPECT_LE(cv::norm(reduced, expected, cv::NORM_L1) / reduced.total() / 3, 4.0);

        cv::resize(whole, expected, c.own, 0, 0, cv::INTER_AREA);
        const cv::Mat own = decode_image_at(bytes, c.own, [&](int rows, int cols, int type) {
            // The size differs from the first decode's, so create takes new memory here, while the
            // earlier result keeps its own through its reference count.
            given.create(rows, cols, type);
            return given;
        });
        ASSERT_EQ(own.size(), c.own);
        EXPECT_EQ(own.data, given.data);
        // The L1 norm divided by the pixel count and by 3 is the mean difference per channel
        // value, so at most 4 levels out of 255 on average.
        EXPECT_LE(cv::norm(own, expected, cv::NORM_L1) / own.total() / 3, 4.0);
    }
    // Bytes of no known format give an empty picture, not an exception, and this path has to
    // manage without an allocator.
    EXPECT_TRUE(decode_image_at({'x', 'y'}, {1, 1}, {}).empty());
}

// Guards against a size reader that looks at a fixed first stretch of the file and gives up when
// the frame header is not in it.
TEST(ImageIo, HeaderSizeFoundPastALongPrefix) {
    test::TempDir dir;
    const std::string path = dir.file("late.jpg");
    write_file_atomic(path, jpeg_with_late_header(wide_image()));
    // Checks the premise: with a smaller file the test would pass without reaching the case it is
    // for.
    ASSERT_GT(fs::file_size(path), 256u * 1024u);
    const ImageSize size = get_image_size(path);
    EXPECT_EQ(size.width, 90);
    EXPECT_EQ(size.height, 60);
}

TEST(ImageIo, FileNamesThatAreNotUtf8) {
    test::TempDir dir;
    // Neither 0xE9 before a space nor 0xFF can occur in valid UTF-8. The space and the dot also
    // end the two hex escapes, which would otherwise take in any hex digits that followed.
    const std::string path = join_path(dir.path(), "caf\xE9 \xFF.png");
    write_file_atomic(path, as_text(encode(".png", wide_image())));

    EXPECT_EQ(get_image_size(path).width, 90);
    EXPECT_EQ(read_image(path).cols, 90);
    EXPECT_EQ(read_image_rgba(path).cols, 90);
    // Overwrites the same odd name with a picture 4 wide, so that the next read tells the new file
    // from the old one, which was 90 wide.
    write_image(path, test::flat_image(4, 3, 1, 2, 3));
    EXPECT_EQ(read_image(path).cols, 4);
}

// Garbage, an empty file and a missing one are treated alike. The size and RGBA reads throw, while
// the BGR read returns an empty picture, so its callers must test for that.
TEST(ImageIo, UnreadableFilesFailTheirOwnWay) {
    test::TempDir dir;
    const std::string garbage = dir.file("garbage.jpg");
    test::write_text(garbage, "this is not an image");
    const std::string empty = dir.file("empty.png");
    test::write_text(empty, "");
    const std::string missing = dir.file("missing.png");

    for (const std::string& path : {garbage, empty, missing}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(get_image_size(path), std::runtime_error);
        EXPECT_TRUE(read_image(path).empty());
        EXPECT_THROW(read_image_rgba(path), std::runtime_error);
    }
}

// Colour decoding gives three channels, of any source.
TEST(ImageIo, ColourDecodingGivesThreeChannels) {
    test::TempDir dir;
    const std::string grey = dir.file("grey.png");
    test::save_image(grey, cv::Mat(3, 4, CV_8UC1, cv::Scalar(77)));
    const std::string with_alpha = dir.file("alpha.png");
    // The scalar is blue, green, red, alpha. The alpha of 0 hides a real colour, which would show
    // if the alpha were simply dropped.
    test::save_image(with_alpha, cv::Mat(3, 4, CV_8UC4, cv::Scalar(10, 20, 30, 0)));

    const cv::Mat from_grey = read_image(grey);
    ASSERT_EQ(from_grey.type(), CV_8UC3);
    // The single grey value is repeated in each of the three channels.
    EXPECT_EQ(test::rgb_at(from_grey, 1, 1), (std::array<int, 3>{77, 77, 77}));
    const cv::Mat from_alpha = read_image(with_alpha);
    ASSERT_EQ(from_alpha.type(), CV_8UC3);
    // Fully transparent: white paper, not the hidden colour.
    EXPECT_EQ(test::rgb_at(from_alpha, 1, 1), (std::array<int, 3>{255, 255, 255}));
}

// The picture is in OpenCV's order, blue first, and the expected pixel in the order the RGBA read
// returns, red first. The name doubles as a file name, so its extension picks the encoder.
struct RgbaCase {
    const char* name;
    cv::Mat image;
    cv::Vec4b expected;  // red, green, blue, alpha
};

TEST(ImageIo, RgbaDecodingOfEverySourceLayout) {
    test::TempDir dir;
    // The 16-bit cases use multiples of 257 because 255 * 257 = 65535, which maps the 8-bit range
    // exactly onto the 16-bit one: 257 * 99 = 25443 must come back as 99. Sources without alpha
    // must come back opaque, with 255.
    const RgbaCase cases[] = {
        {"bgr.png", cv::Mat(2, 3, CV_8UC3, cv::Scalar(10, 20, 30)), {30, 20, 10, 255}},
        {"bgra.png", cv::Mat(2, 3, CV_8UC4, cv::Scalar(10, 20, 30, 40)), {30, 20, 10, 40}},
        {"grey.png", cv::Mat(2, 3, CV_8UC1, cv::Scalar(99)), {99, 99, 99, 255}},
        {"grey16.png", cv::Mat(2, 3, CV_16UC1, cv::Scalar(257 * 99)), {99, 99, 99, 255}},
        {"bgra16.png",
         cv::Mat(2, 3, CV_16UC4, cv::Scalar(257 * 10, 257 * 20, 257 * 30, 257 * 40)),
         {30, 20, 10, 40}},
        {"bgr.webp", cv::Mat(2, 3, CV_8UC3, cv::Scalar(0, 0, 255)), {255, 0, 0, 255}},
    };
    for (const RgbaCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        test::save_image(path, c.image);
        const cv::Mat rgba = read_image_rgba(path);
        ASSERT_EQ(rgba.type(), CV_8UC4);
        // A Mat is built with rows first, so Mat(2, 3) has the Size(3, 2), which is width first.
        ASSERT_EQ(rgba.size(), cv::Size(3, 2));
        // The last pixel, row 1 and column 2, is the one a wrong row stride or too short a copy
        // would spoil.
        const cv::Vec4b pixel = rgba.at<cv::Vec4b>(1, 2);
        for (int channel = 0; channel < 4; ++channel) {
            // WebP is lossy even at its best setting.
            EXPECT_NEAR(pixel[channel], c.expected[channel], 3) << "channel " << channel;
        }
    }
}

// Writing encodes by the extension and replaces the file whole.
TEST(ImageIo, WriteEncodesByExtension) {
    test::TempDir dir;
    cv::Mat image = test::flat_image(8, 6, 200, 100, 50);
    // One odd pixel with three different channel values, so that a shifted picture or swapped
    // channels cannot pass as the flat colour.
    image.at<cv::Vec3b>(2, 3) = cv::Vec3b(1, 2, 3);

    const std::string png = dir.file("shot.png");
    test::write_text(png, std::string(100000, 'x'));  // a longer old file
    write_image(png, image);
    const cv::Mat back = cv::imread(png, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_8UC3);
    // PNG is lossless, so the file must give back exactly the pixels written.
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);

    const std::string jpeg = dir.file("shot.jpeg");
    write_image(jpeg, image);
    // FF D8 opens a JPEG file, which shows that the ".jpeg" spelling also reaches the JPEG
    // encoder.
    EXPECT_EQ(test::read_text(jpeg).substr(0, 2), "\xFF\xD8");

    // An extension no encoder knows: nothing is written, the old file stays.
    const std::string odd = dir.file("shot.xyz");
    test::write_text(odd, "keep me");
    EXPECT_THROW(write_image(odd, image), std::runtime_error);
    EXPECT_EQ(test::read_text(odd), "keep me");

    // Listing the directory shows that no temporary file is left behind, neither by the two writes
    // nor by the one that failed.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration promises no order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"shot.jpeg", "shot.png", "shot.xyz"}));
}

// ---- Pictures as users' files are: profiles, orientation, transparency, phone formats.

// Encodes a BGR or BGRA picture with libvips by file suffix (".heic",
// ".avif", ".png", ".jpg"), with an ICC profile when one is given. Empty when
// this machine has no encoder for the format.
std::vector<unsigned char> vips_encode(const cv::Mat& picture, const char* suffix,
                                       const std::vector<unsigned char>& profile = {}) {
    // libvips must be initialised before its other calls. Calling this again for each picture is
    // allowed and does nothing more.
    EXPECT_EQ(vips_init("image_io_test"), 0);
    cv::Mat rgb;
    // libvips takes red first, OpenCV keeps blue first. The conversion also yields one unbroken
    // block of memory, which the copy below relies on for its byte count.
    cv::cvtColor(picture, rgb, picture.channels() == 4 ? cv::COLOR_BGRA2RGBA : cv::COLOR_BGR2RGB);
    // The image gets its own copy of the pixels, so it does not depend on the local Mat staying
    // alive.
    VipsImage* image =
        vips_image_new_from_memory_copy(rgb.data, rgb.total() * rgb.elemSize(), rgb.cols, rgb.rows,
                                        rgb.channels(), VIPS_FORMAT_UCHAR);
    if (!profile.empty()) {
        // This attaches the profile without converting any pixel: the numbers stay as drawn and
        // only their meaning changes.
        vips_image_set_blob_copy(image, VIPS_META_ICC_NAME, profile.data(), profile.size());
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    // The suffix may carry encoder options in square brackets, such as ".jpg[Q=90]". The closing
    // null ends the variable argument list.
    const int status = vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr);
    // Released before the status is looked at, so that the image is freed on failure as well.
    g_object_unref(image);
    if (status != 0) {
        // libvips gathers its messages in a shared buffer; clearing it keeps this failure out of
        // the text of a later one.
        vips_error_clear();
        return {};
    }
    const auto* start = static_cast<const unsigned char*>(buffer);
    // The buffer was allocated by libvips and belongs to the caller, so the bytes are copied out
    // before it is freed.
    std::vector<unsigned char> bytes(start, start + length);
    g_free(buffer);
    return bytes;
}

// Takes ownership of the profile and closes it, so the caller must not use the handle afterwards.
// The first save, with no buffer, only reports the length; the second fills the bytes.
std::vector<unsigned char> save_profile(cmsHPROFILE profile) {
    cmsUInt32Number length = 0;
    EXPECT_TRUE(cmsSaveProfileToMem(profile, nullptr, &length));
    std::vector<unsigned char> bytes(length);
    EXPECT_TRUE(cmsSaveProfileToMem(profile, bytes.data(), &length));
    cmsCloseProfile(profile);
    return bytes;
}

// Adobe RGB (1998): D65 white, its primaries, a pure gamma of 563/256.
constexpr double kAdobeGamma = 563.0 / 256.0;

std::vector<unsigned char> adobe_rgb_profile() {
    cmsCIExyY white{0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* curve = cmsBuildGamma(nullptr, kAdobeGamma);
    // One curve serves all three channels, so it is freed once. The profile holds its own copy by
    // then, which is why the curve can go before the profile is saved.
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return save_profile(profile);
}

// An Adobe RGB colour as sRGB, by the published matrices: what a
// colour-managed viewer shows.
std::array<int, 3> adobe_to_srgb(const std::array<int, 3>& adobe) {
    // Both matrices are for D65 white, so no adaptation of the white point is needed between them.
    constexpr double to_xyz[3][3] = {{0.5767309, 0.1855540, 0.1881852},
                                     {0.2973769, 0.6273491, 0.0752741},
                                     {0.0270343, 0.0706872, 0.9911085}};
    constexpr double to_srgb[3][3] = {{3.2404542, -1.5371385, -0.4985314},
                                      {-0.9692660, 1.8760108, 0.0415560},
                                      {0.0556434, -0.2040259, 1.0572252}};
    double linear[3];
    // The matrices hold for linear light only, so the Adobe gamma is undone first.
    for (int i = 0; i < 3; ++i) linear[i] = std::pow(adobe[i] / 255.0, kAdobeGamma);
    std::array<int, 3> srgb{};
    for (int row = 0; row < 3; ++row) {
        double xyz_row[3];
        for (int i = 0; i < 3; ++i) {
            xyz_row[i] =
                to_xyz[i][0] * linear[0] + to_xyz[i][1] * linear[1] + to_xyz[i][2] * linear[2];
        }
        // Adobe RGB reaches colours that sRGB cannot show: pure Adobe green gives a red of about
        // -0.40. The clamp brings such values to the nearest end and keeps negative numbers away
        // from the power below.
        const double v = std::clamp(to_srgb[row][0] * xyz_row[0] + to_srgb[row][1] * xyz_row[1] +
                                        to_srgb[row][2] * xyz_row[2],
                                    0.0, 1.0);
        // The sRGB curve is a straight line near black and a power above it, so one gamma value
        // cannot replace it.
        const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        srgb[row] = static_cast<int>(std::lround(encoded * 255));
    }
    return srgb;
}

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    write_file_atomic(path, as_text(bytes));
}

// A textured picture, so that any difference between decoders shows.
cv::Mat textured(int width, int height) {
    cv::Mat picture(height, width, CV_8UC3);
    // The upper bound is exclusive, so 256 allows every byte value. The numbers come from OpenCV's
    // shared generator, so two calls give different pictures, and a test that needs the same one
    // each time must set the state first.
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::GaussianBlur(picture, picture, cv::Size(5, 5), 0);
    return picture;
}

// Plain pictures decode exactly as OpenCV decodes them.
TEST(ImageIo, PlainPicturesDecodeAsOpenCvDoes) {
    test::TempDir dir;
    const cv::Mat picture = textured(64, 48);
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    cv::Mat deep;
    // Multiplying by 257 stretches 0 to 255 exactly onto 0 to 65535, so the 16-bit PNG holds the
    // same picture as the 8-bit one.
    picture.convertTo(deep, CV_16U, 257.0);
    const struct {
        const char* extension;
        cv::Mat image;
    } cases[] = {
        {".jpg", picture}, {".png", picture}, {".png", grey}, {".png", deep}, {".webp", picture}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + " of depth " + std::to_string(c.image.depth()) +
                     ", " + std::to_string(c.image.channels()) + " channels");
        const std::vector<unsigned char> bytes = encode(c.extension, c.image);
        const cv::Mat expected = cv::imdecode(bytes, cv::IMREAD_COLOR);
        const cv::Mat decoded = decode_image(bytes);
        ASSERT_EQ(decoded.size(), expected.size());
        // No tolerance even for the lossy formats: both sides decode the same bytes, so any
        // difference lies in the decoding.
        EXPECT_EQ(cv::norm(decoded, expected, cv::NORM_INF), 0.0);

        // The three PNG cases share one file name, so each writes over the last; the file is read
        // again before the next case starts.
        const std::string path = dir.file(std::string("plain") + c.extension);
        write_bytes(path, bytes);
        // The pool is a second way from file to pixels and must give exactly the same result as
        // decoding from memory.
        LargeImagePool pool(0);
        EXPECT_EQ(cv::norm(*pool.read(path), expected, cv::NORM_INF), 0.0);
    }
}

// Plain JPEGs go through our own strict decoder: every kind a camera or an
// editor writes must come out as OpenCV would decode it, shrunk or not.
TEST(ImageIo, EveryKindOfJpegDecodesAsOpenCv) {
    // Neither side divides by 8 or 16, so the blocks at the right and bottom edges are only partly
    // filled. The reduced sizes need rounding as well: 67 / 8 is 8.4.
    const cv::Mat picture = textured(67, 45);
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    // The parameters are OpenCV's flat list of flag and value pairs; an empty list takes the
    // defaults.
    const auto opencv_jpeg = [](const cv::Mat& image, const std::vector<int>& parameters) {
        std::vector<unsigned char> bytes;
        EXPECT_TRUE(cv::imencode(".jpg", image, bytes, parameters));
        return bytes;
    };
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"baseline 4:2:0", opencv_jpeg(picture, {cv::IMWRITE_JPEG_QUALITY, 70})},
        {"4:4:4", vips_encode(picture, ".jpg[Q=90,subsample-mode=off]")},
        {"progressive", opencv_jpeg(picture, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"restart markers", opencv_jpeg(picture, {cv::IMWRITE_JPEG_RST_INTERVAL, 2})},
        {"grey", opencv_jpeg(grey, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char>& bytes = c.bytes;
        // The libvips helper returns nothing when it cannot encode, and that must not be mistaken
        // for a decoding failure.
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(
            cv::norm(decode_image(bytes), cv::imdecode(bytes, cv::IMREAD_COLOR), cv::NORM_INF),
            0.0);
        cv::Mat rgba;
        // The reference is the BGR decode with its channels reordered; the conversion sets alpha
        // to 255, as is right for a JPEG.
        cv::cvtColor(cv::imdecode(bytes, cv::IMREAD_COLOR), rgba, cv::COLOR_BGR2RGBA);
        EXPECT_EQ(cv::norm(decode_rgba(bytes), rgba, cv::NORM_INF), 0.0);
        // Each reduction is paired with the OpenCV flag that shrinks by the same factor while
        // decoding.
        const std::pair<int, int> reductions[] = {{2, cv::IMREAD_REDUCED_COLOR_2},
                                                  {4, cv::IMREAD_REDUCED_COLOR_4},
                                                  {8, cv::IMREAD_REDUCED_COLOR_8}};
        for (const auto& [scale, flag] : reductions) {
            const cv::Mat expected = cv::imdecode(bytes, flag);
            const cv::Mat reduced = decode_jpeg_reduced(bytes, scale);
            ASSERT_EQ(reduced.size(), expected.size()) << "shrunk by " << scale;
            EXPECT_EQ(cv::norm(reduced, expected, cv::NORM_INF), 0.0) << "shrunk by " << scale;
        }
    }
}

// The same patch is stored as PNG and as JPEG with an Adobe RGB profile, and both the BGR and the
// RGBA read must give the sRGB colour a colour-managed viewer shows.
TEST(ImageIo, AnEmbeddedProfileIsHonoured) {
    test::TempDir dir;
    const std::array<int, 3> adobe{60, 160, 90};
    // By the arithmetic above, red falls below zero and is clamped to 0, while green stays near
    // 160 and blue drops by about 5. Red alone is then 60 levels from its stored number, far
    // outside the tolerance of 3.
    const std::array<int, 3> expected = adobe_to_srgb(adobe);
    // Far enough from the numbers themselves that reading them untagged shows.
    ASSERT_GT(std::abs(expected[0] - adobe[0]) + std::abs(expected[2] - adobe[2]), 20);
    const cv::Mat patch = test::flat_image(16, 16, adobe[0], adobe[1], adobe[2]);
    const std::vector<unsigned char> profile = adobe_rgb_profile();

    for (const char* suffix : {".png", ".jpg"}) {
        SCOPED_TRACE(suffix);
        const std::string path = dir.file(std::string("adobe") + suffix);
        write_bytes(path, vips_encode(patch, suffix, profile));
        const std::array<int, 3> seen = test::rgb_at(read_image(path), 8, 8);
        const cv::Vec4b rgba = read_image_rgba(path).at<cv::Vec4b>(8, 8);
        for (int channel = 0; channel < 3; ++channel) {
            EXPECT_NEAR(seen[channel], expected[channel], 3) << "channel " << channel;
            EXPECT_NEAR(rgba[channel], expected[channel], 3) << "channel " << channel;
        }
    }
}

// The flattening read and the pool must lay the picture on white, while the RGBA read keeps the
// alpha as it was stored.
TEST(ImageIo, TransparencyIsLaidOnWhitePaper) {
    test::TempDir dir;
    // Opaque blue in the middle; the corners are transparent, hiding red.
    cv::Mat picture(20, 20, CV_8UC4, cv::Scalar(0, 0, 255, 0));
    // In blue, green, red, alpha order this is RGB (20, 60, 200), the colour looked for at (10,
    // 10).
    picture(cv::Rect(4, 4, 12, 12)).setTo(cv::Scalar(200, 60, 20, 255));
    picture(cv::Rect(0, 19, 1, 1)).setTo(cv::Scalar(0, 0, 0, 128));  // half-covered black

    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"art.png", encode(".png", picture)},
        {"art.webp",
         [&] {
             std::vector<unsigned char> bytes;
             // A quality above 100 makes OpenCV write lossless WebP, which the exact comparisons
             // below depend on.
             EXPECT_TRUE(cv::imencode(".webp", picture, bytes, {cv::IMWRITE_WEBP_QUALITY, 101}));
             return bytes;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        write_bytes(path, c.bytes);
        const cv::Mat decoded = read_image(path);
        ASSERT_EQ(decoded.type(), CV_8UC3);
        EXPECT_EQ(test::rgb_at(decoded, 0, 0), (std::array<int, 3>{255, 255, 255}));
        EXPECT_EQ(test::rgb_at(decoded, 10, 10), (std::array<int, 3>{20, 60, 200}));
        const std::array<int, 3> half = test::rgb_at(decoded, 0, 19);
        // Black at alpha 128 over white leaves 255 * (255 - 128) / 255 = 127. The tolerance covers
        // differences in rounding.
        EXPECT_NEAR(half[0], 127, 2);
        LargeImagePool pool(0);
        EXPECT_EQ(cv::norm(*pool.read(path), decoded, cv::NORM_INF), 0.0);

        // The palette's decoding keeps the transparency it passes over.
        const cv::Mat rgba = read_image_rgba(path);
        // Only the alpha is compared here, so the test does not settle what colour a fully
        // transparent pixel carries.
        EXPECT_EQ(rgba.at<cv::Vec4b>(0, 0)[3], 0);
        EXPECT_EQ(rgba.at<cv::Vec4b>(10, 10), cv::Vec4b(20, 60, 200, 255));
    }
}

// The two phone formats are encoded on the spot by libvips, then go through the same reads as the
// other formats.
TEST(ImageIo, PhonePicturesAreRead) {
    test::TempDir dir;
    for (const char* suffix : {".heic", ".avif"}) {
        SCOPED_TRACE(suffix);
        const std::vector<unsigned char> bytes = vips_encode(wide_image(), suffix);
        // A missing encoder counts as a failure and not as a silent skip, but the loop goes on so
        // that the other format is still tried.
        if (bytes.empty()) {
            ADD_FAILURE() << "no encoder for " << suffix << " on this machine";
            continue;
        }
        const std::string path = dir.file(std::string("phone") + suffix);
        write_bytes(path, bytes);

        const ImageSize size = get_image_size(path);
        EXPECT_EQ(format_size(size.width, size.height), "(90, 60)");
        const cv::Mat decoded = read_image(path);
        ASSERT_EQ(decoded.size(), cv::Size(90, 60));
        // The centre lies well clear of the black corner, so the lossy coding of that edge cannot
        // reach it.
        const std::array<int, 3> middle = test::rgb_at(decoded, 45, 30);
        const std::array<int, 3> drawn{40, 120, 200};
        for (int channel = 0; channel < 3; ++channel) {
            EXPECT_NEAR(middle[channel], drawn[channel], 8) << "channel " << channel;
        }
        EXPECT_EQ(read_image_rgba(path).size(), cv::Size(90, 60));
        LargeImagePool pool(0);
        EXPECT_EQ(pool.read(path)->size(), cv::Size(90, 60));
    }
}

// Formats we do not read are refused, whatever their name.
TEST(ImageIo, FormatsWeDoNotReadAreRefused) {
    test::TempDir dir;
    const cv::Mat picture = wide_image();
    cv::Mat floating;
    // The floating-point formats take values from 0 to 1, so the bytes are scaled down by 255.
    picture.convertTo(floating, CV_32FC3, 1.0 / 255);
    const struct {
        const char* format;
        cv::Mat image;
    } cases[] = {{".pam", picture}, {".pfm", floating}, {".ras", picture}, {".hdr", floating},
                 {".jp2", picture}, {".bmp", picture},  {".tiff", picture}};
    int refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<unsigned char> bytes;
        try {
            // An encoder this OpenCV lacks may return false or throw; both mean that there is
            // nothing to test for the format.
            if (!cv::imencode(c.format, c.image, bytes)) continue;
        } catch (const cv::Exception&) {
            continue;  // not built into this OpenCV
        }
        // The name ends in ".jpg" whatever the content, as in "disguised.bmp.jpg", so a reader
        // that trusts the extension would be caught.
        const std::string path = dir.file(std::string("disguised") + c.format + ".jpg");
        write_bytes(path, bytes);
        EXPECT_THROW(get_image_size(path), std::runtime_error);
        EXPECT_FALSE(image_size_of(bytes));
        EXPECT_TRUE(read_image(path).empty());
        // Written out in place of EXPECT_THROW because the message is checked too: it has to name
        // the formats that are accepted.
        try {
            read_image_rgba(path);
            ADD_FAILURE() << "decoded";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("not a JPEG, PNG, WebP, HEIC or AVIF"),
                      std::string::npos)
                << error.what();
        }
        LargeImagePool pool(0);
        // A refused file still gives a pointer that can be followed, to an empty picture.
        EXPECT_TRUE(pool.read(path)->empty());
        ++refused;
    }
    // Formats without an encoder are skipped, so without this count the test could pass having
    // tried none of the seven.
    EXPECT_GE(refused, 4);
}

// A JPEG claiming more pixels than its bytes hold is never decoded.
TEST(ImageIo, OverclaimingJpegIsNeverDecoded) {
    test::TempDir dir;
    const std::string text = test::jpeg_claiming(12000, 12000);
    // The premise: fewer than 1000 bytes stand for a claimed 144 million pixels, about 432 MB once
    // decoded to three channels.
    ASSERT_LT(text.size(), 1000u);
    const std::vector<unsigned char> bytes(text.begin(), text.end());
    const std::string path = dir.file("liar.jpg");
    write_file_atomic(path, text);

    try {
        get_image_size(path);
        ADD_FAILURE() << "a size was given";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("claims 12000 x 12000 pixels in only"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(read_image(path).empty());
    EXPECT_THROW(read_image_rgba(path), std::runtime_error);
    // Reducing by 8 would still ask for 1500 x 1500 pixels; the claim is refused for the reduced
    // decode as well.
    EXPECT_THROW(decode_jpeg_reduced(bytes, 8), std::runtime_error);
    EXPECT_TRUE(read_thumbnail(path, 64).empty());
    // Not a page of pixel memory was taken for it.
    LargeImagePool pool(0);
    EXPECT_TRUE(pool.read(path)->empty());
    EXPECT_EQ(pool.fresh_bytes(), 0u);
}

// libjpeg treats many kinds of damage as a warning and fills in the rest of the picture. Here each
// of them must fail the read, so that a half-grey picture is not taken for a good one.
TEST(ImageIo, DecoderWarningFailsThePicture) {
    const cv::Mat picture = textured(96, 64);
    const std::string plain = as_text(encode(".jpg", picture));
    // A stray marker in the coded body: the decoder loses its place.
    std::string corrupt = plain;
    // FF D4 is a restart marker, which has no place in a file coded without restart intervals. It
    // replaces two bytes, so the file keeps its length.
    corrupt.replace(corrupt.size() / 2, 2, "\xFF\xD4");
    // The cases go from half a file down to one that lacks only its last two bytes, the
    // end-of-image marker. That last one still has all its coded data and must fail all the same.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        // libvips decodes a picture with an orientation tag; our own reader a plain one.
        {"cut off, turned",
         [&] {
             // The orientation segment is added before the cut, so the tag survives in the first
             // half and still decides which decoder is used.
             const std::string whole = jpeg_with_orientation_tag(picture);
             return whole.substr(0, whole.size() / 2);
         }()},
        {"cut off, plain", plain.substr(0, plain.size() / 2)},
        {"cut off just before its end marker", plain.substr(0, plain.size() - 2)},
        {"corrupt body, plain", corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.file("damaged.jpg");
        write_file_atomic(path, c.bytes);

        EXPECT_TRUE(read_image(path).empty());
        EXPECT_THROW(read_image_rgba(path), std::runtime_error);
        const std::vector<unsigned char> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_THROW(decode_jpeg_reduced(bytes, 2), std::runtime_error);
        LargeImagePool pool(0);
        EXPECT_TRUE(pool.read(path)->empty());
    }
}

// A damaged PNG fails with its reason, and the decoder underneath prints
// nothing of its own.
TEST(ImageIo, DamagedPngFailsWithItsReason) {
    const std::string whole = as_text(encode(".png", textured(96, 64)));
    std::string flipped = whole;
    // Turning over all the bits of one byte leaves the length alone but breaks the checksum of the
    // chunk around it. The middle of the file lies in the pixel data, which is why the reason
    // names IDAT.
    flipped[whole.size() / 2] = static_cast<char>(~flipped[whole.size() / 2]);
    // The closing IEND chunk is exactly 12 bytes: 4 for its length, 4 for its type, no data and 4
    // for its checksum. Removing it leaves all the pixel data in place, and the file still counts
    // as cut off.
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"cut off", whole.substr(0, whole.size() / 2), "the picture is cut off"},
        {"cut off before its closing chunk", whole.substr(0, whole.size() - 12),
         "the picture is cut off"},
        {"a byte changed", flipped, "the picture is damaged: its IDAT chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.file("damaged.png");
        write_file_atomic(path, c.bytes);
        // The capture works on the process's error stream itself, so it also catches what a C
        // library prints. It has to be ended by the matching call below before the next case
        // begins.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(read_image(path).empty());
        try {
            read_image_rgba(path);
            ADD_FAILURE() << "decoded";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // A whole one still decodes.
    test::TempDir dir;
    const std::string path = dir.file("whole.png");
    write_file_atomic(path, whole);
    EXPECT_FALSE(read_image(path).empty());
}

// An embedded sRGB profile leaves the coded picture alone.
TEST(ImageIo, SrgbProfileLeavesPictureAlone) {
    const cv::Mat picture = textured(40, 30);
    const std::vector<unsigned char> plain = encode(".jpg", picture);
    std::vector<unsigned char> tagged = plain;
    // Changes the bytes in place by adding one APP2 segment. Apart from the profile it takes 18
    // bytes: 2 for the marker, 2 for the length, 12 for the "ICC_PROFILE" signature with its zero,
    // and 2 for the numbering of parts.
    embed_icc_profile(tagged, srgb_profile());
    EXPECT_LT(srgb_profile().size(), 1024u);
    EXPECT_EQ(cv::norm(cv::imdecode(tagged, cv::IMREAD_COLOR),
                       cv::imdecode(plain, cv::IMREAD_COLOR), cv::NORM_INF),
              0.0);
    // Only the profile's segment was added, behind JFIF's.
    ASSERT_EQ(tagged.size(), plain.size() + 18 + srgb_profile().size());
    // Finds the end of the first segment: 2 bytes of start marker, 2 of segment marker, then the
    // length read from bytes 4 and 5, high byte first. A length of 16 gives 20.
    const std::size_t at = 2 + 2 + ((std::size_t{plain[4]} << 8) | plain[5]);
    EXPECT_EQ(std::vector<unsigned char>(tagged.begin(), tagged.begin() + at),
              std::vector<unsigned char>(plain.begin(), plain.begin() + at));
    // Everything from that point on must return unchanged at the end of the tagged file, which
    // leaves the insertion as the only difference.
    EXPECT_EQ(std::vector<unsigned char>(tagged.end() - (plain.size() - at), tagged.end()),
              std::vector<unsigned char>(plain.begin() + at, plain.end()));

    // Reads the profile back through libvips, so that the segment is judged by another reader and
    // not by the code that wrote it.
    VipsImage* header = nullptr;
    ASSERT_EQ(vips_jpegload_buffer(tagged.data(), tagged.size(), &header, nullptr), 0);
    const void* profile = nullptr;
    std::size_t length = 0;
    // The blob still belongs to the image, so it is compared before the image is released.
    ASSERT_EQ(vips_image_get_blob(header, VIPS_META_ICC_NAME, &profile, &length), 0);
    const auto* start = static_cast<const unsigned char*>(profile);
    EXPECT_EQ(std::vector<unsigned char>(start, start + length), srgb_profile());
    g_object_unref(header);
    // A profile lcms2 understands as sRGB-like: white maps to white.
    cmsHPROFILE opened = cmsOpenProfileFromMem(srgb_profile().data(),
                                               static_cast<cmsUInt32Number>(srgb_profile().size()));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(cmsGetColorSpace(opened), cmsSigRgbData);
    cmsCloseProfile(opened);
}

// An EXIF block naming the camera's maker, with an orientation tag.
std::string exif_segment(int orientation, const std::string& make) {
    // An EXIF text value counts its closing zero, so "Acme" takes 5 bytes. Values of up to 4 bytes
    // would have to sit inside the entry, so the maker's name needs at least 4 characters here;
    // the count is written as one byte, so it must also stay below 256.
    const std::string value = make + '\0';
    std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x02", 2);
    // Tag 0x010F is the maker. Its value starts after the header, the entry count, two entries and
    // the link to the next IFD: 8 + 2 + 24 + 4 = 38, or 0x26. Adding an entry would move this
    // offset.
    tiff += std::string("\x01\x0F\0\x02\0\0\0", 7) + char(value.size()) +
            std::string("\0\0\0\x26", 4);  // the value after the IFD, at 38
    // Entries must be in ascending tag order, so 0x0112 follows 0x010F. The two-byte value fills
    // the left half of its four-byte field, and zeros fill the rest.
    tiff +=
        std::string("\x01\x12\0\x03\0\0\0\x01\0", 9) + char(orientation) + std::string("\0\0", 2);
    tiff += std::string("\0\0\0\0", 4) + value;
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    const std::size_t length = payload.size() + 2;
    return std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
}

// A user paints the marker colour's numbers into a photograph whatever its
// profile says they mean. In a linear-light profile those numbers are a much
// paler pink: the paint is found in the numbers as stored.
TEST(ImageIo, PaintFoundInTheStoredNumbers) {
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    // A gamma of 1 makes the stored numbers proportional to light. With the primaries of sRGB
    // above, the profile differs from sRGB in its curve alone.
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    const std::vector<unsigned char> wide =
        save_profile(cmsCreateRGBProfile(&white, &primaries, curves));
    // Saving closed the profile but not the curve, which is still the test's to free.
    cmsFreeToneCurve(linear);

    test::TempDir dir;
    cv::Mat stored = test::flat_image(200, 150, 120, 110, 100);
    test::paint_marker(stored, cv::Rect(40, 30, 90, 70));
    const std::string path = dir.file("room.png");
    write_bytes(path, vips_encode(stored, ".png", wide));
    // Seen through its profile, the paint is no longer the marker colour.
    const std::array<int, 3> seen = test::rgb_at(read_image(path), 80, 60);
    // Read as linear light, the marker's green 174 shows as about 215 and its blue 201 as about
    // 230, together some 70 levels off. A search of the converted picture would therefore miss the
    // paint.
    EXPECT_GT(std::abs(seen[1] - 174) + std::abs(seen[2] - 201), 50)
        << seen[0] << ", " << seen[1] << ", " << seen[2];

    RecordingLog log;
    const std::vector<PreparationFailure> failures = prepare_new_mockups({path}, {}, log);
    ASSERT_TRUE(failures.empty()) << failures.front().reason;
    const SidecarData sidecar = read_sidecar(path);
    // Stops before the frame is indexed if the paint was not found, or was found in several
    // pieces.
    ASSERT_EQ(sidecar.frames.size(), 1u);
    EXPECT_EQ(sidecar.frames[0].x, 40);
    EXPECT_EQ(sidecar.frames[0].y, 30);
    // The middle of the paint is white even when seen through the profile, since full values in
    // all channels are white in linear light too.
    EXPECT_EQ(test::rgb_at(read_image(path), 80, 60), (std::array<int, 3>{255, 255, 255}));
}

// Preparation keeps the profile and EXIF of the room, and the way it is stored.
TEST(ImageIo, PreparationKeepsProfileAndExif) {
    const std::vector<unsigned char> srgb = save_profile(cmsCreate_sRGBProfile());
    // The two cases pair a turned room that has a profile with an upright one that has none, so
    // both keeping a profile and not inventing one are checked.
    const struct {
        const char* name;
        int orientation;
        std::vector<unsigned char> profile;
    } cases[] = {{"on its side, with a profile", 6, srgb}, {"upright, without a profile", 1, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // Stored 200 x 150; with orientation 6 it is 150 wide, 200 high upright.
        cv::Mat stored = test::flat_image(200, 150, 120, 110, 100);
        test::paint_marker(stored, cv::Rect(20, 30, 60, 40));
        const std::string jpeg = as_text(vips_encode(stored, ".jpg[Q=100]", c.profile));
        ASSERT_FALSE(jpeg.empty());
        const std::string path = dir.file("room.jpg");
        write_file_atomic(path,
                          jpeg.substr(0, 2) + exif_segment(c.orientation, "Acme") + jpeg.substr(2));

        PreparationOptions options;
        options.lower_bound = {240, 160, 185};  // room for JPEG's rounding
        options.upper_bound = {255, 190, 215};
        RecordingLog log;
        const std::vector<PreparationFailure> failures = prepare_new_mockups({path}, options, log);
        ASSERT_TRUE(failures.empty()) << failures.front().reason;

        const bool turned = c.orientation == 6;
        const cv::Size upright = turned ? cv::Size(150, 200) : cv::Size(200, 150);
        const std::string written = test::read_text(path);
        VipsImage* header = nullptr;
        // The loader's parameter is not const, though it only reads the bytes. The string has to
        // outlive the image, which may go back to it later.
        ASSERT_EQ(vips_jpegload_buffer(const_cast<char*>(written.data()), written.size(), &header,
                                       nullptr),
                  0);
        // libvips reports the size as stored, unturned, so 200 x 150 in both cases shows that the
        // tag was kept and the pixels were not turned in its place.
        EXPECT_EQ(vips_image_get_width(header), 200);
        EXPECT_EQ(vips_image_get_height(header), 150);
        EXPECT_EQ(vips_image_get_orientation(header), c.orientation);
        const void* kept = nullptr;
        std::size_t kept_length = 0;
        if (c.profile.empty()) {
            // A nonzero result means that there is no profile, which is what is wanted here; the
            // error message it leaves is then cleared.
            EXPECT_NE(vips_image_get_blob(header, VIPS_META_ICC_NAME, &kept, &kept_length), 0);
            vips_error_clear();
        } else {
            ASSERT_EQ(vips_image_get_blob(header, VIPS_META_ICC_NAME, &kept, &kept_length), 0);
            const auto* start = static_cast<const unsigned char*>(kept);
            EXPECT_EQ(std::vector<unsigned char>(start, start + kept_length), c.profile);
        }
        const char* make = nullptr;
        ASSERT_EQ(vips_image_get_string(header, "exif-ifd0-Make", &make), 0);
        // libvips adds a description of the value after the text itself, so only the first four
        // characters are compared.
        EXPECT_EQ(std::string(make).substr(0, 4), "Acme");
        // The profile and the maker's name point into the image, so it is released only after both
        // have been checked.
        g_object_unref(header);

        // The frame, upright, is whitened; the wall around it is as it was.
        const cv::Mat room = read_image(path);
        ASSERT_EQ(room.size(), upright);
        // Turned a quarter clockwise, the frame at (20, 30) sized 60 x 40 moves.
        const cv::Rect frame =
            turned ? cv::Rect(150 - 30 - 40, 20, 40, 60) : cv::Rect(20, 30, 60, 40);
        // Turned, the frame starts at x = 150 - 30 - 40 = 80 and y = 20, so its centre is (100,
        // 50); upright it is (50, 50).
        EXPECT_EQ(test::rgb_at(room, frame.x + frame.width / 2, frame.y + frame.height / 2),
                  (std::array<int, 3>{255, 255, 255}));
        // Near the lower left corner, at (5, 190) turned or (5, 140) upright, which is outside the
        // frame in both cases.
        const std::array<int, 3> wall = test::rgb_at(room, 5, upright.height - 10);
        EXPECT_NEAR(wall[0], 120, 3);
        EXPECT_NEAR(wall[2], 100, 3);
    }
}

// The segments of a JPEG file up to its first scan, by marker.
std::vector<std::pair<int, std::string>> jpeg_segments(const std::string& file) {
    std::vector<std::pair<int, std::string>> segments;
    // Skips the start-of-image marker, which has no length field.
    std::size_t at = 2;
    // Four bytes are needed for the marker and the length. The walk also ends at the first place
    // where a segment does not begin with FF.
    while (at + 4 <= file.size() && static_cast<unsigned char>(file[at]) == 0xFF) {
        const int marker = static_cast<unsigned char>(file[at + 1]);
        const std::size_t length = (std::size_t{static_cast<unsigned char>(file[at + 2])} << 8) |
                                   static_cast<unsigned char>(file[at + 3]);
        // The length counts its own two bytes, so the payload is two shorter; marker and length
        // are both left out of what is returned.
        segments.emplace_back(marker, file.substr(at + 4, length - 2));
        // 0xDA starts a scan. Its header is recorded, but the coded data behind it has no length,
        // so the walk cannot step over it.
        if (marker == 0xDA) break;
        at += 2 + length;
    }
    return segments;
}

// Returns the payloads in file order, and an empty list when the marker does not occur before the
// first scan's data.
std::vector<std::string> segments_of(const std::string& file, int marker) {
    std::vector<std::string> found;
    for (const auto& [m, payload] : jpeg_segments(file)) {
        if (m == marker) found.push_back(payload);
    }
    return found;
}

// A JPEG room is coded again only in the MCUs that hold a changed pixel, with
// its own tables and sampling: everywhere else it decodes to the same pixels.
// It comes out baseline, with the standard tables and a restart marker every
// MCU row, and stays stored as it was, its EXIF kept.
TEST(ImageIo, PreparedJpegIsCodedAgainOnlyWherePainted) {
    cv::theRNG().state = 27;  // the same texture whichever tests ran before
    // Taller than the 32 MCU rows coded again at a time, even 8 pixels high.
    constexpr int kWidth = 203, kHeight = 301;
    cv::Mat stored = textured(kWidth, kHeight);
    // The area is 40 * 275 = 11000 of 61103 pixels, about 18 percent. With MCUs 8 pixels high it
    // runs from row 1 to row 35, so it crosses the 32-row limit.
    const cv::Rect paint(81, 13, 40, 275);  // well under a quarter of the picture
    test::paint_marker(stored, paint);
    cv::Mat grey;
    // The second call draws new noise, so the grey picture is a texture of its own, and it has no
    // paint in it.
    cv::cvtColor(textured(kWidth, kHeight), grey, cv::COLOR_BGR2GRAY);
    std::vector<unsigned char> grey_jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", grey, grey_jpeg, {cv::IMWRITE_JPEG_QUALITY, 90}));
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        // The side of an MCU: 8 with colour at full resolution or with grey alone, 16 when colour
        // is halved in both directions.
        int mcu;  // pixels
        int orientation;
        bool painted;
    } cases[] = {
        {"4:4:4", vips_encode(stored, ".jpg[Q=90,subsample-mode=off]"), 8, 1, true},
        {"4:2:0", vips_encode(stored, ".jpg[Q=90,subsample-mode=on]"), 16, 1, true},
        {"progressive", vips_encode(stored, ".jpg[Q=90,subsample-mode=on,interlace]"), 16, 1, true},
        {"on its side", vips_encode(stored, ".jpg[Q=90,subsample-mode=on]"), 16, 6, true},
        {"grey, nothing painted", grey_jpeg, 8, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        std::string original = as_text(c.bytes);
        if (c.orientation != 1) {
            original =
                original.substr(0, 2) + exif_segment(c.orientation, "Acme") + original.substr(2);
        }
        test::TempDir dir;
        const std::string path = dir.file("room.jpg");
        write_file_atomic(path, original);

        PreparationOptions options;
        options.lower_bound = {240, 160, 185};  // room for JPEG's rounding
        options.upper_bound = {255, 190, 215};
        RecordingLog log;
        const std::vector<PreparationFailure> failures = prepare_new_mockups({path}, options, log);
        // The unpainted room must succeed as well, and it is still written anew: the checks below
        // expect its restart interval like the others'.
        ASSERT_TRUE(failures.empty()) << failures.front().reason;

        const std::string written = test::read_text(path);
        // 0xC2 marks a progressive frame and 0xC0 a baseline one, so even the progressive room
        // must come out baseline.
        EXPECT_TRUE(segments_of(written, 0xC2).empty());
        ASSERT_EQ(segments_of(written, 0xC0).size(), 1u);
        // Its size, sampling and quantisation tables are the room's own.
        const std::vector<std::string> original_frame =
            segments_of(original, segments_of(original, 0xC2).empty() ? 0xC0 : 0xC2);
        // Both kinds of frame header hold the same fields, so the payloads can be compared
        // although the progressive room had another marker.
        EXPECT_EQ(segments_of(written, 0xC0), original_frame);
        EXPECT_EQ(segments_of(written, 0xDB), segments_of(original, 0xDB));
        // Rounds up to count the partly filled MCU at the right edge: 203 pixels make 26 MCUs of
        // 8, or 13 of 16.
        const int mcus_per_row = (kWidth + c.mcu - 1) / c.mcu;
        const std::string interval = {char(mcus_per_row >> 8), char(mcus_per_row & 0xFF)};
        EXPECT_EQ(segments_of(written, 0xDD), std::vector<std::string>(1, interval));
        if (c.orientation != 1) {
            // The first four bytes, marker and length, are dropped because the segment list holds
            // payloads only.
            EXPECT_EQ(segments_of(written, 0xE1).at(0),
                      exif_segment(c.orientation, "Acme").substr(4));
        }

        // What was painted and the MCUs around it, in the stored picture: the
        // paint's soft edge is taken, and the white reaches a pixel past it.
        cv::Rect touched(0, 0, 0, 0);
        if (c.painted) {
            const cv::Rect reach(paint.x - 3, paint.y - 3, paint.width + 6, paint.height + 6);
            // Whole-number division rounds down to the MCU's edge: the reach starts at (78, 10),
            // which gives (72, 8) for MCUs of 8 and (64, 0) for 16.
            const cv::Point first(reach.x / c.mcu * c.mcu, reach.y / c.mcu * c.mcu);
            // Rounds up on the far side: the reach ends at (124, 291), which gives (128, 296) for
            // 8 and (128, 304) for 16. The latter lies beyond the picture's 301 rows, so later
            // uses clip the rectangle.
            const cv::Point end((reach.br().x + c.mcu - 1) / c.mcu * c.mcu,
                                (reach.br().y + c.mcu - 1) / c.mcu * c.mcu);
            // Subsampled colours are smoothed across an MCU's edge by a pixel.
            const int spread = c.mcu == 16 ? 1 : 0;
            touched = cv::Rect(first - cv::Point(spread, spread), end + cv::Point(spread, spread));
        }
        // Maps a stored rectangle to where a clockwise turn puts it. The paint at (81, 13), 40 x
        // 275, moves to x = 301 - 13 - 275 = 13 and y = 81, and becomes 275 x 40.
        const auto upright = [&c](const cv::Rect& r) {
            return c.orientation == 6 ? cv::Rect(kHeight - r.y - r.height, r.x, r.height, r.width)
                                      : r;
        };
        const std::vector<unsigned char> before_bytes(original.begin(), original.end());
        // The original is decoded upright, like the result, so the stored rectangles have to pass
        // through the mapping above before they are used as masks.
        const cv::Mat before = decode_image(before_bytes);
        const cv::Mat after = read_image(path);
        ASSERT_FALSE(after.empty());
        ASSERT_EQ(after.size(), before.size());
        cv::Mat outside(before.size(), CV_8U, cv::Scalar(255));
        // The clip is needed because the area can start at -1 once the spread is added and can end
        // past the last row; taking such a part of a Mat would raise an exception.
        outside(upright(touched) & cv::Rect(0, 0, before.cols, before.rows)).setTo(0);
        cv::Mat difference;
        cv::absdiff(before, after, difference);
        cv::cvtColor(difference, difference, cv::COLOR_BGR2GRAY);
        EXPECT_EQ(cv::countNonZero(difference & outside), 0);
        // With nothing painted the touched area is empty, so the line above has compared the whole
        // picture; the checks below need a painted area.
        if (!c.painted) continue;
        const cv::Rect inside =
            upright(cv::Rect(paint.x + 2, paint.y + 2, paint.width - 4, paint.height - 4));
        double darkest = 0;
        // The search for the minimum takes one channel only, so the three are laid side by side,
        // and the darkest value of any channel counts.
        cv::Mat channels = after(inside).clone().reshape(1);
        cv::minMaxLoc(channels, &darkest);
        EXPECT_GE(darkest, 230);  // white to the paste, JPEG's ringing and all
        // The wall in the MCUs coded again is the wall it was, give or take
        // one more coding.
        cv::Mat ring(before.size(), CV_8U, cv::Scalar(0));
        // The ring is what lies in the MCUs coded again but outside the paint and its soft edge:
        // the touched area is set first, then the grown paint is cut out of it.
        ring(upright(touched) & cv::Rect(0, 0, before.cols, before.rows)).setTo(255);
        ring(upright(cv::Rect(paint.x - 3, paint.y - 3, paint.width + 6, paint.height + 6)))
            .setTo(0);
        // The mean is taken over the ring alone, so the unchanged rest of the picture cannot
        // dilute it.
        EXPECT_LT(cv::mean(difference, ring)[0], 4.0);
    }
}

}  // namespace
}  // namespace ostrelle
