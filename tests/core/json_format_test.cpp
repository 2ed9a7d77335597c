#include "core/io/json_format.h"

#include <gtest/gtest.h>

namespace ostrelle {
namespace {

// The shortest text that reads back the same, with a point or an exponent.
TEST(FormatReal, ShortestTextThatRoundTrips) {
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

// File names that are not UTF-8 round-trip byte for byte.
TEST(JsonLayouts, NonUtf8FileNamesRoundTrip) {
    struct Case {
        std::string text;
        const char* written;
    };
    const std::vector<Case> cases = {
        {"/art/caf\xe9.jpg", R"("/art/caf\udce9.jpg")"},                  // Latin-1 byte
        {"x\xc3", R"("x\udcc3")"},                                        // cut-off sequence
        {"\xff\xfe/\xc3\xa9\"", R"("\udcff\udcfe/\u00e9\"")"},            // bytes, then valid text
        {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},                      // an encoded surrogate
        {"caf\xc3\xa9 \xf0\x9f\x96\xbc", R"("caf\u00e9 \ud83d\uddbc")"},  // valid: as ever
    };
    for (const Case& c : cases) {
        Json value = Json::object();
        value[c.text] = Json::array({c.text});
        const std::string compact = to_compact_json(value);
        EXPECT_EQ(compact, std::string("{") + c.written + ": [" + c.written + "]}") << c.written;
        const Json back = parse_json(compact);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back.begin().key(), c.text);
        EXPECT_EQ(back.begin().value()[0].get<std::string>(), c.text);
        EXPECT_EQ(parse_json(to_indented_json(value)), value);
    }

    // Two names that differ only in their undecodable byte stay two keys.
    Json two = Json::object();
    two["a\xe9"] = 1;
    two["a\xe8"] = 2;
    EXPECT_EQ(parse_json(to_indented_json(two)).size(), 2u);
    // A name that starts with NULs and digits, beside one with an undecodable
    // byte, is read as it stands and not taken for the other.
    const Json beside =
        Json::array({std::string(2, '\0') + "0", "caf\xe9", std::string(1, '\0') + "1"});
    EXPECT_EQ(parse_json(to_compact_json(beside)), beside);

    // A lone surrogate that stands for no byte, a malformed escape or a raw
    // control character beside an undecodable byte: not JSON we wrote, and
    // refused as the library refuses any other fault.
    for (const char* text : {R"({"\udc41": 1})", R"(["\udce9", "\u00g0"])", "[\"\\udce9\x01\"]"}) {
        EXPECT_THROW(parse_json(text), nlohmann::json::parse_error) << text;
    }
}

}  // namespace
}  // namespace ostrelle
