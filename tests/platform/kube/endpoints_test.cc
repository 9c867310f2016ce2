/*
 * Checks the decoding of endpoints objects and watch events, and the cutting of a byte stream into
 * lines, all on text in memory. Decoding is lenient inside an object, where a bad address or port
 * is merely left out, but strict about the object itself: another kind, a value that is not an
 * object or broken JSON is an error. The line tests mostly go through FeedAll, which feeds one
 * reader chunk by chunk until the first error; the last one drives the reader directly to see how
 * it behaves after a failure.
 */
#include "platform/kube/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/reader.h"

namespace platform::kube {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every row must decode, even those with odd content: a subsets member of the wrong type reads as
// no subsets, and an object without a kind is accepted. What cannot be used shows up only as a
// missing address or a failing FirstPort.
TEST(DecodeEndpoints, ReadsReadyAddressesPortsAndMetadata) {
  struct Row {
    std::string name;
    std::string json;
    std::vector<std::string> ready;  // ReadyIps()
    int first_port;                  // 0: FirstPort fails
    std::string rv;
  };
  const Row rows[] = {
      {"one subset",
       R"({"kind":"Endpoints","metadata":{"name":"a","namespace":"n","resourceVersion":"7"},
           "subsets":[{"addresses":[{"ip":"10.0.0.1"},{"ip":"10.0.0.2"}],
                       "ports":[{"port":8080,"name":"grpc"}]}]})",
       {"10.0.0.1", "10.0.0.2"},
       8080,
       "7"},
      {"not ready addresses left out",
       R"({"kind":"Endpoints","metadata":{"resourceVersion":"8"},
           "subsets":[{"addresses":[{"ip":"10.0.0.1"}],"notReadyAddresses":[{"ip":"10.0.0.9"}],
                       "ports":[{"port":81}]}]})",
       {"10.0.0.1"},
       81,
       "8"},
      {"several subsets, repeated IP once, first subset's first port",
       R"({"subsets":[{"addresses":[{"ip":"10.0.0.1"}],"ports":[{"port":1},{"port":2}]},
                      {"addresses":[{"ip":"10.0.0.3"},{"ip":"10.0.0.1"}],"ports":[{"port":3}]}]})",
       {"10.0.0.1", "10.0.0.3"},
       1,
       ""},
      {"IPv6 kept, non-IP left out",
       R"({"subsets":[{"addresses":[{"ip":"fd00::1"},{"ip":"pod.example"},{"ip":7},{}],
                       "ports":[{"port":9}]}]})",
       {"fd00::1"},
       9,
       ""},
      {"no subsets", R"({"kind":"Endpoints","metadata":{"name":"a"}})", {}, 0, ""},
      {"subset without ports",
       R"({"subsets":[{"addresses":[{"ip":"10.0.0.1"}]}]})",
       {"10.0.0.1"},
       0,
       ""},
      {"port out of range", R"({"subsets":[{"ports":[{"port":70000}]}]})", {}, 0, ""},
      {"port as text", R"({"subsets":[{"ports":[{"port":"80"}]}]})", {}, 0, ""},
      {"port with fraction", R"({"subsets":[{"ports":[{"port":80.5}]}]})", {}, 0, ""},
      {"subsets of the wrong type", R"({"subsets":{"addresses":[]}})", {}, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto ep = DecodeEndpoints(std::string_view(r.json));
    ASSERT_TRUE(ep.ok()) << ep.error().Text();
    EXPECT_EQ(ep->ReadyIps(), r.ready);
    EXPECT_EQ(ep->resource_version, r.rv);
    // Asked separately from the decoding: a subset without ports still gives its addresses.
    auto port = ep->FirstPort();
    if (r.first_port == 0) {
      EXPECT_FALSE(port.ok());
    } else {
      ASSERT_TRUE(port.ok()) << port.error().Text();
      EXPECT_EQ(*port, r.first_port);
    }
  }
}

