// Turns a real photograph into base mockups the way a user makes them, to
// see how preparation and runs do on photographs rather than drawn rooms:
// frames painted in the marker colour with a brush's soft edge (an upright
// rectangle, a frame seen at an angle, an oval, a frame at the picture's top
// edge, one painted a step off the marker colour, and a painted area too
// small to be a frame), saved as JPEG at the qualities asked for, and a few
// artworks beside them. Afterwards it measures what a user would look at:
// the corners preparation found against the painted ones, and the marker
// pink left in the mockups.
//
//   paint_photo make <photo> <folder> [quality ...]   (default 70 85 92 98)
//   paint_photo measure <folder>
//
// Then: ostrelle prepare --yes --base <folder>/mockups_base
//       ostrelle run --base <folder>/mockups_base --images <folder>/images --limit 20 --ar 2
//       paint_photo measure <folder>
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

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kWidth = 1600;

cv::Scalar bgr(int r, int g, int b) { return cv::Scalar(b, g, r); }

// A frame as painted: its inside as a polygon (an oval as many points), in
// the order top left, top right, bottom right, bottom left for four corners.
struct Painted {
    std::string room;
    std::vector<cv::Point2d> inside;
    cv::Scalar paint = bgr(254, 174, 201);
};

std::vector<cv::Point2d> rectangle_at(double x, double y, double w, double h) {
    return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
}

std::vector<cv::Point2d> oval_at(cv::Point2d centre, double rx, double ry) {
    std::vector<cv::Point2d> points;
    for (int i = 0; i < 720; ++i) {
        const double t = 2 * M_PI * i / 720;
        points.push_back({centre.x + rx * std::cos(t), centre.y + ry * std::sin(t)});
    }
    return points;
}

// A moulding around the inside, then the paint with a soft, anti-aliased edge
// as a paint program's brush leaves it.
void paint(cv::Mat& photo, const Painted& frame) {
    constexpr int kShift = 4;  // sub-pixel precision of the polygon
    std::vector<cv::Point> fixed;
    for (const cv::Point2d& p : frame.inside) {
        fixed.emplace_back(cvRound(p.x * (1 << kShift)), cvRound(p.y * (1 << kShift)));
    }
    const std::vector<std::vector<cv::Point>> polygons{fixed};
    cv::polylines(photo, polygons, true, bgr(50, 40, 32), 28, cv::LINE_AA, kShift);
    cv::fillPoly(photo, polygons, frame.paint, cv::LINE_AA, kShift);
}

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

Json points_json(const std::vector<cv::Point2d>& points) {
    Json list = Json::array();
    for (const cv::Point2d& p : points) list.push_back(Json::array({p.x, p.y}));
    return list;
}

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
    cv::imwrite((folder / "photo.png").string(), photo);

    Json expected = Json::object();
    for (const Painted& frame : frames_for(photo.size())) {
        cv::Mat room = photo.clone();
        paint(room, frame);
        if (frame.room == "upright") {
            // A painted corner too small to be a frame.
            paint(room, {"small", rectangle_at(1250, 700, 110, 110)});
        }
        for (const int quality : qualities) {
            const std::string name = frame.room + "_q" + std::to_string(quality) + ".jpg";
            cv::imwrite((folder / "mockups_base" / name).string(), room,
                        {cv::IMWRITE_JPEG_QUALITY, quality});
            expected[name] = points_json(frame.inside);
        }
    }
    std::ofstream((folder / "expected.json").string()) << expected.dump(2);

    // Artworks of three shapes with no pink in them.
    const std::array<std::pair<cv::Size, cv::Scalar>, 3> artworks = {{
        {{800, 600}, bgr(40, 90, 160)},
        {{600, 800}, bgr(200, 150, 40)},
        {{700, 700}, bgr(60, 140, 80)},
    }};
    int n = 0;
    for (const auto& [size, colour] : artworks) {
        cv::Mat art(size, CV_8UC3, colour);
        cv::circle(art, {size.width / 2, size.height / 2}, size.width / 4, bgr(240, 240, 230),
                   cv::FILLED, cv::LINE_AA);
        cv::imwrite((folder / "images" / "set" / ("art" + std::to_string(n++) + ".jpg")).string(),
                    art);
    }
    std::cout << "painted " << expected.size() << " rooms into " << folder / "mockups_base"
              << "\n";
    return 0;
}

