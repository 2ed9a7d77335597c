/*
 * Turns JSON values into text in two layouts, one on a single line and one indented by four spaces
 * a level. Both walk the value recursively, append to one shared string and hand keys and leaves
 * to the same scalar writer, so numbers and escapes look alike in either. Floating-point numbers
 * go through their own formatter, which picks plain or exponent notation by size.
 */
#include "core/json_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ostrelle {

// Malformed text throws the library's parse error, so a caller needs to be ready for it.
Json parse_json(std::string_view text) { return Json::parse(text.begin(), text.end()); }

// Takes the shortest digits that read back as the same double and places the decimal point itself.
// A finite result always has a point or an exponent, so a whole number such as 3.0 stays a real
// when read again.
std::string format_real(double value) {
    if (std::isnan(value) || std::isinf(value)) return "null";  // JSON has no spelling for them
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits, as d.ddddde±XX.
    std::array<char, 64> buffer{};
    // The longest shortest-form double takes 24 characters, so the 64-byte buffer cannot overflow
    // and the error code needs no check.
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::scientific);
    (void)error;
    const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));

    std::string out;
    std::size_t pos = 0;
    if (scientific[pos] == '-') {
        out.push_back('-');
        ++pos;
    }
    const std::size_t e_pos = scientific.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e_pos; ++i) {
        if (scientific[i] != '.') digits.push_back(scientific[i]);
    }
    const int exponent = std::atoi(std::string(scientific.substr(e_pos + 1)).c_str());
    // Position of the decimal point counted from the first digit.
    const int point = exponent + 1;
    const int digit_count = static_cast<int>(digits.size());

    // Plain notation covers magnitudes from 0.0001 up to, but not including, 1e16. 0.0001 has
    // digits "1" and point -3, giving "0." + "000" + "1"; 1234.5 has digits "12345" and point 4,
    // giving "1234.5"; 1200 has digits "12" and point 4, giving "1200.0".
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= digit_count) {
            out += digits;
            out.append(static_cast<std::size_t>(point - digit_count), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out.push_back('.');
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }

    out.push_back(digits[0]);
    if (digit_count > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    // The exponent carries a sign and at least two digits: 0.00001 becomes 1e-05 and 1.5e16
    // becomes 1.5e+16.
    const int shown = point - 1;
    out.push_back('e');
    out.push_back(shown < 0 ? '-' : '+');
    const std::string magnitude = std::to_string(std::abs(shown));
    if (magnitude.size() < 2) out.push_back('0');
    out += magnitude;
    return out;
}

namespace {

void write_scalar(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::number_float:
            out += format_real(value.get<double>());
            break;
        case Json::value_t::string:
            // The library's escaping with \u escapes for everything outside ASCII;
            // bytes that are not valid UTF-8 become U+FFFD instead of throwing.
            out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
            break;
        default:
            out += value.dump();
            break;
    }
}

void write_compact(const Json& value, std::string& out) {
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            // Wrapping the key as a string value gives it the same quoting and escaping as any
            // other string.
            write_scalar(Json(key), out);
            out += ": ";
            write_compact(item, out);
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            write_compact(item, out);
        }
        out.push_back(']');
    } else {
        write_scalar(value, out);
    }
}

// The caller has already written whatever precedes the value on its line, so only children and the
// closing bracket are indented here. At level 1 the children get 8 spaces and the bracket 4.
void write_indented(const Json& value, std::string_view newline, int level, std::string& out) {
    const bool is_object = value.is_object();
    if (!is_object && !value.is_array()) {
        write_scalar(value, out);
        return;
    }
    // Without this an empty container would be split over two lines.
    if (value.empty()) {
        out += is_object ? "{}" : "[]";
        return;
    }
    const std::string inner(static_cast<std::size_t>(level + 1) * 4, ' ');
    out.push_back(is_object ? '{' : '[');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        out += newline;
        out += inner;
        if (is_object) {
            write_scalar(Json(it.key()), out);
            out += ": ";
        }
        write_indented(*it, newline, level + 1, out);
    }
    out += newline;
    out.append(static_cast<std::size_t>(level) * 4, ' ');
    out.push_back(is_object ? '}' : ']');
}

}  // namespace

std::string to_compact_json(const Json& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

std::string to_indented_json(const Json& value, std::string_view newline) {
    std::string out;
    write_indented(value, newline, 0, out);
    return out;
}

}  // namespace ostrelle
