/*
 * Reads and writes JSON so that strings holding bytes that are not UTF-8 survive the trip, and
 * gives reals one fixed spelling. parse_json swaps each literal with an escaped byte for a
 * numbered marker, lets the library parse the text, and has restore_strings put the decoded
 * originals back into values and keys. to_compact_json and to_indented_json walk the tree
 * themselves, sending strings through write_string and reals through format_real. What
 * write_string escapes, decode_literal turns back, so the two must change together.
 */
#include "core/io/json_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace ostrelle {

namespace {

// File names need not be valid UTF-8 (on Linux they are any bytes but '/' and
// NUL). Such a byte is written as the escape of a lone low surrogate,
// \udc80 to \udcff, the way other tools keep undecodable bytes, and read
// back as the byte itself; valid text is written as it always was.

constexpr std::string_view kHex = "0123456789abcdef";

// The length of the valid UTF-8 sequence at text[pos], or 0.
std::size_t utf8_length(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // The smallest code that needs this length; a lower one is an overlong spelling and is refused
    // below.
    unsigned int min = 0;
    unsigned int code = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (pos + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(pos + i) & 0x3F);
    }
    // E2 82 AC gives 0x20AC and passes, while C0 80 gives 0, below the minimum of 0x80, and fails.
    // Surrogates are refused too, so they count as stray bytes.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Fully valid text, the empty string included, goes to the library whole. Otherwise runs of valid
// text alternate with single escaped bytes, because the library's dump throws on invalid UTF-8.
void write_string(const std::string& text, std::string& out) {
    std::size_t pos = 0;
    std::size_t valid = 0;
    while (valid < text.size()) {
        const std::size_t length = utf8_length(text, valid);
        if (length == 0) break;
        valid += length;
    }
    if (valid == text.size()) {
        // The library's escaping, with \u escapes for everything outside ASCII.
        out += Json(text).dump(-1, ' ', true);
        return;
    }
    out.push_back('"');
    while (pos < text.size()) {
        std::size_t run = pos;
        while (run < text.size()) {
            const std::size_t length = utf8_length(text, run);
            if (length == 0) break;
            run += length;
        }
        if (run > pos) {
            const std::string escaped = Json(text.substr(pos, run - pos)).dump(-1, ' ', true);
            // The dump of a run comes with its own quotes; they are cut off, as the run is only
            // part of the literal.
            out.append(escaped, 1, escaped.size() - 2);
            pos = run;
        }
        if (pos < text.size()) {
            const auto byte = static_cast<unsigned char>(text[pos++]);
            out += "\\udc";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    out.push_back('"');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the \uXXXX escape at text[pos] (which points at the
// backslash), or -1.
int escape_unit(std::string_view text, std::size_t pos) {
    // The length check lets callers probe at or past the end of the text and simply get -1.
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        const int digit = hex_value(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Does not refuse surrogates itself; decode_literal sorts them out before calling. Code 0xE9 gives
// C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void append_utf8(unsigned int code, std::string& out) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The text of the string literal whose opening quote is at text[start]; sets
// `end` past its closing quote. Escapes of lone low surrogates from \udc80
// to \udcff become the bytes 0x80 to 0xff. Throws on a malformed literal.
std::string decode_literal(std::string_view text, std::size_t start, std::size_t& end) {
    std::string out;
    std::size_t pos = start + 1;
    while (pos < text.size() && text[pos] != '"') {
        const char c = text[pos];
        if (static_cast<unsigned char>(c) < 0x20) {
            throw std::runtime_error("control character in a JSON string");
        }
        if (c != '\\') {
            out.push_back(c);
            ++pos;
            continue;
        }
        if (pos + 1 >= text.size()) break;
        const char kind = text[pos + 1];
        const std::string_view simple = "\"\\/bfnrt";
        const std::string_view meaning = "\"\\/\b\f\n\r\t";
        if (const std::size_t at = simple.find(kind); at != std::string_view::npos) {
            out.push_back(meaning[at]);
            pos += 2;
            continue;
        }
        const int unit = escape_unit(text, pos);
        if (unit < 0) throw std::runtime_error("malformed escape in a JSON string");
        pos += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int low = escape_unit(text, pos);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(0x10000 + ((static_cast<unsigned>(unit) - 0xD800) << 10) +
                                (static_cast<unsigned>(low) - 0xDC00),
                            out);
                pos += 6;
                continue;
            }
            throw std::runtime_error("lone surrogate in a JSON string");
        }
        // Reached only without a high surrogate before it, so it stands for a byte: 0xDCE9 -
        // 0xDC00 is 0xE9. The byte goes in raw, not as UTF-8.
        if (unit >= 0xDC80 && unit <= 0xDCFF) {
            out.push_back(static_cast<char>(unit - 0xDC00));
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            throw std::runtime_error("lone surrogate in a JSON string");
        } else {
            append_utf8(static_cast<unsigned>(unit), out);
        }
    }
    if (pos >= text.size()) throw std::runtime_error("unterminated JSON string");
    end = pos + 1;
    return out;
}

// Whether the literal holds an escaped byte (a lone \udc80..\udcff).
bool holds_escaped_byte(std::string_view text, std::size_t start, std::size_t& end) {
    // Only looks and never throws; malformed escapes are stepped over and left to the real
    // parsing. If the literal is not closed, `end` lies past the end of the text, which ends the
    // loop in parse_json.
    bool found = false;
    std::size_t pos = start + 1;
    while (pos < text.size() && text[pos] != '"') {
        if (text[pos] != '\\') {
            ++pos;
            continue;
        }
        const int unit = escape_unit(text, pos);
        if (unit >= 0xD800 && unit <= 0xDBFF && escape_unit(text, pos + 6) >= 0xDC00) {
            pos += 12;
        } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
            found = true;
            pos += 6;
        } else {
            // Stepping over two characters keeps an escaped quote from being taken for the closing
            // one.
            pos += unit >= 0 ? 6 : 2;
        }
    }
    end = pos + 1;
    return found;
}

// Strings that hold escaped bytes are swapped for a marker, a run of NULs
// longer than any run of \u0000 escapes in the text followed by the string's
// number, before the library parses the text; then they are put back. No
// string of the text itself can start with that many NULs.
struct Swapped {
    std::size_t nuls = 1;
    std::vector<std::string> originals;
};

std::size_t longest_nul_run(std::string_view text) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        if (text.compare(pos, 6, "\\u0000") == 0) {
            longest = std::max(longest, ++run);
            pos += 6;
        } else {
            run = 0;
            // A backslash takes the next character with it, so an escaped backslash followed by
            // the letters u0000 is not counted as a NUL.
            pos += text[pos] == '\\' ? 2 : 1;
        }
    }
    return longest;
}

void restore_strings(Json& value, const Swapped& swapped) {
    const auto original = [&](const std::string& text) -> const std::string* {
        // A marker is exactly `nuls` NULs and then digits up to the end; other strings are left as
        // they are.
        if (text.size() <= swapped.nuls || text.find_first_not_of('\0') != swapped.nuls ||
            text.find_first_not_of("0123456789", swapped.nuls) != std::string::npos) {
            return nullptr;
        }
        const std::size_t index = std::strtoul(text.c_str() + swapped.nuls, nullptr, 10);
        return index < swapped.originals.size() ? &swapped.originals[index] : nullptr;
    };
    if (value.is_string()) {
        if (const std::string* text = original(value.get_ref<const std::string&>())) value = *text;
    } else if (value.is_array()) {
        for (Json& item : value) restore_strings(item, swapped);
    } else if (value.is_object()) {
        // A key cannot be renamed in place, so the object is built anew, each item restored before
        // it is moved across. Should two keys come out the same, the one visited later stays.
        Json rebuilt = Json::object();
        for (auto& [key, item] : value.items()) {
            restore_strings(item, swapped);
            const std::string* text = original(key);
            rebuilt[text ? *text : key] = std::move(item);
        }
        value = std::move(rebuilt);
    }
}

}  // namespace

Json parse_json(std::string_view text) {
    // Almost every file holds no escaped byte: the library parses it as it is.
    std::string swapped;
    Swapped strings;
    std::string marker;
    std::size_t copied = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        // Quotes occur in JSON only around strings, and each literal is skipped whole, so a quote
        // met here opens one.
        if (text[pos] != '"') continue;
        std::size_t end = pos;
        if (!holds_escaped_byte(text, pos, end)) {
            pos = end - 1;
            continue;
        }
        if (marker.empty()) {
            // Done once, at the first string to swap, and over the whole text: if its longest run
            // is 2 NULs, markers get 3. They are spelled as escapes because raw control characters
            // are not allowed in a literal.
            strings.nuls = longest_nul_run(text) + 1;
            for (std::size_t i = 0; i < strings.nuls; ++i) marker += "\\u0000";
        }
        try {
            strings.originals.push_back(decode_literal(text, pos, end));
        } catch (const std::runtime_error&) {
            // A malformed literal: the library refuses the text and says where.
            return Json::parse(text.begin(), text.end());
        }
        swapped.append(text.substr(copied, pos - copied));
        swapped += "\"" + marker + std::to_string(strings.originals.size() - 1) + "\"";
        copied = end;
        pos = end - 1;
    }
    if (strings.originals.empty()) return Json::parse(text.begin(), text.end());
    swapped.append(text.substr(copied));
    Json value = Json::parse(swapped);
    restore_strings(value, strings);
    return value;
}

