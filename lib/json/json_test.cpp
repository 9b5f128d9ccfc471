/*
 * Pins the exact bytes both JSON writers return, so a change in key order, escaping or layout
 * fails here.
 */
#include "lib/json/json.h"

#include <gtest/gtest.h>

namespace quorin::json {
namespace {

TEST(JsonWriter, EscapesHtmlAndLineSeparators) {
  Value v = Value::object();
  // Inserted before "a" and expected first: ordered_json keeps insertion order.
  v["b"] = "<a href=\"x\">&</a>\xe2\x80\xa8";
  v["a"] = 1;
  EXPECT_EQ(Marshal(v), R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028","a":1})");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(Marshal(Value("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(JsonWriter, IndentedWithTabs) {
  Value v = {{"id", "x"}, {"list", {1, 2}}};
  EXPECT_EQ(MarshalIndent(v, '\t', 1), "{\n\t\"id\": \"x\",\n\t\"list\": [\n\t\t1,\n\t\t2\n\t]\n}");
}

}  // namespace
}  // namespace quorin::json
