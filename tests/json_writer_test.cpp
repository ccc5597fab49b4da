#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_writer.h"

using kl::JsonWriter;

TEST(JsonWriter, FloatsTakeShortestRoundTripText) {
    struct Case {
        double v;
        const char* f64;
    };
    const Case cases[] = {
        {100.0, "100.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {0.0, "0.0"}, {57.99999999999999, "57.99999999999999"},
        {1e21, "1e+21"}, {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::format_f64(c.v), c.f64) << c.v;

    EXPECT_EQ(kl::format_f32(0.1f), "0.1");  // not the double expansion 0.10000000149011612
    EXPECT_EQ(kl::format_f32(100.0f), "100.0");
    EXPECT_EQ(kl::format_f32(0.637f), "0.637");
    EXPECT_EQ(kl::format_f32(-std::numeric_limits<float>::infinity()), "null");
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
    EXPECT_EQ(out, "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    2.0\n  ],\n  \"c\": []\n}");
}

TEST(JsonWriter, NonAsciiPassesThroughUnescaped) {
    EXPECT_EQ(kl::json_string("Björk – Jóga/♪"), "\"Björk – Jóga/♪\"");
}
