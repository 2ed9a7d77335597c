#include "demo_library.h"

#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace ostrelle {

namespace {

namespace fs = std::filesystem;

const cv::Scalar kMarker(201, 174, 254);  // #feaec9 in blue, green, red

cv::Scalar bgr(int r, int g, int b) { return cv::Scalar(b, g, r); }

struct FrameSpec {
    cv::Rect inner;
};

// A wall with a soft vertical light fall-off, a floor, a piece of furniture
// and the given frames: a dark moulding around an interior painted in the marker colour.
cv::Mat draw_room(cv::Size size, cv::Scalar wall, cv::Scalar floor, cv::Scalar furniture,
                  const std::vector<FrameSpec>& frames) {
    cv::Mat room(size, CV_8UC3);
    const int floor_top = size.height * 3 / 4;
    for (int y = 0; y < size.height; ++y) {
        const double shade = y < floor_top ? 0.85 + 0.15 * y / floor_top : 0.9;
        const cv::Scalar base = y < floor_top ? wall : floor;
        room.row(y).setTo(base * shade);
    }
    cv::rectangle(
        room,
        cv::Rect(size.width / 8, floor_top - size.height / 8, size.width / 2, size.height / 6),
        furniture, cv::FILLED);
    for (const FrameSpec& frame : frames) {
        const int border = std::max(8, frame.inner.width / 14);
        cv::Rect outer(frame.inner.x - border, frame.inner.y - border,
                       frame.inner.width + 2 * border, frame.inner.height + 2 * border);
        cv::rectangle(room, outer + cv::Point(6, 8), wall * 0.6, cv::FILLED);  // shadow
        cv::rectangle(room, outer, bgr(45, 38, 32), cv::FILLED);
        cv::rectangle(room, frame.inner, kMarker, cv::FILLED);
    }
    return room;
}

// A room photographed at an angle: the wall recedes to the right, so its
// striped paper, its skirting and the frame on it narrow with distance, and
// the painted frame interior is a quadrilateral, not a rectangle.
cv::Mat draw_angled_room(cv::Size size) {
    const cv::Size wall_size(1600, 700);  // the wall as seen straight on
    cv::Mat wall(wall_size, CV_8UC3);
    for (int x = 0; x < wall_size.width; ++x) {
        const bool stripe = (x / 80) % 2 == 0;
        wall.col(x).setTo(stripe ? bgr(214, 196, 170) : bgr(204, 184, 158));
    }
    cv::rectangle(wall, cv::Rect(0, wall_size.height - 40, wall_size.width, 40), bgr(240, 236, 228),
                  cv::FILLED);  // skirting board

    // Straight on, the wall's corners; in the photograph its far edge is shorter.
    const std::vector<cv::Point2f> straight = {
        {0.0f, 0.0f},
        {static_cast<float>(wall_size.width), 0.0f},
        {static_cast<float>(wall_size.width), static_cast<float>(wall_size.height)},
        {0.0f, static_cast<float>(wall_size.height)}};
    const float w = static_cast<float>(size.width);
    const std::vector<cv::Point2f> seen = {
        {-60.0f, -150.0f}, {w, 130.0f}, {w, 500.0f}, {-60.0f, 720.0f}};
    const cv::Mat view = cv::getPerspectiveTransform(straight, seen);

    cv::Mat room(size, CV_8UC3, bgr(150, 112, 80));               // the floor
    room.rowRange(0, size.height / 6).setTo(bgr(236, 232, 226));  // the ceiling
    cv::Mat warped;
    cv::warpPerspective(wall, warped, view, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::Mat on_wall;
    cv::warpPerspective(cv::Mat(wall_size, CV_8U, cv::Scalar(255)), on_wall, view, size,
                        cv::INTER_NEAREST, cv::BORDER_CONSTANT);
    warped.copyTo(room, on_wall);

    // A rectangle on the wall, as the photograph shows it.
    const auto seen_rect = [&](const cv::Rect& r) {
        std::vector<cv::Point2f> corners = {
            cv::Point2f(static_cast<float>(r.x), static_cast<float>(r.y)),
            cv::Point2f(static_cast<float>(r.x + r.width), static_cast<float>(r.y)),
            cv::Point2f(static_cast<float>(r.x + r.width), static_cast<float>(r.y + r.height)),
            cv::Point2f(static_cast<float>(r.x), static_cast<float>(r.y + r.height))};
        cv::perspectiveTransform(corners, corners, view);
        std::vector<cv::Point> points;
        for (const cv::Point2f& p : corners) points.emplace_back(cvRound(p.x), cvRound(p.y));
        return points;
    };
    const cv::Rect inner(560, 170, 330, 420);
    const int border = 26;
    const cv::Rect outer(inner.x - border, inner.y - border, inner.width + 2 * border,
                         inner.height + 2 * border);
    cv::fillConvexPoly(room, seen_rect(outer + cv::Point(8, 10)), bgr(150, 136, 116), cv::LINE_AA);
    cv::fillConvexPoly(room, seen_rect(outer), bgr(45, 38, 32), cv::LINE_AA);
    // Exact marker colour right to the edge: no anti-aliasing.
    cv::fillConvexPoly(room, seen_rect(inner), kMarker, cv::LINE_8);
    // A plant in the near corner of the floor.
    cv::rectangle(room, cv::Rect(120, 640, 90, 110), bgr(170, 90, 60), cv::FILLED);
    cv::circle(room, cv::Point(165, 600), 70, bgr(60, 110, 60), cv::FILLED, cv::LINE_AA);
    return room;
}

// A room with an oval frame: gilded moulding around an oval painted interior.
cv::Mat draw_oval_room(cv::Size size) {
    cv::Mat room = draw_room(size, bgr(92, 120, 118), bgr(120, 96, 76), bgr(210, 200, 180), {});
    const cv::Point centre(size.width / 2 + 260, size.height / 2 - 90);
    const cv::Size axes(130, 170);
    cv::ellipse(room, centre + cv::Point(6, 8), axes + cv::Size(24, 24), 0, 0, 360, bgr(60, 80, 78),
                cv::FILLED, cv::LINE_AA);  // shadow
    cv::ellipse(room, centre, axes + cv::Size(24, 24), 0, 0, 360, bgr(176, 140, 70), cv::FILLED,
                cv::LINE_AA);
    cv::ellipse(room, centre, axes + cv::Size(10, 10), 0, 0, 360, bgr(120, 90, 40), 3, cv::LINE_AA);
    cv::ellipse(room, centre, axes, 0, 0, 360, kMarker, cv::FILLED, cv::LINE_8);
    return room;
}

// Concentric colour fields and a few discs, in a palette of two main colours.
cv::Mat draw_artwork(cv::Size size, cv::Scalar a, cv::Scalar b, cv::Scalar accent, int seed) {
    cv::Mat art(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        const double t = static_cast<double>(y) / size.height;
        art.row(y).setTo(a * (1.0 - t) + b * t);
    }
    for (int i = 0; i < 5; ++i) {
        const double angle = seed * 1.7 + i * 1.25;
        const cv::Point centre(static_cast<int>(size.width * (0.5 + 0.3 * std::cos(angle))),
                               static_cast<int>(size.height * (0.5 + 0.3 * std::sin(angle))));
        const int radius = std::min(size.width, size.height) / (5 + i);
        cv::circle(art, centre, radius, i % 2 ? accent : b * 0.7, cv::FILLED, cv::LINE_AA);
    }
    return art;
}

// Adds the file to `failed` when it cannot be written.
void save(const fs::path& path, const cv::Mat& image, std::vector<std::string>& failed) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error || !cv::imwrite(path.string(), image)) failed.push_back(path.string());
}

}  // namespace

