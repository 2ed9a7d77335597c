#include "core/preparation.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <system_error>

#include "core/file_io.h"
#include "core/image_io.h"
#include "core/output.h"
#include "core/palette.h"
#include "core/sidecar.h"

namespace ostrelle {

namespace {

// Every pixel counts when a base mockup is prepared once.
constexpr int kPaletteQuality = 1;

// The sidecar object the pass refills: the existing one with `key` emptied, or
// a new one. A sidecar that is there but unusable stops this image only.
Json load_sidecar(const std::string& path, const std::string& key) {
    std::error_code error;
    if (!std::filesystem::exists(to_path(path), error)) {
        Json fresh = Json::object();
        fresh["contours"] = Json::array();
        fresh["colors"] = Json::array();
        return fresh;
    }
    std::string text;
    try {
        text = read_text_file(path);
    } catch (const std::exception& read_error) {
        throw std::runtime_error("its sidecar cannot be read (" + std::string(read_error.what()) +
                                 ")");
    }
    Json sidecar;
    try {
        sidecar = parse_json(text);
    } catch (const std::exception&) {
        throw std::runtime_error("its sidecar " + path + " is not valid JSON");
    }
    if (!sidecar.is_object()) {
        throw std::runtime_error("its sidecar " + path + " is not a JSON object");
    }
    if (!sidecar.contains(key)) {
        throw std::runtime_error("its sidecar " + path + " has no \"" + key + "\" key");
    }
    sidecar[key] = Json::array();
    return sidecar;
}

void write_sidecar(const std::string& path, const Json& sidecar) {
    write_file_atomic(path, to_compact_json(sidecar));
}

cv::Scalar rgb_bound(const Json& bound) {
    return cv::Scalar(bound.at(0).get<int>(), bound.at(1).get<int>(), bound.at(2).get<int>());
}

std::string describe_outlines(const std::string& image_path,
                              const std::vector<std::vector<cv::Point>>& outlines) {
    std::string text = "Contours found in " + image_path + ": [";
    for (std::size_t i = 0; i < outlines.size(); ++i) {
        if (i > 0) text += ", ";
        text += '[';
        for (std::size_t j = 0; j < outlines[i].size(); ++j) {
            if (j > 0) text += ", ";
            text += '[' + std::to_string(outlines[i][j].x) + ", " +
                    std::to_string(outlines[i][j].y) + ']';
        }
        text += ']';
    }
    text += ']';
    return text;
}

// The marker areas of a BGR image, largest enclosed area first; equal areas keep
// the order in which they were found.
std::vector<std::vector<cv::Point>> find_marker_outlines(const cv::Mat& bgr, const Json& config) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    cv::Mat mask;
    cv::inRange(rgb, rgb_bound(config.at("lower_bound")), rgb_bound(config.at("upper_bound")),
                mask);
    std::vector<std::vector<cv::Point>> found;
    cv::findContours(mask, found, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);

    std::vector<double> areas(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) areas[i] = cv::contourArea(found[i]);
    std::vector<std::size_t> order(found.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return areas[a] > areas[b]; });

    std::vector<std::vector<cv::Point>> sorted;
    sorted.reserve(found.size());
    for (const std::size_t i : order) sorted.push_back(std::move(found[i]));
    return sorted;
}

void prepare_colors_of(const std::string& image_path, int color_count) {
    const std::string path = sidecar_path(image_path);
    Json sidecar = load_sidecar(path, "colors");
    sidecar["colors"] = palette_to_json(get_palette(image_path, color_count, kPaletteQuality));
    write_sidecar(path, sidecar);
}

void prepare_contours_of(const std::string& image_path, const Json& config, double threshold) {
    const std::string path = sidecar_path(image_path);
    Json sidecar = load_sidecar(path, "contours");

    // The original bytes are kept so that the photograph can be put back should
    // its sidecar not be written: whitened paint without a frame list is lost work.
    const std::vector<unsigned char> original = read_binary_file(image_path);
    cv::Mat image = decode_image(original);
    if (image.empty()) throw std::runtime_error("the image cannot be decoded");

    // Found once, before any white is painted, so one frame never hides another.
    const std::vector<std::vector<cv::Point>> outlines = find_marker_outlines(image, config);
    print_line(describe_outlines(image_path, outlines));

    const double pixel_count = static_cast<double>(image.rows) * static_cast<double>(image.cols);
    std::vector<Frame> frames;
    for (const std::vector<cv::Point>& outline : outlines) {
        const cv::Rect rect = cv::boundingRect(outline);
        const double share = static_cast<double>(rect.width) * rect.height / pixel_count;
        if (share <= threshold) continue;
        frames.push_back({rect.x, rect.y, rect.width, rect.height});
        // Both corners are painted: the white reaches one column and one row
        // past the frame, cut at the image border.
        cv::rectangle(image, cv::Point(rect.x, rect.y),
                      cv::Point(rect.x + rect.width, rect.y + rect.height),
                      cv::Scalar(255, 255, 255), -1);
    }
    sidecar["contours"] = frames_to_json(frames);

    write_image(image_path, image);
    try {
        write_sidecar(path, sidecar);
    } catch (const std::exception& write_error) {
        std::string reason = write_error.what();
        try {
            write_file_atomic(
                image_path,
                std::string_view(reinterpret_cast<const char*>(original.data()), original.size()));
        } catch (const std::exception& restore_error) {
            reason += "; the painted image could not be put back either (" +
                      std::string(restore_error.what()) + ")";
        }
        throw std::runtime_error(reason);
    }
}

template <typename PrepareOne>
void run_pass(const std::vector<std::string>& mockups_paths, const PreparationProgress& progress,
              PrepareOne prepare_one) {
    for (std::size_t i = 0; i < mockups_paths.size(); ++i) {
        try {
            prepare_one(mockups_paths[i]);
        } catch (const std::exception& error) {
            print_line("Could not prepare " + mockups_paths[i] + ": " + one_line(error.what()));
        }
        if (progress) progress(i + 1, mockups_paths.size());
    }
}

}  // namespace

void prepare_json_colors(const std::vector<std::string>& mockups_paths, const Json& config,
                         const PreparationProgress& progress) {
    const int color_count = config.at("color_count").get<int>();
    run_pass(mockups_paths, progress,
             [&](const std::string& image_path) { prepare_colors_of(image_path, color_count); });
}

void prepare_json_contours(const std::vector<std::string>& mockups_paths, const Json& config,
                           const PreparationProgress& progress) {
    const double threshold = config.at("shape_detection_threshold").get<double>();
    run_pass(mockups_paths, progress, [&](const std::string& image_path) {
        prepare_contours_of(image_path, config, threshold);
    });
}

}  // namespace ostrelle
