// Turns a real photograph into base mockups the way a user makes them, to
// see how preparation and runs do on photographs rather than drawn rooms:
// frames painted in the marker colour with a brush's soft edge (an upright
// rectangle, a frame seen at an angle, an oval, a frame at the picture's top
// edge, one painted a step off the marker colour, and a painted area too
// small to be a frame), saved as JPEG at the qualities asked for, and a few
// artworks beside them. Afterwards it measures what a user would look at:
// the corners preparation found against the painted ones, and the marker
// pink left in the mockups, whether a phone picture stored on its side came
// out upright, and whether an artwork tagged with a wide-gamut profile shows
// its true colours.
//
//   paint_photo make <photo> <folder> [quality ...]   (default 70 85 92 98)
//   paint_photo measure <folder>
//
// Then: ostrelle prepare --yes --base <folder>/mockups_base
//       ostrelle run --base <folder>/mockups_base --images <folder>/images --limit 20 --ar 2
//       paint_photo measure <folder>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/io/srgb_profile.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// make scales the photograph to this width before painting, so frames_for works with s = 1 and its
// coordinates land as written. The height keeps the photograph's proportions, rounded down: 4000 x
// 3000 becomes 1600 x 1200.
constexpr int kWidth = 1600;

// OpenCV keeps blue first, so colours written here as red, green, blue are turned round before
// they reach a picture.
cv::Scalar bgr(int r, int g, int b) { return cv::Scalar(b, g, r); }

// A frame as painted: its inside as a polygon (an oval as many points), in
// the order top left, top right, bottom right, bottom left for four corners.
struct Painted {
    // Becomes the start of the file name, as in upright_q85.jpg, and so part of the key under
    // which expected.json holds the corners.
    std::string room;
    std::vector<cv::Point2d> inside;
    // The same pink that marker_like looks for. near_miss replaces it with a red one step lower,
    // 253 instead of 254.
    cv::Scalar paint = bgr(254, 174, 201);
};

// Corners run clockwise from the top left, the order in which measure pairs them by index with the
// corners found.
std::vector<cv::Point2d> rectangle_at(double x, double y, double w, double h) {
    return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
}

std::vector<cv::Point2d> oval_at(cv::Point2d centre, double rx, double ry) {
    std::vector<cv::Point2d> points;
    // One point every half degree, starting at the right-hand end. With 720 points instead of
    // four, measure leaves an oval out of its corner distances.
    for (int i = 0; i < 720; ++i) {
        const double t = 2 * M_PI * i / 720;
        points.push_back({centre.x + rx * std::cos(t), centre.y + ry * std::sin(t)});
    }
    return points;
}

// A moulding around the inside, then the paint with a soft, anti-aliased edge
// as a paint program's brush leaves it.
void paint(cv::Mat& photo, const Painted& frame) {
    // Coordinates are handed to OpenCV in sixteenths of a pixel, so 300.5 is passed as 4808. Both
    // drawing calls must get the same shift, or the paint and its moulding would part.
    constexpr int kShift = 4;  // sub-pixel precision of the polygon
    std::vector<cv::Point> fixed;
    for (const cv::Point2d& p : frame.inside) {
        fixed.emplace_back(cvRound(p.x * (1 << kShift)), cvRound(p.y * (1 << kShift)));
    }
    const std::vector<std::vector<cv::Point>> polygons{fixed};
    // The line is centred on the outline, about 14 pixels to either side. Filling afterwards
    // covers the inner half, so the moulding stays only outside the paint; the other order would
    // draw it over the frame's edge.
    cv::polylines(photo, polygons, true, bgr(50, 40, 32), 28, cv::LINE_AA, kShift);
    cv::fillPoly(photo, polygons, frame.paint, cv::LINE_AA, kShift);
}

