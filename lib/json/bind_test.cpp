/*
 * Feeds JSON texts to the parser and the field binder and compares the resulting records, values
 * and exact error texts. Most binding tests go through bindText, which parses a text and binds it
 * into a Record whose defaults show whether a field was touched. The parser tests call Parse and
 * ParseFirst directly, since the two differ in what they accept after the first value. The rest
 * cover encoding back to text and the growth of the running time with the number of keys.
 */
#include "lib/json/bind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>

using namespace std::string_view_literals;

namespace quorin::json {
namespace {

// The defaults are neither empty nor zero, so a field that was left alone can be told from one
// that was reset.
struct Record {
  std::string Name = "kept";
  bool On = true;
  std::int64_t Count = 7;
  TextList Hosts = std::vector<std::string>{"kept"};
};

// The order matters: it decides which of several bad fields is reported and the order of the keys
// when encoding.
const Fields<Record, 4> kFields{{
    {"name", &Record::Name},
    {"on", &Record::On},
    {"count", &Record::Count},
    {"hosts", &Record::Hosts},
}};

// After a parse error the record still has its defaults; after a binding error it may be partly
// bound.
std::pair<Record, lib::ErrorPtr> bindText(std::string_view text) {
  Record r;
  auto [v, err] = Parse(text);
  if (err) return {r, err};
  // The pair takes r by reference and copies it once BindFields has returned, so the copy holds
  // the bound values.
  return {r, BindFields(v, kFields, r)};
}

// Also covers a null list element, which becomes empty text, and an unknown key, whose value is
// ignored whatever its type.
TEST(JsonBind, TakesValuesOfTheFieldsType) {
  auto [r, err] = bindText(R"({"name":"a<b","on":false,"count":-9223372036854775808,"hosts":["x",null],"other":[1]})");
  ASSERT_EQ(err, nullptr) << err->Text();
  EXPECT_EQ(r.Name, "a<b");
  EXPECT_FALSE(r.On);
  EXPECT_EQ(r.Count, INT64_MIN);
  EXPECT_EQ(r.Hosts, (std::vector<std::string>{"x", ""}));
}

// A null does not clear hosts either, although an absent list is itself written as null.
TEST(JsonBind, AbsentKeysAndNullLeaveFieldsAsTheyWere) {
  for (const char* text : {"{}", R"({"name":null,"on":null,"count":null,"hosts":null})"}) {
    auto [r, err] = bindText(text);
    ASSERT_EQ(err, nullptr) << text;
    EXPECT_EQ(r.Name, "kept");
    EXPECT_TRUE(r.On);
    EXPECT_EQ(r.Count, 7);
    EXPECT_EQ(r.Hosts, (std::vector<std::string>{"kept"}));
  }
}

// 9223372036854775808 is 2^63: it parses as an unsigned integer and fails the range check. One
// below the signed minimum parses as a float, like 2.0 and 1e3, and so gets the type error. In the
// row with two bad fields, name is reported although count comes first in the text, because
// binding follows the table.
TEST(JsonBind, WrongTypesAreErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name":1})", R"(json: cannot bind number into "name" of type text)"},
      {R"({"name":true})", R"(json: cannot bind boolean into "name" of type text)"},
      {R"({"name":["a"]})", R"(json: cannot bind array into "name" of type text)"},
      {R"({"on":"true"})", R"(json: cannot bind string into "on" of type boolean)"},
      {R"({"on":1})", R"(json: cannot bind number into "on" of type boolean)"},
      {R"({"count":"5"})", R"(json: cannot bind string into "count" of type integer)"},
      {R"({"count":1.5})", R"(json: cannot bind number into "count" of type integer)"},
      {R"({"count":2.0})", R"(json: cannot bind number into "count" of type integer)"},
      {R"({"count":1e3})", R"(json: cannot bind number into "count" of type integer)"},
      {R"({"count":true})", R"(json: cannot bind boolean into "count" of type integer)"},
      {R"({"count":9223372036854775808})", R"(json: number out of range for "count" of type integer)"},
      {R"({"count":-9223372036854775809})", R"(json: cannot bind number into "count" of type integer)"},
      {R"({"hosts":"a"})", R"(json: cannot bind string into "hosts" of type list of text)"},
      {R"({"hosts":{}})", R"(json: cannot bind object into "hosts" of type list of text)"},
      {R"({"hosts":["a",2]})", R"(json: cannot bind number into an element of "hosts" of type list of text)"},
      {R"({"count":"5","name":1})", R"(json: cannot bind number into "name" of type text)"},
      {R"([])", R"(json: cannot bind array into an object)"},
      {R"(null)", R"(json: cannot bind null into an object)"},
      {R"("x")", R"(json: cannot bind string into an object)"},
  };
  for (const Case& c : cases) {
    auto [r, err] = bindText(c.text);
    // An assertion rather than an expectation, as the next line dereferences err.
    ASSERT_NE(err, nullptr) << c.text;
    EXPECT_EQ(err->Text(), c.error) << c.text;
  }
}

