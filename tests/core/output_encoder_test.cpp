#include "core/io/output_encoder.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/io/srgb_profile.h"
#include "support/test_support.h"

namespace ostrelle {
namespace {

// A picture with detail enough that its quality shows in its size.
cv::Mat busy_picture(int width, int height) {
    cv::Mat bgr(height, width, CV_8UC3);
    cv::randu(bgr, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(bgr, bgr, {3, 3}, 0);
    cv::circle(bgr, {width / 2, height / 2}, height / 3, cv::Scalar(30, 160, 220), -1);
    return bgr;
}

// The default output is the JPEG every run has always written: OpenCV's own
// quality, then the sRGB profile, byte for byte.
TEST(OutputEncoder, DefaultIsTodaysJpeg) {
    const cv::Mat bgr = busy_picture(120, 80);
    std::vector<unsigned char> today;
    ASSERT_TRUE(cv::imencode(".jpg", bgr, today));
    embed_icc_profile(today, srgb_profile());

    const OutputEncoding defaults;
    EXPECT_EQ(fit_long_edge(bgr, defaults.long_edge).data, bgr.data);
    const EncodedOutput output = encode_output_within(bgr, defaults);
    EXPECT_EQ(output.bytes, today);
    EXPECT_EQ(output.quality, 95);
    EXPECT_FALSE(output.over_limit);
}

// Each format decodes to the picture's size and pixels (PNG exactly, the
// lossy ones closely: the fast settings still keep the picture), carries the
// sRGB profile and no EXIF or XMP.
TEST(OutputEncoder, EachFormatCarriesSrgbAlone) {
    ASSERT_EQ(vips_init("output_encoder_test"), 0);
    const cv::Mat bgr = busy_picture(96, 64);
    const struct {
        OutputFormat format;
        const char* name;
        const char* extension;
        const char* loader;
        double min_psnr;  // in dB; 0 for exact pixels
    } cases[] = {
        {OutputFormat::jpeg, "jpeg", ".jpg", "jpegload_buffer", 20},
        {OutputFormat::webp, "webp", ".webp", "webpload_buffer", 20},
        {OutputFormat::avif, "avif", ".avif", "heifload_buffer", 20},
        {OutputFormat::png, "png", ".png", "pngload_buffer", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(output_format_name(c.format), c.name);
        EXPECT_EQ(output_format_named(c.name), c.format);
        EXPECT_EQ(output_extension(c.format), c.extension);

        const std::vector<unsigned char> bytes = encode_output(bgr, c.format, 80);
        VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
        ASSERT_NE(image, nullptr) << vips_error_buffer();
        const char* loader = nullptr;
        ASSERT_EQ(vips_image_get_string(image, "vips-loader", &loader), 0);
        EXPECT_STREQ(loader, c.loader);
        EXPECT_EQ(vips_image_get_width(image), 96);
        EXPECT_EQ(vips_image_get_height(image), 64);
        const void* profile = nullptr;
        std::size_t length = 0;
        ASSERT_EQ(vips_image_get_blob(image, VIPS_META_ICC_NAME, &profile, &length), 0);
        const auto* start = static_cast<const unsigned char*>(profile);
        EXPECT_EQ(std::vector<unsigned char>(start, start + length), srgb_profile());
        EXPECT_EQ(vips_image_get_typeof(image, VIPS_META_EXIF_NAME), 0u);
        EXPECT_EQ(vips_image_get_typeof(image, VIPS_META_XMP_NAME), 0u);

        ASSERT_EQ(vips_image_get_bands(image), 3);
        std::size_t size = 0;
        void* pixels = vips_image_write_to_memory(image, &size);
        ASSERT_NE(pixels, nullptr) << vips_error_buffer();
        cv::Mat decoded;
        cv::cvtColor(cv::Mat(64, 96, CV_8UC3, pixels), decoded, cv::COLOR_RGB2BGR);
        g_free(pixels);
        if (c.min_psnr == 0) {
            EXPECT_EQ(cv::norm(decoded, bgr, cv::NORM_INF), 0);
        } else {
            EXPECT_GT(cv::PSNR(decoded, bgr), c.min_psnr);
        }
        g_object_unref(image);
    }
    EXPECT_FALSE(output_format_named("jpg"));
}

// The long edge becomes the setting, the aspect kept, by averaging: a fine
// pattern turns grey rather than to one of its colours.
TEST(OutputEncoder, LongEdgeReducesByArea) {
    const struct {
        int width, height, long_edge, out_width, out_height;
    } cases[] = {
        {400, 300, 200, 200, 150}, {300, 400, 200, 150, 200}, {4000, 3000, 2000, 2000, 1500},
        {401, 99, 200, 200, 49},   {150, 100, 200, 150, 100},  // never enlarged
        {400, 300, 0, 400, 300},
    };
    for (const auto& c : cases) {
        const cv::Mat out = fit_long_edge(cv::Mat(c.height, c.width, CV_8UC3), c.long_edge);
        EXPECT_EQ(out.size(), cv::Size(c.out_width, c.out_height))
            << c.width << "x" << c.height << " to " << c.long_edge;
    }

    cv::Mat stripes(300, 400, CV_8UC3, cv::Scalar::all(0));
    for (int x = 0; x < stripes.cols; x += 2) stripes.col(x).setTo(cv::Scalar::all(255));
    const cv::Mat reduced = fit_long_edge(stripes, 200);
    const cv::Scalar mean = cv::mean(reduced);
    EXPECT_NEAR(mean[0], 127.5, 2.0);
    EXPECT_NEAR(reduced.at<cv::Vec3b>(75, 100)[0], 127.5, 2.0);
}

// Over the byte limit a lossy file is made again in steps of 5 down to 50;
// one that cannot fit is the quality-50 file, said to be over. PNG is
// written as it is.
TEST(OutputEncoder, ByteLimitLowersQuality) {
    const cv::Mat bgr = busy_picture(200, 150);
    for (const OutputFormat format : {OutputFormat::jpeg, OutputFormat::webp}) {
        SCOPED_TRACE(std::string(output_format_name(format)));
        const std::size_t at_95 = encode_output(bgr, format, 95).size();
        const std::size_t at_70 = encode_output(bgr, format, 70).size();
        ASSERT_LT(at_70, at_95);

        const EncodedOutput fitted =
            encode_output_within(bgr, {format, 95, 0, static_cast<long long>(at_70)});
        EXPECT_FALSE(fitted.over_limit);
        EXPECT_LE(fitted.bytes.size(), at_70);
        EXPECT_GE(fitted.quality, 70);
        EXPECT_LT(fitted.quality, 95);
        EXPECT_EQ(fitted.quality % 5, 0);

        const EncodedOutput too_small = encode_output_within(bgr, {format, 92, 0, 100});
        EXPECT_TRUE(too_small.over_limit);
        EXPECT_EQ(too_small.quality, 50);
        EXPECT_EQ(too_small.bytes, encode_output(bgr, format, 50));
    }
    const EncodedOutput png = encode_output_within(bgr, {OutputFormat::png, 95, 0, 100});
    EXPECT_TRUE(png.over_limit);
    EXPECT_EQ(png.quality, 95);
}

}  // namespace
}  // namespace ostrelle
