#include "platform/http/form.h"

#include <gtest/gtest.h>

#include "tests/platform/http/async.h"

namespace platform::http {
namespace {

using testing::RunAsync;

Values Make(std::vector<std::pair<std::string, std::string>> kv) {
  Values v;
  for (auto& [k, x] : kv) v.Add(k, x);
  return v;
}

TEST(FormTest, ParseMediaType) {
  struct Row {
    std::string in;
    std::string type;
    std::map<std::string, std::string> params;
    std::string err;
  };
  for (const Row& row : std::vector<Row>{
           {"application/json", "application/json", {}, ""},
           {"Application/JSON; Charset=UTF-8", "application/json", {{"charset", "UTF-8"}}, ""},
           {"multipart/form-data; boundary=xyz", "multipart/form-data", {{"boundary", "xyz"}}, ""},
           {"multipart/form-data; boundary=\"a b;c\"",
            "multipart/form-data",
            {{"boundary", "a b;c"}},
            ""},
           {"text/plain;", "text/plain", {}, ""},
           {" text/plain ; a=1 ;b=2", "text/plain", {{"a", "1"}, {"b", "2"}}, ""},
           {"form-data; name=\"f\"; filename=\"x.txt\"",
            "form-data",
            {{"name", "f"}, {"filename", "x.txt"}},
            ""},
           {"q=\"a\\\"b\"", "", {}, "mime: expected slash after first token"},
           {"", "", {}, "mime: no media type"},
           {";a=1", "", {}, "mime: no media type"},
           {"text/", "", {}, "mime: expected token after slash"},
           {"text/plain x", "", {}, "mime: unexpected content after media subtype"},
           {"text/plain; a", "", {}, "mime: invalid media parameter"},
           {"text/plain; a=", "", {}, "mime: invalid media parameter"},
           {"text/plain; a=\"open", "", {}, "mime: invalid media parameter"},
           {"text/plain; a=1; A=2", "", {}, "mime: duplicate parameter name"},
           {"text/plain; a=1 b", "", {}, "mime: invalid media parameter"},
       }) {
    SCOPED_TRACE(row.in);
    Result<MediaType> r = ParseMediaType(row.in);
    if (!row.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), row.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->type, row.type);
    EXPECT_EQ(r->params, row.params);
  }
}

const char kBody[] =
    "preamble to ignore\r\n"
    "--XB\r\n"
    "Content-Disposition: form-data; name=\"a\"\r\n"
    "\r\n"
    "one\r\n"
    "--XB\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "binary\r\n--X not the boundary\r\n"
    "--XB\r\n"
    "content-disposition: form-data; name=\"a\"\r\n"
    "\r\n"
    "two\r\nlines\r\n"
    "--XB\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XB--\r\n"
    "epilogue";

TEST(FormTest, Multipart) {
  struct Row {
    std::string name, body, boundary;
    Values want;
    std::string err;
  };
  const Values full = Make({{"a", "one"}, {"a", "two\r\nlines"}, {"empty", ""}});
  for (const Row& row : std::vector<Row>{
           {"fields and a file", kBody, "XB", full, ""},
           {"boundary first", "--B\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--B--",
            "B", Make({{"k", "v"}}), ""},
           {"no parts", "--B--\r\n", "B", Values(), ""},
           {"part without name", "--B\r\n\r\nv\r\n--B--", "B", Values(), ""},
           {"wrong boundary", kBody, "YY", Values(), "multipart: NextPart: EOF"},
           {"no closing boundary", "--B\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv",
            "B", Values(), "multipart: NextPart: EOF"},
           {"garbage after boundary", "--B junk\r\n\r\nv\r\n--B--", "B", Values(),
            "multipart: invalid boundary line"},
           {"malformed part header", "--B\r\nno colon here\r\n\r\nv\r\n--B--", "B", Values(),
            "multipart: malformed part header"},
           {"empty body", "", "B", Values(), "multipart: NextPart: EOF"},
       }) {
    SCOPED_TRACE(row.name);
    // Whole, then fed one byte at a time: the result must not depend on the pieces.
    for (size_t piece : {row.body.size() + 1, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(piece);
      MultipartParser p(row.boundary);
      Error e;
      for (size_t i = 0; i < row.body.size() && !e; i += piece)
        e = p.Feed(std::string_view(row.body).substr(i, piece));
      Result<Values> r = e ? Result<Values>(e) : p.Finish();
      if (!row.err.empty()) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Text(), row.err);
      } else {
        ASSERT_TRUE(r.ok()) << r.error().Text();
        EXPECT_EQ(*r, row.want);
      }
    }
  }
}