// Coordinates are laid out for a picture 1600 wide and scaled by s for other widths. top_edge
// starts at y = 0, so the picture cuts off the upper moulding. near_miss has upright's geometry,
// so the two differ only in paint and in the small patch make adds to upright.
std::vector<Painted> frames_for(const cv::Size& size) {
    const double s = size.width / 1600.0;
    return {
        {"upright", rectangle_at(300 * s, 220 * s, 520 * s, 380 * s)},
        {"angled",
         {{500 * s, 250 * s}, {900 * s, 180 * s}, {900 * s, 700 * s}, {500 * s, 620 * s}}},
        {"oval", oval_at({800 * s, 450 * s}, 230 * s, 300 * s)},
        {"top_edge", rectangle_at(600 * s, 0, 420 * s, 300 * s)},
        {"near_miss", rectangle_at(300 * s, 220 * s, 520 * s, 380 * s), bgr(253, 174, 201)},
    };
}

// Positions are kept as unrounded doubles, so the distances measure reports are not blurred by
// rounding here.
Json points_json(const std::vector<cv::Point2d>& points) {
    Json list = Json::array();
    for (const cv::Point2d& p : points) list.push_back(Json::array({p.x, p.y}));
    return list;
}

// An EXIF block holding nothing but an orientation tag.
std::string orientation_exif(int orientation) {
    // The lengths are given because the text holds zero bytes; built from the bare literal, the
    // string would end at the first one. The orientation goes in as a single byte, and 19 + 1 + 6
    // makes 26 bytes.
    const std::string tiff = std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19) +
                             char(orientation) + std::string("\0\0\0\0\0\0", 6);
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    // A JPEG segment's length counts its own two bytes but not the marker before them: 6 + 26 + 2
    // = 34 here, written high byte first.
    const std::size_t length = payload.size() + 2;
    return std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
}

// Encodes in memory rather than to a file, so the caller can still insert an EXIF block or a
// colour profile before the bytes are written.
std::vector<unsigned char> jpeg_of(const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 98});
    return bytes;
}

void write_bytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The folder must already exist; make creates it first.
    std::ofstream(path.string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Builds the profile from its white point, primaries and a gamma curve, so no profile file is
// needed. The caller owns the handle and must close it.
cmsHPROFILE adobe_rgb() {
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.19921875);
    // The three channels share one curve, so it is freed once, and only after the profile has been
    // built.
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(gamma);
    return profile;
}

// Stored red first; colour_of turns the order round when measure reads it back.
Json rgb_json(const std::array<unsigned char, 3>& rgb) {
    return Json::array({rgb[0], rgb[1], rgb[2]});
}

