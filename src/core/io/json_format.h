#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The two JSON layouts the program writes. Both are pure ASCII (non-ASCII
// characters become \u escapes of their UTF-16 code units), keep the key
// order of the object, write integers as integers and other numbers in the
// shortest form that reads back to the same double, with a decimal point or
// an exponent (1.5, 2.0, 1e+16).
namespace ostrelle {

using Json = nlohmann::ordered_json;

#ifdef _WIN32
inline constexpr std::string_view kNativeNewline = "\r\n";
#else
inline constexpr std::string_view kNativeNewline = "\n";
#endif

// Parses text as JSON keeping key order; throws nlohmann::json::exception.
Json parse_json(std::string_view text);

// One line, ", " between items and ": " between key and value.
std::string to_compact_json(const Json& value);

// Every item on its own line, four spaces per level, [] and {} for empty
// containers, no line break after the closing brace.
std::string to_indented_json(const Json& value, std::string_view newline = kNativeNewline);

// The shortest decimal form that reads back to the same double, with a point
// or an exponent: 1.5, 0.02, 2.0, 1.7000000000000002, 1e+16, 1e-05.
std::string format_real(double value);

}  // namespace ostrelle
