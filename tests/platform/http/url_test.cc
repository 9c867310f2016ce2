/*
 * Runs tables of inputs through path cleaning, percent-decoding, query parsing and encoding, and
 * header name handling, comparing each result or exact error text with the expected one. The query
 * tests share one pattern: ParseQuery fills a Values passed by the caller and returns an Error
 * beside it, so a failed call can still leave pairs behind, and both are checked. Encode then
 * turns such a Values back into text, which must parse to an equal one. The header test follows a
 * single Headers object through adding, reading, replacing and deleting, so the order of its steps
 * matters.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

#include "platform/binding/bind.h"
#include "platform/http/headers.h"

namespace platform::http {
namespace {

// The result starts with a slash and, except for the root itself, does not end with one. A ".."
// removes the segment before it, so "/a/b/.." gives "/a", and at the root it has nothing to
// remove, so "/../a" gives "/a". Just the exact segments "." and ".." are special: "..." and "..b"
// are ordinary names.
TEST(UrlTest, CleanPath) {
  struct Row {
    std::string in, want;
  };
  for (const Row& row : std::vector<Row>{
           {"", "/"},
           {"/", "/"},
           {"//", "/"},
           {"/get-actions", "/get-actions"},
           {"/get-actions/", "/get-actions"},
           {"//get-actions///", "/get-actions"},
           {"/a/./b", "/a/b"},
           {"/a/../b", "/b"},
           {"/a/b/..", "/a"},
           {"/../..", "/"},
           {"/../a", "/a"},
           {"a/b", "/a/b"},
           {"/a/.../b", "/a/.../b"},
           {"/from/you/.", "/from/you"},
           {"/a/..b", "/a/..b"},
       }) {
    EXPECT_EQ(CleanPath(row.in), row.want) << row.in;
  }
}

// The two modes differ on the plus sign: "a+b" becomes "a b" in a query but stays as it is in a
// path. An error quotes from the percent sign, at most three characters, so "a%zzb" reports "%zz"
// and "a%4" reports "%4".
TEST(UrlTest, Unescape) {
  struct Row {
    std::string in;
    bool query;
    std::string want;  // value, or the error text
    bool ok;
  };
  for (const Row& row : std::vector<Row>{
           {"a%20b", true, "a b", true},
           {"a+b", true, "a b", true},
           {"a+b", false, "a+b", true},
           {"%2F%2f", false, "//", true},
           {"%e4%b8%ad", true, "\xe4\xb8\xad", true},
           {"%zz", true, "invalid URL escape \"%zz\"", false},
           {"a%zzb", true, "invalid URL escape \"%zz\"", false},
           {"a%", true, "invalid URL escape \"%\"", false},
           {"a%4", true, "invalid URL escape \"%4\"", false},
           {"%4g", false, "invalid URL escape \"%4g\"", false},
           {"%\x01z", true, "invalid URL escape \"%\\x01z\"", false},
       }) {
    SCOPED_TRACE(row.in);
    Result<std::string> r = row.query ? QueryUnescape(row.in) : PathUnescape(row.in);
    ASSERT_EQ(r.ok(), row.ok);
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), row.want);
  }
}

// URL errors quote the offending text with the binder's quoting.
TEST(UrlTest, QuotedTextInErrors) {
  struct Row {
    std::string in, want;
  };
  // The row with a zero byte passes its length, 2, because building the string from the bare
  // literal would stop at that byte and test an empty text. Valid UTF-8 is quoted unchanged, while
  // the stray byte 0xff is written as an escape.
  for (const Row& row : std::vector<Row>{
           {"", "\"\""},
           {"abc", "\"abc\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"\n\t\r", "\"\\n\\t\\r\""},
           {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
           {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
           {"\xff", "\"\\xff\""},
       }) {
    EXPECT_EQ(binding::Quote(row.in), row.want);
  }
}

// A bad pair is left out and parsing goes on: "a=%zz&b=2" reports the escape error and still
// yields b=2. The first equals sign splits a pair, so "a=1=2" gives a the value "1=2".
TEST(UrlTest, ParseQuery) {
  struct Row {
    std::string query;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
    std::string err;
  };
  for (const Row& row : std::vector<Row>{
           {"", {}, ""},
           {"a=1", {{"a", {"1"}}}, ""},
           {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
           {"a&b=", {{"a", {""}}, {"b", {""}}}, ""},
           {"&&a=1&", {{"a", {"1"}}}, ""},
           {"a=x+y%21", {{"a", {"x y!"}}}, ""},
           {"a=%zz", {}, "invalid URL escape \"%zz\""},
           {"a=%zz&b=2", {{"b", {"2"}}}, "invalid URL escape \"%zz\""},
           {"%zz=1", {}, "invalid URL escape \"%zz\""},
           {"a=1;b=2", {}, "invalid semicolon separator in query"},
           {"a=1=2", {{"a", {"1=2"}}}, ""},
       }) {
    SCOPED_TRACE(row.query);
    Values v;
    Error e = ParseQuery(row.query, v);
    EXPECT_EQ(e.Text(), row.err);
    // Built with Add so that repeated keys collect their values in order, as a does with 1 and 3.
    Values want;
    for (const auto& [k, vs] : row.want) {
      for (const auto& x : vs) want.Add(k, x);
    }
    EXPECT_EQ(v, want);
  }
}

// A parsed query, encoded and parsed again, holds the same values.
TEST(UrlTest, EncodeReadsBack) {
  struct Row {
    std::string query, encoded;
  };
  // Keys come out sorted, but the values of one key keep their order: "b=2&a=1&a=0" becomes
  // "a=1&a=0&b=2". The encoded text can differ from the input in other ways too, with a space as a
  // plus sign and hex digits in upper case.
  for (const Row& row : std::vector<Row>{
           {"", ""},
           {"b=2&a=1&a=0", "a=1&a=0&b=2"},
           {"a+b=c%20d", "a+b=c+d"},
           {"k=%26%3D%2B%25%3B%23", "k=%26%3D%2B%25%3B%23"},
           {"=&x", "=&x="},
           {"u=%e4%b8%ad%00%ff-_.~", "u=%E4%B8%AD%00%FF-_.~"},
       }) {
    SCOPED_TRACE(row.query);
    Values v;
    ASSERT_FALSE(ParseQuery(row.query, v));
    EXPECT_EQ(v.Encode(), row.encoded);
    Values again;
    EXPECT_FALSE(ParseQuery(v.Encode(), again));
    EXPECT_EQ(again, v);
  }
}

// The number of pairs is bounded: each costs much more memory than its text.
TEST(UrlTest, ParseQueryPairLimit) {
  std::string at_limit;
  // Distinct keys make the map size equal to the pair count; a repeated key would add a value but
  // no entry. The trailing "&" lets each check append its own tail directly.
  for (size_t i = 0; i < kMaxQueryPairs; ++i) at_limit += "k" + std::to_string(i) + "&";
  Values v;
  EXPECT_FALSE(ParseQuery(at_limit + "&&", v));  // empty pairs are not counted
  EXPECT_EQ(v.map().size(), kMaxQueryPairs);

  Values over;
  EXPECT_EQ(ParseQuery(at_limit + "x=1", over).Text(), "too many pairs in query (limit 100000)");
  // The pairs up to the limit are kept, and the one past it is not stored.
  EXPECT_EQ(over.map().size(), kMaxQueryPairs);
  EXPECT_EQ(over.All("x"), nullptr);

  Values earlier;  // the first error is the one reported
  EXPECT_EQ(ParseQuery("a=%zz&" + at_limit + "x=1", earlier).Text(), "invalid URL escape \"%zz\"");
}

TEST(HeadersTest, CanonicalNamesAndLookup) {
  struct Row {
    std::string in, want;
  };
  // A capital goes to the first letter and to a letter after a hyphen. A space or an underscore
  // starts no new word, so "x_y" gives "X_y".
  for (const Row& row : std::vector<Row>{
           {"content-type", "Content-Type"},
           {"CONTENT-LENGTH", "Content-Length"},
           {"x-forwarded-for", "X-Forwarded-For"},
           {"user-agent", "User-Agent"},
           {"a", "A"},
           {"-x-", "-X-"},
           {"bad header", "Bad header"},
           {"x_y", "X_y"},
       }) {
    EXPECT_EQ(CanonicalHeaderKey(row.in), row.want) << row.in;
  }

  Headers h;
  h.Add("content-type", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  // Names are stored in canonical form, not as the caller spelled them, which is why lookups in
  // other spellings match.
  EXPECT_EQ(h.fields()[0].first, "Content-Type");
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("absent"), "");
  // Get returns an empty string for a missing name, so Has is what tests for presence.
  EXPECT_FALSE(h.Has("absent"));
  h.Set("x-multi", "3");
  EXPECT_EQ(h.Values("X-Multi"), (std::vector<std::string>{"3"}));
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
}

}  // namespace
}  // namespace platform::http