// A portrait picture as a phone stores it: lying on its side with an
// orientation tag, red above blue when upright. And a flat sage in Adobe RGB,
// tagged, with the sRGB it must show as beside the numbers read untagged.
void write_phone_and_tagged_artworks(const fs::path& folder, Json& expected) {
    // Mat takes rows before columns: this is 600 wide and 800 high, with the lower 400 rows
    // painted blue next.
    cv::Mat upright(800, 600, CV_8UC3, bgr(200, 40, 40));
    upright(cv::Rect(0, 400, 600, 400)).setTo(bgr(40, 60, 200));
    cv::Mat stored;
    // Turning counterclockwise moves the top to the left, so the stored picture is 800 x 600 with
    // red on the left and blue on the right. A reader that ignores the tag shows just that, which
    // measure_artworks counts as on its side.
    cv::rotate(upright, stored, cv::ROTATE_90_COUNTERCLOCKWISE);  // orientation 6 turns it back
    std::vector<unsigned char> phone = jpeg_of(stored);
    const std::string exif = orientation_exif(6);
    // The first two bytes are the JPEG start marker, which has to stay in front; the EXIF segment
    // goes directly after it.
    phone.insert(phone.begin() + 2, exif.begin(), exif.end());
    write_bytes(folder / "phone.jpg", phone);
    expected["artworks"]["phone.jpg"] = {{"top", rgb_json({200, 40, 40})},
                                         {"bottom", rgb_json({40, 60, 200})}};

    const std::array<unsigned char, 3> adobe = {90, 150, 120};
    cmsHPROFILE wide = adobe_rgb();
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform =
        cmsCreateTransform(wide, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
    // Receives the sRGB numbers that look like the Adobe RGB ones. A colour-managed mockup should
    // come close to these, not to the raw numbers.
    std::array<unsigned char, 3> shown{};
    cmsDoTransform(transform, adobe.data(), shown.data(), 1);
    cmsDeleteTransform(transform);
    cmsUInt32Number length = 0;
    // Called twice: with no buffer it only reports the size needed, then it fills a vector of that
    // size. The profile must stay open until the second call is done.
    cmsSaveProfileToMem(wide, nullptr, &length);
    std::vector<unsigned char> profile(length);
    cmsSaveProfileToMem(wide, profile.data(), &length);
    cmsCloseProfile(wide);
    cmsCloseProfile(srgb);
    // The Adobe RGB numbers go in unconverted; only the embedded profile tells a reader how to
    // show them.
    std::vector<unsigned char> tagged =
        jpeg_of(cv::Mat(600, 800, CV_8UC3, bgr(adobe[0], adobe[1], adobe[2])));
    ostrelle::embed_icc_profile(tagged, profile);
    write_bytes(folder / "tagged.jpg", tagged);
    expected["artworks"]["tagged.jpg"] = {{"shown", rgb_json(shown)},
                                          {"untagged", rgb_json(adobe)}};
}

// Makes everything measure later needs: the rooms, the artworks, photo.png and expected.json. An
// unreadable photograph returns 2 before any folder is created.
int make(const std::string& photo_path, const fs::path& folder, std::vector<int> qualities) {
    cv::Mat photo = cv::imread(photo_path, cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::cerr << "paint_photo: cannot read " << photo_path << "\n";
        return 2;
    }
    cv::resize(photo, photo, cv::Size(kWidth, kWidth * photo.rows / photo.cols), 0, 0,
               cv::INTER_AREA);
    if (qualities.empty()) qualities = {70, 85, 92, 98};
    fs::create_directories(folder / "mockups_base");
    fs::create_directories(folder / "images" / "set");
    // PNG is lossless, so this holds exactly the pixels each room is cloned from. measure uses it
    // to leave out pink that was already in the photograph.
    cv::imwrite((folder / "photo.png").string(), photo);

    Json expected = Json::object();
    for (const Painted& frame : frames_for(photo.size())) {
        // Each room starts from a fresh copy, so no frame shows up in the next one's picture.
        cv::Mat room = photo.clone();
        paint(room, frame);
        // The patch is not recorded in expected.json. measure learns of such places from the
        // small_areas in the sidecar.
        if (frame.room == "upright") {
            // A painted corner too small to be a frame.
            paint(room, {"small", rectangle_at(1250, 700, 110, 110)});
        }
        // One painted room is saved once per quality, so rooms of a set differ only by
        // compression. With the four defaults, five frames give 20 files.
        for (const int quality : qualities) {
            const std::string name = frame.room + "_q" + std::to_string(quality) + ".jpg";
            cv::imwrite((folder / "mockups_base" / name).string(), room,
                        {cv::IMWRITE_JPEG_QUALITY, quality});
            expected[name] = points_json(frame.inside);
        }
    }
    // Artworks of three shapes with no pink in them.
    const std::array<std::pair<cv::Size, cv::Scalar>, 3> artworks = {{
        {{800, 600}, bgr(40, 90, 160)},
        {{600, 800}, bgr(200, 150, 40)},
        {{700, 700}, bgr(60, 140, 80)},
    }};
    int n = 0;
    for (const auto& [size, colour] : artworks) {
        // Size is width first, so the three are landscape, portrait and square. The pale circle is
        // a quarter of the width in radius and leaves the corners in the plain colour.
        cv::Mat art(size, CV_8UC3, colour);
        cv::circle(art, {size.width / 2, size.height / 2}, size.width / 4, bgr(240, 240, 230),
                   cv::FILLED, cv::LINE_AA);
        cv::imwrite((folder / "images" / "set" / ("art" + std::to_string(n++) + ".jpg")).string(),
                    art);
    }
    // Must run before expected.json is written, since it adds the "artworks" entry. That entry is
    // not a room, hence the minus one in the count below: 21 entries mean 20 rooms.
    write_phone_and_tagged_artworks(folder / "images" / "set", expected);
    std::ofstream((folder / "expected.json").string()) << expected.dump(2);
    std::cout << "painted " << expected.size() - 1 << " rooms into " << folder / "mockups_base"
              << "\n";
    return 0;
}

// Oklab of an 8-bit sRGB colour, for telling paint from the room.
std::array<double, 3> oklab(double r, double g, double b) {
    // Undoes the sRGB curve, since the matrices below hold for linear light only. Input runs from
    // 0 to 255 and is first brought to 0 to 1.
    const auto linear = [](double c) {
        c /= 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const double lr = linear(r), lg = linear(g), lb = linear(b);
    // Three cone-like responses are mixed from linear light and cube-rooted. The second mix gives
    // lightness and two colour axes, in which plain distance roughly follows what the eye sees.
    const double l = std::cbrt(0.4122214708 * lr + 0.5363325363 * lg + 0.0514459929 * lb);
    const double m = std::cbrt(0.2119034982 * lr + 0.6806995451 * lg + 0.1073969566 * lb);
    const double s = std::cbrt(0.0883024619 * lr + 0.2817188376 * lg + 0.6299787005 * lb);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

// Pixels as pink as the marker, give or take what a JPEG does to it.
cv::Mat marker_like(const cv::Mat& image) {
    // Worked out once on the first call and kept, as it is needed for every pixel.
    static const std::array<double, 3> marker = oklab(254, 174, 201);
    cv::Mat mask(image.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
            // Pixels are stored blue first, so the indices run backwards to give oklab red, green,
            // blue.
            const std::array<double, 3> lab = oklab(p[2], p[1], p[0]);
            const double d = std::hypot(lab[0] - marker[0], lab[1] - marker[1], lab[2] - marker[2]);
            // A distance in Oklab, where black to white is 1. The near-miss pink, one step of red
            // away, falls well within it.
            if (d < 0.06) mask.at<unsigned char>(y, x) = 255;
        }
    }
    return mask;
}

// CIEDE2000 between two 8-bit sRGB colours.
double delta_e(const cv::Vec3b& bgr_a, const cv::Vec3b& bgr_b) {
    cv::Mat pair(1, 2, CV_32FC3);
    // OpenCV's float conversion expects channels from 0 to 1 and then gives L from 0 to 100.
    // Without the division the Lab values would be meaningless.
    pair.at<cv::Vec3f>(0, 0) = cv::Vec3f(bgr_a[0], bgr_a[1], bgr_a[2]) / 255.0f;
    pair.at<cv::Vec3f>(0, 1) = cv::Vec3f(bgr_b[0], bgr_b[1], bgr_b[2]) / 255.0f;
    cv::cvtColor(pair, pair, cv::COLOR_BGR2Lab);
    const cv::Vec3f p = pair.at<cv::Vec3f>(0, 0), q = pair.at<cv::Vec3f>(0, 1);
    const double l1 = p[0], a1 = p[1], b1 = p[2], l2 = q[0], a2 = q[1], b2 = q[2];
    const double c_mean = (std::hypot(a1, b1) + std::hypot(a2, b2)) / 2;
    const double g =
        0.5 * (1 - std::sqrt(std::pow(c_mean, 7) / (std::pow(c_mean, 7) + std::pow(25.0, 7))));
    // g stretches the a axis for dull colours: at zero chroma g is 0.5 and a grows by half, while
    // for vivid colours g nears 0 and a stays as it is.
    const double a1p = (1 + g) * a1, a2p = (1 + g) * a2;
    const double c1 = std::hypot(a1p, b1), c2 = std::hypot(a2p, b2);
    const auto hue = [](double b, double a) {
        const double h = std::atan2(b, a) * 180 / M_PI;
        return h < 0 ? h + 360 : h;
    };
    const double h1 = hue(b1, a1p), h2 = hue(b2, a2p);
    // Hue is a circle, so the difference is brought into -180 to 180: from 350 to 10 degrees gives
    // -340, then 20. A grey has no hue, and its difference counts as 0.
    double dh = h2 - h1;
    if (c1 * c2 == 0)
        dh = 0;
    else if (dh > 180)
        dh -= 360;
    else if (dh < -180)
        dh += 360;
    const double dl = l2 - l1, dc = c2 - c1;
    const double dhh = 2 * std::sqrt(c1 * c2) * std::sin(dh * M_PI / 360);
    const double l_mean = (l1 + l2) / 2, cp_mean = (c1 + c2) / 2;
    double h_mean = h1 + h2;
    if (c1 * c2 != 0) {
        // The mean hue must lie on the short side of the circle: 340 and 10 sum to 350, plus 360
        // is 710, halved 355, where a plain mean would give 175. With a grey the sum is left
        // unhalved.
        if (std::abs(h1 - h2) > 180) h_mean += h_mean < 360 ? 360 : -360;
        h_mean /= 2;
    }
    const double t = 1 - 0.17 * std::cos((h_mean - 30) * M_PI / 180) +
                     0.24 * std::cos(2 * h_mean * M_PI / 180) +
                     0.32 * std::cos((3 * h_mean + 6) * M_PI / 180) -
                     0.20 * std::cos((4 * h_mean - 63) * M_PI / 180);
    // Lightness counts in full at a mean L of 50 and less towards black or white. sc and sh
    // likewise shrink chroma and hue differences as colours grow more vivid.
    const double sl =
        1 + 0.015 * std::pow(l_mean - 50, 2) / std::sqrt(20 + std::pow(l_mean - 50, 2));
    const double sc = 1 + 0.045 * cp_mean, sh = 1 + 0.015 * cp_mean * t;
    // Couples chroma and hue differences in the blues, around hue 275; elsewhere the exponential
    // makes it fade to almost nothing.
    const double rt = -2 *
                      std::sqrt(std::pow(cp_mean, 7) / (std::pow(cp_mean, 7) + std::pow(25.0, 7))) *
                      std::sin(60 * std::exp(-std::pow((h_mean - 275) / 25, 2)) * M_PI / 180);
    return std::sqrt(std::pow(dl / sl, 2) + std::pow(dc / sc, 2) + std::pow(dhh / sh, 2) +
                     rt * (dc / sc) * (dhh / sh));
}

cv::Vec3b colour_of(const Json& rgb) {
    return {rgb[2].get<unsigned char>(), rgb[1].get<unsigned char>(), rgb[0].get<unsigned char>()};
}

// The mean colour of a small square around a point.
cv::Vec3b sample(const cv::Mat& image, cv::Point2d at) {
    // Averaging 9 x 9 pixels evens out JPEG noise. The square is clipped to the picture, so a
    // point near the edge is judged on fewer pixels.
    const cv::Rect square = cv::Rect(cvRound(at.x) - 4, cvRound(at.y) - 4, 9, 9) &
                            cv::Rect(0, 0, image.cols, image.rows);
    const cv::Scalar mean = cv::mean(image(square));
    return {cv::saturate_cast<unsigned char>(mean[0]), cv::saturate_cast<unsigned char>(mean[1]),
            cv::saturate_cast<unsigned char>(mean[2])};
}

// Which prepared room a mockup was made from: the one it differs least from
// outside the room's whitened frames.
fs::path room_of(const cv::Mat& mockup, const std::vector<std::pair<fs::path, cv::Mat>>& rooms) {
    // Stays empty when no room has the mockup's size; callers test for that before using the
    // sidecar.
    fs::path best;
    double least = 1e18;
    for (const auto& [path, room] : rooms) {
        if (room.size() != mockup.size()) continue;
        cv::Mat wall;
        // Keeps pixels whose three channels are all at most 250. The near-white frames drop out,
        // so the artwork placed there does not sway the comparison.
        cv::inRange(room, cv::Scalar::all(0), cv::Scalar::all(250), wall);
        cv::Mat difference;
        cv::absdiff(room, mockup, difference);
        const double mean = cv::mean(difference, wall)[0];
        // Rooms that differ only in JPEG quality are told apart by small differences; on an exact
        // tie the first one visited stays.
        if (mean < least) least = mean, best = path;
    }
    return best;
}

// The phone picture upright, and the tagged artwork in its true colours, in
// every mockup that shows them.
void measure_artworks(const fs::path& folder, const Json& expected) {
    // Has to come first: looking up a missing key in a const Json is not allowed.
    if (!expected.contains("artworks")) return;
    const Json& artworks = expected["artworks"];
    std::vector<std::pair<fs::path, cv::Mat>> rooms;
    for (const auto& entry : fs::directory_iterator(folder / "mockups_base")) {
        if (entry.path().extension() == ".jpg")
            rooms.emplace_back(entry.path(), cv::imread(entry.path().string()));
    }
    const cv::Vec3b red = colour_of(artworks["phone.jpg"]["top"]);
    const cv::Vec3b blue = colour_of(artworks["phone.jpg"]["bottom"]);
    const cv::Vec3b shown = colour_of(artworks["tagged.jpg"]["shown"]);
    const cv::Vec3b untagged = colour_of(artworks["tagged.jpg"]["untagged"]);
    int upright = 0, sideways = 0, tagged = 0;
    double worst = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder / "images")) {
        // The source artworks lie under the same folder, so results are picked by the start of
        // their name.
        if (!entry.path().filename().string().starts_with("mockup_output")) continue;
        const cv::Mat mockup = cv::imread(entry.path().string());
        const fs::path room = room_of(mockup, rooms);
        if (room.empty()) continue;
        // The sidecar sits beside its room under the same stem: upright_q85.jpg has
        // upright_q85.json.
        const fs::path sidecar = room.parent_path() / (room.stem().string() + ".json");
        const Json found = Json::parse(std::ifstream(sidecar.string()));
        for (const Json& frame : found["contours"]) {
            // Each contour is read as a box: left, top, width, height.
            const double x = frame[0], y = frame[1], w = frame[2], h = frame[3];
            const cv::Point2d centre(x + w / 2, y + h / 2);
            const cv::Vec3b middle = sample(mockup, centre);
            // Either colour counts as the tagged artwork. One shown with its profile ignored is
            // thus still found, and its large distance shows up in worst instead of being passed
            // over.
            if (delta_e(middle, shown) < 12 || delta_e(middle, untagged) < 12) {
                ++tagged;
                worst = std::max(worst, delta_e(middle, shown));
                continue;
            }
            // The middle lies on the border between red and blue, so samples are taken a quarter
            // in from each side: in a box 380 high, 95 and 285 below its top.
            const cv::Vec3b top = sample(mockup, {centre.x, y + h / 4});
            const cv::Vec3b bottom = sample(mockup, {centre.x, y + 3 * h / 4});
            const cv::Vec3b left = sample(mockup, {x + w / 4, centre.y});
            const cv::Vec3b right = sample(mockup, {x + 3 * w / 4, centre.y});
            // Upright needs red above blue. Red and blue side by side, in either order, counts as
            // on its side; other artworks match neither and are not counted.
            if (delta_e(top, red) < 8 && delta_e(bottom, blue) < 8)
                ++upright;
            else if ((delta_e(left, red) < 8 && delta_e(right, blue) < 8) ||
                     (delta_e(left, blue) < 8 && delta_e(right, red) < 8))
                ++sideways;
        }
    }
    std::cout << "the phone picture: " << upright << " mockups upright, " << sideways
              << " on its side\n";
    std::cout << "the Adobe RGB artwork: " << tagged
              << " mockups, CIEDE2000 from its true colour at most " << worst
              << " (read untagged it would be " << delta_e(untagged, shown) << ")\n";
}