TEST(FormTest, MultipartKeepsFieldsWithinMemoryLimit) {
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\n" +
                     std::string(100, 'x') +
                     "\r\n--B\r\nContent-Disposition: form-data; "
                     "name=\"f\"; filename=\"big\"\r\n\r\n" +
                     std::string(1000, 'y') + "\r\n--B--";
  {
    MultipartParser p("B", 100);  // the file part does not count
    EXPECT_FALSE(p.Feed(body));
    Result<Values> r = p.Finish();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Get("k"), std::string(100, 'x'));
    EXPECT_EQ(r->All("f"), nullptr);
    EXPECT_EQ(p.file_parts(), 1u);
  }
  {
    MultipartParser p("B", 99);
    EXPECT_EQ(p.Feed(body).Text(), "multipart: message too large");
  }
}

Request MakeRequest(std::string method, std::string query, std::string content_type,
                    std::string body) {
  Request r;
  r.method = std::move(method);
  r.raw_query = std::move(query);
  if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

TEST(FormTest, ReadForm) {
  struct Row {
    std::string name, method, query, content_type, body;
    Values want;
    std::string err;
  };
  const std::string kForm = "application/x-www-form-urlencoded";
  const std::string kMultipart = "multipart/form-data; boundary=B";
  const std::string kPart = "--B\r\nContent-Disposition: form-data; name=\"m\"\r\n\r\nmv\r\n--B--";
  for (const Row& row : std::vector<Row>{
           {"query only", "GET", "a=1&b=2", "", "", Make({{"a", "1"}, {"b", "2"}}), ""},
           {"bad query", "GET", "a=%zz", "", "", Values(), "invalid URL escape \"%zz\""},
           {"json body is not a form", "POST", "a=1", "application/json", "{\"a\":2}",
            Make({{"a", "1"}}), ""},
           {"url-encoded body first", "POST", "a=q", kForm, "a=b&c=d",
            Make({{"a", "b"}, {"a", "q"}, {"c", "d"}}), ""},
           {"url-encoded body ignored for GET", "GET", "", kForm, "a=b", Values(), ""},
           {"url-encoded body for PATCH", "PATCH", "", kForm + "; charset=utf-8", "x=%41",
            Make({{"x", "A"}}), ""},
           {"bad url-encoded body", "PUT", "", kForm, "x=%4", Values(),
            "invalid URL escape \"%4\""},
           {"multipart with any method", "GET", "q=1", kMultipart, kPart,
            Make({{"q", "1"}, {"m", "mv"}}), ""},
           {"multipart without boundary", "POST", "", "multipart/form-data", kPart, Values(),
            "no multipart boundary param in Content-Type"},
           {"broken multipart", "POST", "", kMultipart, "--B\r\n\r\nno end", Values(),
            "multipart: NextPart: EOF"},
           {"bad content type on POST", "POST", "a=1", "text/", "", Values(),
            "mime: expected token after slash"},
           {"bad content type on GET is ignored", "GET", "a=1", "text/", "", Make({{"a", "1"}}),
            ""},
       }) {
    SCOPED_TRACE(row.name);
    Request req = MakeRequest(row.method, row.query, row.content_type, row.body);
    Result<Values> r =
        RunAsync([&]() -> asio::awaitable<Result<Values>> { co_return co_await ReadForm(req); });
    if (!row.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), row.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, row.want);
    }
  }
}

TEST(FormTest, ReadFormRefusesOversizedUrlEncodedBody) {
  Request req = MakeRequest("POST", "", "application/x-www-form-urlencoded",
                            "a=" + std::string(kMaxFormBytes, 'x'));
  Result<Values> r =
      RunAsync([&]() -> asio::awaitable<Result<Values>> { co_return co_await ReadForm(req); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "http: POST too large");
}

}  // namespace
}  // namespace platform::http