TEST(DecodeEndpoints, RefusesOtherKindsAndNonObjects) {
  struct Row {
    std::string json;
    std::string error;
  };
  // The message names the object as kind/name, with a placeholder for a part that is missing or
  // not text; a value that is no object is named by its JSON type. A kind of the wrong type is
  // refused, unlike a missing one.
  const Row rows[] = {
      {R"({"kind":"Status","metadata":{"name":"x"}})",
       "Status/x is not an object with type *v1.Endpoints"},
      {R"({"kind":"Pod"})", "Pod/<no name> is not an object with type *v1.Endpoints"},
      {R"({"kind":5})", "<no kind>/<no name> is not an object with type *v1.Endpoints"},
      {R"("text")", "string is not an object with type *v1.Endpoints"},
      {R"([1,2])", "array is not an object with type *v1.Endpoints"},
      {R"(null)", "null is not an object with type *v1.Endpoints"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    auto ep = DecodeEndpoints(std::string_view(r.json));
    ASSERT_FALSE(ep.ok());
    EXPECT_EQ(ep.error().Text(), r.error);
  }
  EXPECT_FALSE(DecodeEndpoints(std::string_view("{not json")).ok());
}

// Kind and name come from the peer and go into error texts. Here they hold 200000 bytes together,
// and the description must still fit in 200, with "..." where a part was cut.
TEST(Describe, IsBoundedWhateverTheObject) {
  std::string huge(100000, 'k');
  auto v = json::Parse(R"({"kind":")" + huge + R"(","metadata":{"name":")" + huge + R"("}})");
  ASSERT_TRUE(v.ok());
  std::string d = Describe(*v);
  EXPECT_LE(d.size(), 200u);
  EXPECT_THAT(d, HasSubstr("kkk..."));
}

TEST(DecodeWatchEvent, TakesTypeAndObject) {
  struct Row {
    std::string line;
    bool ok;
    std::string type;
  };
  // Both members are required, in either order, and the type must be text. An ERROR event decodes
  // like the others, its object being a Status, so callers have to look at the type before using
  // the object.
  const Row rows[] = {
      {R"({"type":"ADDED","object":{"kind":"Endpoints"}})", true, "ADDED"},
      {R"({"object":{},"type":"BOOKMARK"})", true, "BOOKMARK"},
      {R"({"type":"ERROR","object":{"kind":"Status","code":410}})", true, "ERROR"},
      {R"({"type":"ADDED"})", false, ""},
      {R"({"object":{}})", false, ""},
      {R"({"type":1,"object":{}})", false, ""},
      {R"([])", false, ""},
      {R"({"type":"ADDED","object":{)", false, ""},
      {"", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    auto ev = DecodeWatchEvent(r.line);
    EXPECT_EQ(ev.ok(), r.ok);
    if (ev.ok()) {
      EXPECT_EQ(ev->type, r.type);
    }
  }
}

// Feeds `chunks` and collects the lines; the error text, if any.
struct Fed {
  std::vector<std::string> lines;
  std::string error;
  // What the reader still held when feeding stopped: the start of a line whose newline had not
  // come.
  std::string pending;
};
// One reader serves all chunks, since a line begun in one chunk is finished by a later one.
// Feeding stops at the first error, and the lines delivered before it are kept.
Fed FeedAll(const std::vector<std::string>& chunks, size_t max_line) {
  Fed out;
  LineReader r(max_line);
  for (const auto& c : chunks) {
    Error err = r.Feed(c, [&](std::string_view line) {
      out.lines.emplace_back(line);
      return Error();
    });
    if (err) {
      out.error = err.Text();
      break;
    }
  }
  out.pending = std::string(r.pending());
  return out;
}

TEST(LineReader, SplitsChunksIntoLines) {
  struct Row {
    std::string name;
    std::vector<std::string> chunks;
    size_t max_line;
    std::vector<std::string> lines;
    std::string pending;
    std::string error;
  };
  // The limit counts the bytes of a line without its newline: "abcd" passes a limit of 4, "abcde"
  // does not. It is applied before any newline is seen, so "ab", "cd", "e" fails at the third
  // chunk, and nothing stays pending after such a failure.
  const Row rows[] = {
      {"one chunk, two lines", {"a\nbc\n"}, 10, {"a", "bc"}, "", ""},
      {"line across chunks", {"ab", "c\nd", "e\n"}, 10, {"abc", "de"}, "", ""},
      {"empty lines kept", {"\n\na\n"}, 10, {"", "", "a"}, "", ""},
      {"unfinished last line held", {"a\nbc"}, 10, {"a"}, "bc", ""},
      {"carriage return kept", {"a\r\n"}, 10, {"a\r"}, "", ""},
      {"line of exactly the limit", {"abcd", "\n"}, 4, {"abcd"}, "", ""},
      {"line over the limit in one chunk",
       {"ok\nabcde\n"},
       4,
       {"ok"},
       "",
       "watch line longer than 4 bytes"},
      {"line over the limit across chunks",
       {"ab", "cd", "e"},
       4,
       {},
       "",
       "watch line longer than 4 bytes"},
      {"endless line",
       {std::string(1000, 'x'), std::string(1000, 'x')},
       100,
       {},
       "",
       "watch line longer than 100 bytes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fed f = FeedAll(r.chunks, r.max_line);
    EXPECT_EQ(f.lines, r.lines);
    EXPECT_EQ(f.pending, r.pending);
    EXPECT_EQ(f.error, r.error);
  }
}

TEST(LineReader, StaysSpentAfterAnOverlongLineAndStopsOnHandlerError) {
  LineReader r(3);
  auto keep = [](std::string_view) { return Error(); };
  // An Error converts to true when it is set, so EXPECT_TRUE here expects the feed to fail.
  EXPECT_TRUE(r.Feed("abcd", keep));
  EXPECT_TRUE(r.failed());
  EXPECT_TRUE(r.Feed("a\n", keep));  // spent: the stream must start again

  LineReader s(10);
  std::vector<std::string> seen;
  // The handler's own error ends the feed and is handed back as it is; "c" is in the same chunk
  // but is not delivered.
  Error err = s.Feed("a\nb\nc\n", [&](std::string_view line) {
    seen.emplace_back(line);
    return line == "b" ? Error::New("stop") : Error();
  });
  EXPECT_EQ(err.Text(), "stop");
  EXPECT_THAT(seen, ElementsAre("a", "b"));
}

}  // namespace
}  // namespace platform::kube