// Oklab of an 8-bit sRGB colour, for telling paint from the room.
std::array<double, 3> oklab(double r, double g, double b) {
    const auto linear = [](double c) {
        c /= 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const double lr = linear(r), lg = linear(g), lb = linear(b);
    const double l = std::cbrt(0.4122214708 * lr + 0.5363325363 * lg + 0.0514459929 * lb);
    const double m = std::cbrt(0.2119034982 * lr + 0.6806995451 * lg + 0.1073969566 * lb);
    const double s = std::cbrt(0.0883024619 * lr + 0.2817188376 * lg + 0.6299787005 * lb);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

// Pixels as pink as the marker, give or take what a JPEG does to it.
cv::Mat marker_like(const cv::Mat& image) {
    static const std::array<double, 3> marker = oklab(254, 174, 201);
    cv::Mat mask(image.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
            const std::array<double, 3> lab = oklab(p[2], p[1], p[0]);
            const double d = std::hypot(lab[0] - marker[0], lab[1] - marker[1], lab[2] - marker[2]);
            if (d < 0.06) mask.at<unsigned char>(y, x) = 255;
        }
    }
    return mask;
}

int measure(const fs::path& folder) {
    const Json expected = Json::parse(std::ifstream((folder / "expected.json").string()));
    std::cout << "corners found against the painted ones:\n";
    for (const auto& [name, painted] : expected.items()) {
        const fs::path sidecar =
            folder / "mockups_base" / (fs::path(name).stem().string() + ".json");
        std::cout << "  " << name << ": ";
        if (!fs::exists(sidecar)) {
            std::cout << "no sidecar (not prepared, or moved to frame_not_found)\n";
            continue;
        }
        const Json found = Json::parse(std::ifstream(sidecar.string()));
        std::cout << "frames " << found["contours"].dump();
        if (painted.size() == 4 && found.contains("corners") && found["corners"].size() > 0 &&
            !found["corners"][0].is_null()) {
            double worst = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                worst = std::max(worst, std::hypot(found["corners"][0][i][0].get<double>() -
                                                       painted[i][0].get<double>(),
                                                   found["corners"][0][i][1].get<double>() -
                                                       painted[i][1].get<double>()));
            }
            std::cout << ", corners off by at most " << worst << " px";
        } else if (found.contains("corners")) {
            std::cout << ", corners " << found["corners"].dump().substr(0, 60);
        }
        if (found.contains("outlines")) std::cout << ", kept as an outline";
        std::cout << "\n";
    }

    const cv::Mat photo = cv::imread((folder / "photo.png").string());
    const cv::Mat photo_pink = marker_like(photo);
    std::cout << "marker pink left in mockups (pixels not pink in the photograph):\n";
    long total = 0;
    int mockups = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder / "images")) {
        const std::string file = entry.path().filename().string();
        if (!file.starts_with("mockup_output")) continue;
        const cv::Mat mockup = cv::imread(entry.path().string());
        if (mockup.size() != photo.size()) continue;
        cv::Mat left = marker_like(mockup) & ~photo_pink;
        const int count = cv::countNonZero(left);
        total += count;
        ++mockups;
        if (count > 0) std::cout << "  " << entry.path().string() << ": " << count << "\n";
    }
    std::cout << "  " << mockups << " mockups, " << total << " pink pixels in all\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "make") {
        std::vector<int> qualities;
        for (std::size_t i = 3; i < args.size(); ++i) qualities.push_back(std::stoi(args[i]));
        return make(args[1], args[2], qualities);
    }
    if (args.size() == 2 && args[0] == "measure") return measure(args[1]);
    std::cerr << "usage: paint_photo make <photo> <folder> [quality ...]\n"
                 "       paint_photo measure <folder>\n";
    return args.size() == 1 && (args[0] == "--help" || args[0] == "-h") ? 0 : 2;
}
