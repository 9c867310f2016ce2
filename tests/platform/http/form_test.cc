/*
 * Tests the reading of form values at three levels: a media type with its parameters, the
 * multipart parser fed bit by bit, and ReadForm, which joins the values of a request's query and
 * body. Small helpers build expected values, multipart bodies and requests, and tables of rows
 * pair an input with either its values or the exact error text, an empty text meaning success.
 * Multipart and request bodies are run again in smaller pieces, since a cut may fall inside a
 * delimiter, a header or a value. The last test instead measures the memory of the whole process
 * around one large read.
 */
#include "platform/http/form.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/http/testing/async.h"
#include "tests/support/memory.h"

namespace platform::http {
namespace {

using testing::RunAsync;

// Adds the pairs one by one in the order given, so a name may be listed twice, as "a" is for the
// values of kBody.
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
  // Type and parameter names are expected in lower case while values keep theirs: "Charset=UTF-8"
  // gives charset and "UTF-8". Names are compared without case too, which makes "a=1; A=2" a
  // duplicate. A semicolon inside quotes belongs to the value, as in "a b;c". A lone token such as
  // form-data passes without a slash, but q="a\"b" does not.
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
    // A refused row ends here, because the checks further down read the value that only a
    // successful result holds.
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

// Feeds `body` to a parser `piece` bytes at a time.
Result<Values> FeedInPieces(std::string_view body, std::string boundary, size_t piece,
                            size_t max_memory = kMaxMultipartMemory, size_t* kept = nullptr) {
  // A new parser for each call, so no state passes from one piece size to the next.
  MultipartParser p(std::move(boundary), max_memory);
  Error e;
  // substr shortens the last piece by itself: 10 bytes with a piece of 7 are fed as 7 and then 3.
  // The loop stops at the first error. An empty body is never fed, so Finish alone decides about
  // it. `piece` must not be zero, or the loop would not advance.
  for (size_t i = 0; i < body.size() && !e; i += piece) e = p.Feed(body.substr(i, piece));
  // Taken before Finish, so the caller sees what feeding alone has kept, even when it failed.
  if (kept) *kept = p.kept();
  // An error from Feed is returned as it is; Finish is asked only when every piece was accepted.
  return e ? Result<Values>(e) : p.Finish();
}

// A multipart body of parts given as their header lines and content.
struct Part {
  // Lines without their line break, which Body adds.
  std::vector<std::string> headers;
  std::string content;
};

// Writes for each part the delimiter line, the headers, a blank line and the content. The line
// break after the content belongs to the next delimiter and is not part of the value. No parts at
// all give just the closing delimiter. Content is copied unchecked, so it must not hold a
// delimiter of its own.
std::string Body(const std::vector<Part>& parts, const std::string& boundary = "B") {
  std::string out;
  for (const Part& part : parts) {
    out += "--" + boundary + "\r\n";
    for (const std::string& h : part.headers) out += h + "\r\n";
    out += "\r\n" + part.content + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

// The line is 39 bytes plus the name, so Field("k") has 40; the memory and header limits below
// count with this size. The name is not escaped and must not hold a quote.
std::string Field(const std::string& name) {
  return "Content-Disposition: form-data; name=\"" + name + "\"";
}

// Holds the awkward cases together: text before the first and after the last delimiter, file
// content with a line that starts like the delimiter ("--X " against "--XB"), a header name in
// lower case, a value with a line break inside, a repeated name and an empty value.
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
  // The file part leaves no value here, and both values of "a" are kept. The empty field is
  // present with an empty value.
  const Values full = Make({{"a", "one"}, {"a", "two\r\nlines"}, {"empty", ""}});
  // A wrong boundary makes the whole body look like a preamble, so it ends in the same EOF error
  // as a body that is cut short. A part without a name is no error and simply gives no value. The
  // closing delimiter needs no line break after it.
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
      Result<Values> r = FeedInPieces(row.body, row.boundary, piece);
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

// Header blocks, field names and field values count against the memory
// limit; file contents and the values of nameless parts do not.
TEST(FormTest, MultipartKeepsFieldsWithinMemoryLimit) {
  // The filename makes this a file part. Its name "f" counts only as bytes of the header line, not
  // a second time as a field name.
  const std::string kFile = "Content-Disposition: form-data; name=\"f\"; filename=\"big\"";
  // A header of 307 bytes with no name in it. With its line break it counts 309, which is all that
  // a nameless part carrying it may keep.
  const std::string kPad = "X-Pad: " + std::string(300, 'p');
  // A field's name is counted twice, once in its header line and once as the name kept with the
  // value. With 500 bytes the header is 539, and 539 + 2 + 500 gives 1041 for an empty value.
  const std::string kLongName(500, 'n');
  struct Row {
    std::string name;
    std::vector<Part> parts;
    size_t counted;  // what the parts may keep
  };
  // The first row counts 40 bytes of header, 2 of line break, 1 of name and 100 of value: 143. In
  // the last row the two fields take 2 * 43 for headers and names and 3 for the values "1" and
  // "22", and the file adds only its 56 bytes of header and a line break: 147.
  for (const Row& row : std::vector<Row>{
           {"value", {{{Field("k")}, std::string(100, 'x')}}, Field("k").size() + 2 + 1 + 100},
           {"long name, empty value",
            {{{Field(kLongName)}, ""}},
            Field(kLongName).size() + 2 + kLongName.size()},
           {"headers of a nameless part", {{{kPad}, std::string(100, 'x')}}, kPad.size() + 2},
           {"file content does not count",
            {{{kFile, kPad}, std::string(1000, 'y')}},
            kFile.size() + 2 + kPad.size() + 2},
           {"every part adds up",
            {{{Field("a")}, "1"}, {{Field("a")}, "22"}, {{kFile}, "zzz"}},
            2 * (Field("a").size() + 2 + 1) + 3 + kFile.size() + 2},
       }) {
    SCOPED_TRACE(row.name);
    const std::string body = Body(row.parts);
    for (size_t piece : {body.size(), size_t{1}}) {
      SCOPED_TRACE(piece);
      size_t kept = 0;
      // The limit is exactly the expected count, so this read must just fit, and the next one,
      // with a limit one byte lower, must fail. Together they pin the count from both sides.
      Result<Values> r = FeedInPieces(body, "B", piece, row.counted, &kept);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(kept, row.counted);
      r = FeedInPieces(body, "B", piece, row.counted - 1);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "multipart: message too large");
    }
  }

  // The field takes 44 bytes and the file's header 58, so 102 of the 200 are used although the
  // file holds 1000. The file is still counted as a part after its content is dropped.
  MultipartParser p("B", 200);
  ASSERT_FALSE(p.Feed(Body({{{Field("k")}, "v"}, {{kFile}, std::string(1000, 'y')}})));
  Result<Values> r = p.Finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Make({{"k", "v"}}));
  EXPECT_EQ(p.file_parts(), 1u);
}

// Each limit holds at its bound and refuses one past it, however the body is cut.
TEST(FormTest, MultipartLimits) {
  // Only the first part has a name, so a successful row can look up "k"; the nameless ones still
  // count towards the limit. `n` must be at least 1, since front() needs an element.
  auto parts = [](size_t n) {
    std::vector<Part> out(n, Part{{"Content-Disposition: form-data"}, "x"});
    out.front() = Part{{Field("k")}, "v"};
    return out;
  };
  // The Content-Disposition line is one of the `n` headers, not an extra one.
  auto headers = [](size_t n) {
    std::vector<std::string> out(n, "X-H: 1");
    out.front() = Field("k");
    return Body({{out, "v"}});
  };
  // One part whose header block (each line and its line break) is `n` bytes.
  auto block = [](size_t n) {
    std::string first = Field("k");
    std::string pad = "X-Pad: ";
    pad.append(n - (first.size() + 2) - (pad.size() + 2), 'p');
    return Body({{{first, pad}, "v"}});
  };
  auto boundary = [](size_t n) { return std::string(n, 'b'); };
  // Puts `n` spaces between the boundary and its line break.
  auto padded = [](size_t n) {
    return "--B" + std::string(n, ' ') + "\r\n" + Field("k") + "\r\n\r\nv\r\n--B--";
  };
  struct Row {
    std::string name, body, boundary, err;
  };
  // The numbers are written out here while the rows are built from the constants, so a changed
  // limit has to be changed in these texts as well.
  const std::string kTooManyParts = "multipart: too many parts (limit 1000)";
  const std::string kTooManyHeaders = "multipart: too many headers in a part (limit 100)";
  const std::string kHeadersTooLarge = "multipart: part headers too large (limit 16384 bytes)";
  // The header block without end never reaches a line break, so its limit has to act on bytes
  // still waiting for one, not only on finished lines. Boundaries of 70 and 71 bytes appear both
  // in the body and as the parser's argument, which leaves the length as the only possible fault.
  for (const Row& row : std::vector<Row>{
           {"parts at the limit", Body(parts(kMaxMultipartParts)), "B", ""},
           {"one part too many", Body(parts(kMaxMultipartParts + 1)), "B", kTooManyParts},
           {"headers at the limit", headers(kMaxPartHeaders), "B", ""},
           {"one header too many", headers(kMaxPartHeaders + 1), "B", kTooManyHeaders},
           {"header block at the limit", block(kMaxPartHeaderBytes), "B", ""},
           {"header block one byte over", block(kMaxPartHeaderBytes + 1), "B", kHeadersTooLarge},
           {"header block without end", "--B\r\n" + std::string(kMaxPartHeaderBytes + 2, 'h'), "B",
            kHeadersTooLarge},
           {"boundary at the limit", Body({{{Field("k")}, "v"}}, boundary(70)), boundary(70), ""},
           {"boundary too long", Body({{{Field("k")}, "v"}}, boundary(71)), boundary(71),
            "multipart: boundary longer than 70 bytes"},
           {"padding at the limit", padded(kMaxBoundaryPadding), "B", ""},
           {"padding too long", padded(kMaxBoundaryPadding + 1), "B",
            "multipart: boundary line too long"},
           {"two dispositions", Body({{{Field("a"), Field("b")}, "v"}}), "B",
            "multipart: more than one Content-Disposition in a part"},
       }) {
    SCOPED_TRACE(row.name);
    // With pieces of 4093 bytes a header block of 16384 is spread over at least five feeds, so its
    // size must be carried from one feed to the next.
    for (size_t piece : {row.body.size(), size_t{1}, size_t{4093}}) {
      SCOPED_TRACE(piece);
      Result<Values> r = FeedInPieces(row.body, row.boundary, piece);
      if (!row.err.empty()) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Text(), row.err);
      } else {
        ASSERT_TRUE(r.ok()) << r.error().Text();
        // Each accepted row holds the field k=v, so this also shows that reaching a limit did not
        // damage the value.
        EXPECT_EQ(r->Get("k"), "v");
      }
    }
  }
}