// 2^63 - 1 arrives as an unsigned number equal to the limit, and the check refuses only greater
// ones.
TEST(JsonBind, IntegerRangeLimitsAreTaken) {
  auto [r, err] = bindText(R"({"count":9223372036854775807})");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(r.Count, INT64_MAX);
}

TEST(JsonParse, WholeTextOrFirstValue) {
  struct Case {
    const char* text;
    // Whether Parse, which needs the whole text to be one value, accepts the row; firstOk is the
    // same for ParseFirst.
    bool wholeOk;
    bool firstOk;
  } cases[] = {
      {R"( {"a":1} )", true, true},
      {R"({"a":1}{"b":2})", false, true},
      {R"({"a":1} trailing)", false, true},
      {R"({"a":1)", false, false},
      {"", false, false},
      {" \n", false, false},
      {"tru", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.text).second == nullptr, c.wholeOk) << c.text;
    auto [first, err] = ParseFirst(c.text);
    EXPECT_EQ(err == nullptr, c.firstOk) << c.text;
    if (!err) {
      // Rows that ParseFirst accepts must therefore begin with this object.
      EXPECT_EQ(first, Value::parse(R"({"a":1})")) << c.text;
    }
  }
}

// In the first row the key fills bytes 2 to 11, the colon is 12, the text 13 to 20 and the stray x
// is 22. The number 1e999 is well formed but beyond a double, so it gives a message without a
// position.
TEST(JsonParse, ErrorsNeverQuoteTheInput) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"password":"s3cret" x})", "json: syntax error at byte 22"},
      {R"({"password":"s3cret)", "json: unexpected end of input"},
      {R"({"password":s3cret})", "json: syntax error at byte 13"},
      {R"({"password":"s3cret","ttl":1e999})", "json: invalid value"},
      {"", "json: unexpected end of input"},
  };
  for (const Case& c : cases) {
    for (auto parse : {Parse, ParseFirst}) {
      auto [v, err] = parse(c.text);
      ASSERT_NE(err, nullptr) << c.text;
      EXPECT_EQ(err->Text(), c.error) << c.text;
    }
  }
}

// Objects and arrays in turn around a number.
std::string nested(std::size_t depth) {
  std::string text;
  // Even levels open an object and odd ones an array, so a depth of 2 gives {"k":[1]}.
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "[" : R"({"k":)";
  text += "1";
  // Closes from the innermost level out; testing before the decrement lets the unsigned counter
  // reach 0 without wrapping.
  for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "]" : "}";
  return text;
}

// The limit counts open containers. In nested(65) each object and array pair opens with 6 bytes,
// so 64 levels take 192 and the 65th opens at byte 193. In deepMember 6 bytes precede the brackets
// and the object is level one, so the 64th bracket, byte 70, is too deep. The row with brackets
// inside a string shows that those are not counted: 10 bytes, then the 64th bracket at byte 74.
TEST(JsonParse, NestingDeeperThan64IsAnError) {
  std::string deepest = nested(64);
  auto [v, err] = Parse(deepest);
  ASSERT_EQ(err, nullptr) << err->Text();
  // Copying recurses through all 64 levels, so the deepest accepted value is shown to survive it.
  Value copy = v;
  EXPECT_EQ(copy, v);
  EXPECT_EQ(Marshal(copy), deepest);

  // A member after a deep one makes the ordered object grow, and growing
  // copies the members recursively.
  std::string deepMember = R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"name":"x"})";
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {nested(65), "json: syntax error at byte 193"},
      {std::string(65, '[') + std::string(65, ']'), "json: syntax error at byte 65"},
      {std::string(100000, '['), "json: syntax error at byte 65"},
      {deepMember, "json: syntax error at byte 70"},
      {R"(["[{\"]", )" + std::string(64, '[') + "1" + std::string(64, ']') + "]", "json: syntax error at byte 74"},
      // A syntax error before the limit is reported where it is.
      {"[x" + std::string(100, '['), "json: syntax error at byte 2"},
  };
  for (const Case& c : cases) {
    for (auto parse : {Parse, ParseFirst}) {
      auto [deep, deepErr] = parse(c.text);
      // Some rows are 100000 bytes or longer, so a failure prints just the start of the text.
      ASSERT_NE(deepErr, nullptr) << c.text.substr(0, 80);
      EXPECT_EQ(deepErr->Text(), c.error) << c.text.substr(0, 80);
    }
  }
}

