#include "core/json_format.h"

#include <gtest/gtest.h>

namespace ostrelle {
namespace {

TEST(FormatReal, ShortestRoundTripWithPointOrExponent) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.5, "1.5"},
        {0.02, "0.02"},
        {2.0, "2.0"},
        {1.5 + 0.1 + 0.1, "1.7000000000000002"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {4.0 / 3.0, "1.3333333333333333"},
        {1.2345e-7, "1.2345e-07"},
        {123456789012345678.0, "1.2345678901234568e+17"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_real(c.value), c.text) << c.text;
        EXPECT_EQ(std::stod(format_real(c.value)), c.value) << c.text;
    }
}

TEST(JsonLayouts, CompactAndIndentedAsWritten) {
    const struct {
        const char* input;
        const char* compact;
        const char* indented;
    } cases[] = {
        {R"({"contours": [[412, 236, 380, 505], [861, 250, 240, 330]], "colors": [[231, 226, 219], [74, 62, 55]]})",
         R"({"contours": [[412, 236, 380, 505], [861, 250, 240, 330]], "colors": [[231, 226, 219], [74, 62, 55]]})",
         "{\n    \"contours\": [\n        [\n            412,\n            236,\n            "
         "380,\n            505\n"
         "        ],\n        [\n            861,\n            250,\n            240,\n            "
         "330\n"
         "        ]\n    ],\n    \"colors\": [\n        [\n            231,\n            226,\n"
         "            219\n        ],\n        [\n            74,\n            62,\n            "
         "55\n"
         "        ]\n    ]\n}"},
        {"{}", "{}", "{}"},
        {R"({"z": [], "a": {}, "m": 2.0})", R"({"z": [], "a": {}, "m": 2.0})",
         "{\n    \"z\": [],\n    \"a\": {},\n    \"m\": 2.0\n}"},
        {R"({"k": [true, null, -3, 1e16]})", R"({"k": [true, null, -3, 1e+16]})",
         "{\n    \"k\": [\n        true,\n        null,\n        -3,\n        1e+16\n    ]\n}"},
        // Non-ASCII text becomes \u escapes of UTF-16 code units, a surrogate pair beyond U+FFFF.
        {"{\"caf\xc3\xa9\": \"\xf0\x9f\x96\xbc \\\"q\\\" \\\\ \\n\"}",
         R"({"caf\u00e9": "\ud83d\uddbc \"q\" \\ \n"})",
         "{\n    \"caf\\u00e9\": \"\\ud83d\\uddbc \\\"q\\\" \\\\ \\n\"\n}"},
    };
    for (const auto& c : cases) {
        const Json value = parse_json(c.input);
        EXPECT_EQ(to_compact_json(value), c.compact);
        EXPECT_EQ(to_indented_json(value, "\n"), c.indented);
        EXPECT_EQ(parse_json(to_compact_json(value)), value);
    }
}

TEST(JsonLayouts, IndentedUsesGivenLineEnding) {
    const Json value = parse_json(R"({"a": [1]})");
    EXPECT_EQ(to_indented_json(value, "\r\n"), "{\r\n    \"a\": [\r\n        1\r\n    ]\r\n}");
}

TEST(JsonLayouts, InvalidUtf8NeverThrows) {
    Json value = Json::object();
    value[std::string("bad\xff")] = Json::array({std::string("x\xc3")});
    std::string text;
    ASSERT_NO_THROW(text = to_indented_json(value));
    EXPECT_NE(text.find("\\ufffd"), std::string::npos);
    ASSERT_NO_THROW(to_compact_json(value));
}

}  // namespace
}  // namespace ostrelle