int measure(const fs::path& folder) {
    const Json expected = Json::parse(std::ifstream((folder / "expected.json").string()));
    std::cout << "corners found against the painted ones:\n";
    for (const auto& [name, painted] : expected.items()) {
        // This entry describes the artworks, not a room, and is left to measure_artworks.
        if (name == "artworks") continue;
        const fs::path sidecar =
            folder / "mockups_base" / (fs::path(name).stem().string() + ".json");
        std::cout << "  " << name << ": ";
        if (!fs::exists(sidecar)) {
            std::cout << "no sidecar (not prepared, or moved to frame_not_found)\n";
            continue;
        }
        const Json found = Json::parse(std::ifstream(sidecar.string()));
        std::cout << "frames " << found["contours"].dump();
        // Only four-cornered frames are compared, and only when the first found frame has corners
        // that are not null. The pairing is by index, so both lists must start at the same corner
        // and run the same way.
        if (painted.size() == 4 && found.contains("corners") && found["corners"].size() > 0 &&
            !found["corners"][0].is_null()) {
            double worst = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                // The straight-line distance for each corner, of which the largest is kept: 3
                // pixels across and 4 down count as 5.
                worst = std::max(worst, std::hypot(found["corners"][0][i][0].get<double>() -
                                                       painted[i][0].get<double>(),
                                                   found["corners"][0][i][1].get<double>() -
                                                       painted[i][1].get<double>()));
            }
            std::cout << ", corners off by at most " << worst << " px";
        } else if (found.contains("corners")) {
            // Ovals and frames without a first set of corners land here; the dump is cut to 60
            // characters to keep the line short.
            std::cout << ", corners " << found["corners"].dump().substr(0, 60);
        }
        if (found.contains("outlines")) std::cout << ", kept as an outline";
        std::cout << "\n";
    }

    const cv::Mat photo = cv::imread((folder / "photo.png").string());
    const cv::Mat photo_pink = marker_like(photo);
    std::cout << "marker pink left in mockups (pixels not pink in the photograph, outside the\n"
                 "areas preparation named as too small to be frames):\n";
    std::vector<std::pair<fs::path, cv::Mat>> rooms;
    for (const auto& entry : fs::directory_iterator(folder / "mockups_base")) {
        if (entry.path().extension() == ".jpg") {
            rooms.emplace_back(entry.path(), cv::imread(entry.path().string()));
        }
    }
    long total = 0;
    long named = 0;
    int mockups = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder / "images")) {
        const std::string file = entry.path().filename().string();
        if (!file.starts_with("mockup_output")) continue;
        const cv::Mat mockup = cv::imread(entry.path().string());
        // The masks and the photograph are compared pixel by pixel, so a mockup of another size is
        // skipped and not counted.
        if (mockup.size() != photo.size()) continue;
        // Masks hold 0 or 255, so the inverted one keeps only pixels that are pink in the mockup
        // but were not in the photograph at the same place.
        cv::Mat left = marker_like(mockup) & ~photo_pink;
        const fs::path room = room_of(mockup, rooms);
        const fs::path sidecar = room.parent_path() / (room.stem().string() + ".json");
        if (!room.empty() && fs::exists(sidecar)) {
            const Json found = Json::parse(std::ifstream(sidecar.string()));
            // A sidecar without small_areas gives an empty list. A box of 1250, 700, 110, 110 is
            // widened to 1246, 696, 118, 118 and clipped to the picture.
            for (const Json& area : found.value("small_areas", Json::array())) {
                // The brush's soft edge reaches a few pixels past the named box.
                const cv::Rect box = cv::Rect(area[0].get<int>() - 4, area[1].get<int>() - 4,
                                              area[2].get<int>() + 8, area[3].get<int>() + 8) &
                                     cv::Rect(0, 0, left.cols, left.rows);
                // Counted before it is cleared. left(box) shares its pixels with left, so clearing
                // takes them out of the total below and keeps overlapping boxes from counting a
                // pixel twice.
                named += cv::countNonZero(left(box));
                left(box).setTo(0);
            }
        }
        const int count = cv::countNonZero(left);
        total += count;
        ++mockups;
        if (count > 0) std::cout << "  " << entry.path().string() << ": " << count << "\n";
    }
    std::cout << "  " << mockups << " mockups, " << total << " pink pixels in all (" << named
              << " more in named small areas)\n";
    measure_artworks(folder, expected);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "make") {
        std::vector<int> qualities;
        // Everything after the folder is a quality. With none given the list stays empty and make
        // uses its defaults.
        for (std::size_t i = 3; i < args.size(); ++i) qualities.push_back(std::stoi(args[i]));
        return make(args[1], args[2], qualities);
    }
    if (args.size() == 2 && args[0] == "measure") return measure(args[1]);
    std::cerr << "usage: paint_photo make <photo> <folder> [quality ...]\n"
                 "       paint_photo measure <folder>\n";
    // Asking for help is a success and exits with 0; other unmatched arguments exit with 2, the
    // same code make gives for an unreadable photograph.
    return args.size() == 1 && (args[0] == "--help" || args[0] == "-h") ? 0 : 2;
}