TEST(JsonParse, NulIsNeverTheEndOfTheText) {
  struct Case {
    // A view with the sv suffix keeps its length; a plain C string would end at the NUL under
    // test.
    std::string_view text;
    const char* error;
  } cases[] = {
      {"{\"a\":1}\0"sv, "json: syntax error at byte 8"},
      {"{\"a\":1}\0{\"b\":2}"sv, "json: syntax error at byte 8"},
      {" \0 "sv, "json: syntax error at byte 2"},
      {"{\"a\":\0 1}"sv, "json: syntax error at byte 6"},
      {"{\"a\":\"x\0y\"}"sv, "json: syntax error at byte 8"},
  };
  // ParseFirst is left out of this loop, since it accepts the first two rows, where the NUL
  // follows a whole value.
  for (const Case& c : cases) {
    auto [v, err] = Parse(c.text);
    ASSERT_NE(err, nullptr) << c.text;
    EXPECT_EQ(err->Text(), c.error) << c.text;
  }
  // What follows the first value is not looked at.
  auto [first, err] = ParseFirst("{\"a\":1}\0junk"sv);
  ASSERT_EQ(err, nullptr) << err->Text();
  EXPECT_EQ(first, Value::parse(R"({"a":1})"));
}

// Unknown keys around the record's own: a reply or file padded with keys.
std::string manyKeys(int count) {
  // The record's keys stand at both ends, with count last, so the binder has to get past all the
  // padding to find it.
  std::string text = R"({"name":"n","hosts":["h"])";
  for (int i = 0; i < count; ++i) text += ",\"key" + std::to_string(i) + "\":" + std::to_string(i);
  return text + R"(,"count":3})";
}

std::chrono::steady_clock::duration fastestBind(const std::string& text) {
  auto fastest = std::chrono::steady_clock::duration::max();
  // The fastest of three runs is the one least disturbed by other work on the machine.
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto [r, err] = bindText(text);
    // The clock is read before the checks, so the time covers parsing, binding and freeing the
    // parsed value.
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(r.Count, 3);
  }
  return fastest;
}

// The factor of 30 lies between the two growth rates, leaving room for noise while still failing
// on quadratic cost.
TEST(JsonBind, TimeGrowsLinearlyWithTheKeys) {
  auto small = fastestBind(manyKeys(2000));
  auto large = fastestBind(manyKeys(20000));
  // Ten times the keys: linear costs about 10 times, quadratic about 100.
  EXPECT_LT(large, small * 30) << "2000 keys: " << small.count() << ", 20000 keys: " << large.count();
}

// The last count is null, so the field keeps its default 7 rather than taking the earlier 1 or 2.
// In the second text b keeps its place before a but holds the later object.
TEST(JsonBind, RepeatedKeyTakesItsLastValue) {
  auto [r, err] = bindText(R"({"count":1,"name":"a","count":2,"count":null})");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(r.Count, 7);
  EXPECT_EQ(r.Name, "a");
  auto [v, parseErr] = Parse(R"({"b":1,"a":2,"b":{"c":[3]}})");
  ASSERT_EQ(parseErr, nullptr);
  EXPECT_EQ(Marshal(v), R"({"b":{"c":[3]},"a":2})");
}

// An absent list is written as null and an empty one as []. Marshal also escapes <, & and > inside
// text.
TEST(JsonEncode, FieldsInTableOrderWithAbsentAndEmptyLists) {
  Record r;
  r.Name = "<&>";
  r.Hosts.reset();
  EXPECT_EQ(Marshal(EncodeFields(kFields, r)), R"({"name":"\u003c\u0026\u003e","on":true,"count":7,"hosts":null})");
  // Makes the list present but empty, unlike the reset above.
  r.Hosts.emplace();
  EXPECT_EQ(Marshal(EncodeFields(kFields, r)), R"({"name":"\u003c\u0026\u003e","on":true,"count":7,"hosts":[]})");
}

}  // namespace
}  // namespace quorin::json