std::string format_real(double value) {
    if (std::isnan(value) || std::isinf(value)) return "null";  // JSON has no spelling for them
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits, as d.ddddde±XX.
    std::array<char, 64> buffer{};
    // The shortest form of a double is far below 64 characters, so the call cannot run out of
    // room.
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

    // Plain notation covers exponents from -4 to 15: 0.0001 and 1000000000000000.0 are written
    // out, while 0.00001 becomes 1e-05 and ten times the larger one becomes 1e+16.
    if (point > -4 && point <= 16) {
        // 0.05 has the digits 5 and point -1, so one zero goes between "0." and the 5.
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= digit_count) {
            // 1500 has the digits 15 and point 4, so two zeros are added. The ".0" makes it read
            // back as a real, not an integer.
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

    // Digits 25 with point -6 give 2.5e-07: the exponent always has a sign and at least two
    // digits.
    out.push_back(digits[0]);
    if (digit_count > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    const int shown = point - 1;
    out.push_back('e');
    out.push_back(shown < 0 ? '-' : '+');
    const std::string magnitude = std::to_string(std::abs(shown));
    if (magnitude.size() < 2) out.push_back('0');
    out += magnitude;
    return out;
}

namespace {

// Reals and strings need the spelling used here; integers, booleans and null are taken from the
// library as they are.
void write_scalar(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::number_float:
            out += format_real(value.get<double>());
            break;
        case Json::value_t::string:
            write_string(value.get_ref<const std::string&>(), out);
            break;
        default:
            out += value.dump();
            break;
    }
}

// Containers are walked here rather than dumped by the library, so that nested strings, keys and
// reals reach write_string and format_real.
void write_compact(const Json& value, std::string& out) {
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            write_string(key, out);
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

// `level` is the depth of the container itself: its items stand four spaces deeper, and its
// closing bracket returns to its own depth. The opening bracket is not indented, as it follows a
// key or the caller's indent.
void write_indented(const Json& value, std::string_view newline, int level, std::string& out) {
    const bool is_object = value.is_object();
    if (!is_object && !value.is_array()) {
        write_scalar(value, out);
        return;
    }
    if (value.empty()) {
        out += is_object ? "{}" : "[]";
        return;
    }
    const std::string inner(static_cast<std::size_t>(level + 1) * 4, ' ');
    out.push_back(is_object ? '{' : '[');
    bool first = true;
    // An iterator loop serves both kinds, but key() may be asked for only on an object.
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        out += newline;
        out += inner;
        if (is_object) {
            write_string(it.key(), out);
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

// The result ends at the last bracket or scalar, with no line break after it.
std::string to_indented_json(const Json& value, std::string_view newline) {
    std::string out;
    write_indented(value, newline, 0, out);
    return out;
}

}  // namespace ostrelle