Request MakeRequest(std::string method, std::string query, std::string content_type,
                    std::string body, std::vector<size_t> pieces = {}) {
  Request r;
  r.method = std::move(method);
  r.raw_query = std::move(query);
  if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
  // Must come before the body is moved into the StringBody, after which its size is no longer
  // known.
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_shared<StringBody>(std::move(body), std::move(pieces));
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
  // A url-encoded body is read for POST, PUT and PATCH but not for GET, while a multipart body is
  // read for GET as well. In the same way a malformed Content-Type fails a POST and is ignored on
  // a GET. Where both hold the same name, the body's value comes before the query's: a=b, then
  // a=q.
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
    // The body as one read, then a byte per read.
    for (size_t piece : {row.body.size(), size_t{1}}) {
      SCOPED_TRACE(piece);
      // One entry per byte is enough for both runs: with a piece of 1 the entries add up to the
      // whole body, and with the full size the first entry covers it.
      Request req = MakeRequest(row.method, row.query, row.content_type, row.body,
                                std::vector<size_t>(row.body.size(), piece));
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
}

// The value alone is kMaxFormBytes long; the two bytes of "a=" push the body past the limit.
TEST(FormTest, ReadFormRefusesOversizedUrlEncodedBody) {
  Request req = MakeRequest("POST", "", "application/x-www-form-urlencoded",
                            "a=" + std::string(kMaxFormBytes, 'x'));
  Result<Values> r =
      RunAsync([&]() -> asio::awaitable<Result<Values>> { co_return co_await ReadForm(req); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "http: POST too large");
}

using testsupport::kAddressSanitizer;

// Resident memory of this process ("VmRSS", "VmHWM"), in bytes.
size_t StatusBytes(const std::string& field) {
  // A negative reading becomes 0; cast to size_t directly it would turn into a huge number.
  return static_cast<size_t>(std::max<int64_t>(testsupport::StatusKiB(field), 0)) * 1024;
}

TEST(FormTest, LargeFieldIsHeldOnce) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer keeps freed blocks resident";
  // Two copies of 30 MiB would need 60, well above the 49 allowed below (30 * 3 / 2 + 4), so a
  // second copy cannot hide in the allowance.
  const size_t kField = 30 << 20;
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n";
  // Room for everything at once, so the large body is not moved while it is built; 16 covers the 7
  // bytes of the closing delimiter.
  body.reserve(body.size() + kField + 16);
  body.append(kField, 'v');
  body.append("\r\n--B--");
  Request req = MakeRequest("POST", "", "multipart/form-data; boundary=B", std::move(body));

  // Has to follow the building of the request: the body's own 30 MiB are then in the baseline and
  // in the peak alike and cancel out. Without the reset, an earlier and higher peak of the process
  // would be measured.
  if (!testsupport::ResetPeakMemory()) GTEST_SKIP() << "no /proc/self/clear_refs";
  const size_t before = StatusBytes("VmRSS");
  Result<Values> r =
      RunAsync([&]() -> asio::awaitable<Result<Values>> { co_return co_await ReadForm(req); });
  const size_t peak = StatusBytes("VmHWM");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->Get("big").size(), kField);
  // One copy of the value, with room for the growth of its buffer and a small allowance.
  EXPECT_LE(peak - before, kField * 3 / 2 + (4 << 20))
      << "peak grew by " << (peak - before) / (1 << 20) << " MiB";
}

}  // namespace
}  // namespace platform::http
