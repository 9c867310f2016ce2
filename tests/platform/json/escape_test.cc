/*
 * Checks how text becomes a quoted JSON string: which characters are escaped, which pass through,
 * and what replaces bytes that are not valid UTF-8.
 */
#include "platform/json/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::json {
namespace {

TEST(AppendQuotedTest, Escapes) {
  struct Row {
    std::string name;
    std::string input;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls as \\u00XX", std::string("\x01\x1f\b\f", 4),
       R"("\u0001\u001f\u0008\u000c")"},
      {"nul byte", std::string("a\0b", 3), R"("a\u0000b")"},
      {"html characters", "<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"other three-byte kept", "\xE2\x80\xA7", "\"\xE2\x80\xA7\""},
      {"chinese unescaped", "\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
      {"four-byte character kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"invalid byte",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"lone continuation byte", "\x80", R"("\ufffd")"},
      {"truncated sequence, each byte replaced", "\xE4\xB8", R"("\ufffd\ufffd")"},
      {"overlong encoding", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate encoded in UTF-8", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"delete kept", "\x7f", "\"\x7f\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Starts with text already present, to show that the quoted form is appended and the earlier
    // content is left alone.
    std::string out = "prefix:";
    AppendQuoted(out, r.input);
    EXPECT_EQ(out, "prefix:" + r.want);
  }
}

}  // namespace
}  // namespace platform::json