std::vector<std::string> draw_demo_library(const std::string& bases_folder,
                                           const std::string& images_folder) {
    const fs::path bases(bases_folder);
    const fs::path images(images_folder);
    std::vector<std::string> failed;

    save(bases / "living_room.png",
         draw_room({1200, 800}, bgr(226, 214, 196), bgr(150, 112, 80), bgr(90, 110, 130),
                   {{{480, 130, 240, 320}}}),
         failed);
    save(bases / "blue_hallway.png",
         draw_room({1200, 800}, bgr(170, 190, 210), bgr(120, 100, 90), bgr(60, 70, 90),
                   {{{250, 160, 300, 225}}, {{700, 170, 180, 240}}}),
         failed);
    save(bases / "studio" / "green_studio.png",
         draw_room({1200, 800}, bgr(188, 204, 176), bgr(140, 120, 96), bgr(200, 190, 170),
                   {{{520, 120, 200, 260}}, {{240, 160, 160, 210}}, {{840, 160, 160, 210}}}),
         failed);
    save(bases / "angled_room.png", draw_angled_room({1200, 800}), failed);
    save(bases / "oval_room.png", draw_oval_room({1200, 800}), failed);
    // Painted, but the user forgot the frames: the program sets it aside.
    save(bases / "empty_wall.png",
         draw_room({1000, 700}, bgr(230, 220, 210), bgr(150, 120, 90), bgr(80, 80, 80), {}),
         failed);

    const fs::path abstract = images / "abstract";
    save(abstract / "sunset_fields.jpg",
         draw_artwork({600, 800}, bgr(240, 140, 60), bgr(120, 40, 90), bgr(250, 220, 120), 1),
         failed);
    save(abstract / "deep_water.jpg",
         draw_artwork({800, 600}, bgr(30, 80, 140), bgr(20, 160, 170), bgr(230, 240, 250), 2),
         failed);
    save(abstract / "meadow.png",
         draw_artwork({600, 800}, bgr(110, 170, 80), bgr(230, 220, 120), bgr(60, 90, 40), 3),
         failed);
    // Far too wide for any frame of the demo.
    save(abstract / "panorama.jpg",
         draw_artwork({1500, 400}, bgr(200, 200, 220), bgr(60, 60, 100), bgr(240, 120, 40), 4),
         failed);

    const fs::path botanical = images / "botanical";
    save(botanical / "fern.jpg",
         draw_artwork({480, 640}, bgr(40, 100, 60), bgr(180, 210, 150), bgr(250, 250, 230), 5),
         failed);
    save(botanical / "poppies.jpg",
         draw_artwork({640, 480}, bgr(220, 50, 40), bgr(250, 230, 200), bgr(40, 40, 40), 6),
         failed);

    return failed;
}

}  // namespace ostrelle
