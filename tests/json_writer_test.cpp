/*
 * Tests the JSON text helpers: shortest round-trip number text for doubles and floats, fixed-point
 * text that always stays a number, compact and pretty JsonWriter output, and the nesting check
 * that counts brackets outside string literals only. Every case compares exact text, so key order,
 * spacing, escapes and exponent form are all fixed by these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "analysis/waveform.h"
#include "base/json_nesting.h"
#include "base/json_writer.h"

using kl::JsonWriter;

TEST(JsonWriter, FloatsTakeShortestRoundTripText) {
    struct Case {
        double v;
        const char* f64;
    };
    const Case cases[] = {
        {100.0, "100.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {0.0, "0.0"}, {57.99999999999999, "57.99999999999999"},
        {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
        // Exponents carry no plus sign and no leading zeros.
        {1e21, "1e21"}, {1e300, "1e300"}, {3.0517578e-05, "3.0517578e-5"}, {-2.5e-300, "-2.5e-300"},
        {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    // NaN and infinity become null because JSON has no text for them; whole values keep ".0", as
    // in "100.0".
    for (const auto& c : cases) EXPECT_EQ(kl::format_f64(c.v), c.f64) << c.v;

    EXPECT_EQ(kl::format_f32(0.1f), "0.1");  // not the double expansion 0.10000000149011612
    EXPECT_EQ(kl::format_f32(100.0f), "100.0");
    EXPECT_EQ(kl::format_f32(0.637f), "0.637");
    EXPECT_EQ(kl::format_f32(-std::numeric_limits<float>::infinity()), "null");
    // A float takes the same exponent form as a double: no plus sign and no leading zero.
    EXPECT_EQ(kl::format_f32(3.0517578e-05f), "3.0517578e-5");
    EXPECT_EQ(kl::format_f32(1e30f), "1e30");
}

TEST(JsonWriter, FixedPointTextIsAlwaysANumber) {
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {0.5, "0.50"}, {1.0, "1.00"}, {0.125, "0.12"}, {0.995f, "1.00"} /* the float is 0.99500000477 */, {0.0, "0.00"},
        {std::nan(""), "0.00"}, {std::numeric_limits<double>::infinity(), "0.00"},
    };
    // 0.125 is an exact tie and comes out "0.12", while the float nearest 0.995 lies just above it
    // and rounds up to "1.00"; NaN and infinity give "0.00".
    for (const auto& c : cases) EXPECT_EQ(kl::format_fixed(c.v, 2), c.text) << c.v;

    // A sample that is not a number leaves its envelope point at 0, never "nan".
    std::vector<float> x(3000, 0.25f);
    // 3000 samples over 300 points gives 10 samples a point, so sample 10 is the first of the
    // second point.
    x[10] = std::nanf("");  // in the second of 300 points
    std::string text = kl::waveform_envelope_text(x);
    // Only digits, dots and commas may appear, so there is no "nan" and no minus sign.
    EXPECT_EQ(text.find_first_not_of("0123456789.,"), std::string::npos) << text.substr(0, 40);
    EXPECT_EQ(text.substr(0, 15), "1.00,0.00,1.00,");
}

TEST(JsonWriter, CompactKeepsKeyOrderAndEscapes) {
    std::string out;
    JsonWriter w(out);
    w.begin_object().field("zeta", 1).field("alpha", true).key("list").begin_array().value(1.5f).null()
        .value("a\"b\\c\n\x01").end_array().key("empty").begin_object().end_object().end_object();
    EXPECT_EQ(out, R"({"zeta":1,"alpha":true,"list":[1.5,null,"a\"b\\c\n\u0001"],"empty":{}})");
}

TEST(JsonWriter, PrettyPrintsWithTwoSpaces) {
    std::string out;
    JsonWriter w(out, true);
    w.begin_object().field("a", 1).key("b").begin_array().value("x").value(2.0).end_array()
        .key("c").begin_array().end_array().end_object();
    // Empty containers stay on one line as "[]".
    EXPECT_EQ(out, "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    2.0\n  ],\n  \"c\": []\n}");
}

TEST(JsonWriter, NonAsciiPassesThroughUnescaped) {
    EXPECT_EQ(kl::json_string("Björk – Jóga/♪"), "\"Björk – Jóga/♪\"");
}

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
    struct Case {
        std::string text;
        bool within;  // at most 3 levels
    };
    const Case cases[] = {
        {R"({"a":[[1]]})", true},
        {R"({"a":[[[1]]]})", false},
        {R"(["[[[[{{{{"])", true},              // brackets inside a string
        {R"(["\"[[[[", 1])", true},             // an escaped quote does not end the string
        {R"(["\\", [[[1]]]])", false},         // an escaped backslash does
        {"]]]]]][[[", true},                     // closers never count below zero
        {"[[[[", false},                         // unbalanced text is measured too
        {"", true},
    };
    // With a limit of 3, "]]]]]][[[" still passes, because the leading closers leave the depth at
    // zero and the three openers after them reach only 3.
    for (const auto& c : cases) EXPECT_EQ(kl::check_json_nesting(c.text, 3).ok(), c.within) << c.text;
    auto deep = kl::check_json_nesting(std::string(100000, '{'));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "nested deeper than 256 levels");
    // Exactly 256 levels passes, so the default limit is inclusive.
    EXPECT_TRUE(kl::check_json_nesting(std::string(256, '[') + std::string(256, ']')).ok());
}
