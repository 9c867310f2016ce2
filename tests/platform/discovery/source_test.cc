/*
 * Checks how a target string becomes a set of server addresses, from the text helpers up to whole
 * sources. The parsers are driven alone with tables of input and expected pieces, an
 * AddressPublisher is fed lists directly, and the remaining tests go through BuildSource and read
 * what reached the listener. Direct lists and literal addresses are expected at the listener by
 * the time BuildSource returns; names that need a lookup arrive later from another thread and are
 * polled for.
 */
#include "platform/discovery/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/discovery/fake_listener.h"

namespace platform::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Polls `done` until it holds or 20 s pass.
template <class F>
bool Eventually(F done) {
  // The condition is tested before the clock, so one that already holds returns without sleeping,
  // and a wait can overrun the limit by about one sleep.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ParseTarget, SplitsSchemeAuthorityAndEndpoint) {
  struct Row {
    std::string target;
    bool has_scheme;
    std::string scheme, rest, authority, endpoint;
  };
  const Row rows[] = {
      {"direct:///a:1,b:2", true, "direct", "///a:1,b:2", "", "a:1,b:2"},
      {"etcd://h1:2379,h2:2379/action.rpc", true, "etcd", "//h1:2379,h2:2379/action.rpc",
       "h1:2379,h2:2379", "action.rpc"},
      {"DNS:///localhost:80", true, "dns", "///localhost:80", "", "localhost:80"},
      {"dns://ns:53/host:80", true, "dns", "//ns:53/host:80", "ns:53", "host:80"},
      {"k8s://prod/action:8080", true, "k8s", "//prod/action:8080", "prod", "action:8080"},
      {"ipv4:127.0.0.1:5", true, "ipv4", "127.0.0.1:5", "", "127.0.0.1:5"},
      // No scheme: digits, brackets or nothing before the colon.
      {"127.0.0.1:8080", false, "", "", "", "127.0.0.1:8080"},
      {"[::1]:8080", false, "", "", "", "[::1]:8080"},
      {"plainhost", false, "", "", "", "plainhost"},
      {":80", false, "", "", "", ":80"},
      // A host name reads as a scheme; the registry sends it to dns.
      {"localhost:8080", true, "localhost", "8080", "", "8080"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    ParsedTarget t = ParseTarget(r.target);
    EXPECT_EQ(t.has_scheme, r.has_scheme);
    EXPECT_EQ(t.scheme, r.scheme);
    EXPECT_EQ(t.rest, r.rest);
    EXPECT_EQ(t.authority, r.authority);
    EXPECT_EQ(t.endpoint, r.endpoint);
  }
}

TEST(SplitDirect, TrimsSlashesAndDropsEmptyPieces) {
  struct Row {
    std::string endpoint;
    std::vector<std::string> want;
  };
  // Input made only of commas or slashes must give an empty list, not a list holding an empty
  // string.
  const Row rows[] = {
      {"///192.0.2.5:8080,,192.0.2.6:8080", {"192.0.2.5:8080", "192.0.2.6:8080"}},
      {"//a:1/", {"a:1"}},
      {"a:1,b:2,", {"a:1", "b:2"}},
      {",,,", {}},
      {"///", {}},
      {"", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.endpoint);
    EXPECT_EQ(SplitDirect(r.endpoint), r.want);
  }
}

TEST(SplitHostPort, ReadsTheStandardFormsAndRefusesBadOnes) {
  struct Row {
    std::string text;
    std::string host, port, error;  // error: a part of the error text
  };
  // An empty `error` marks a row that must parse. A port that is left out becomes the 443 passed
  // below, but a colon with nothing after it is an error, and so is a number outside 1 to 65535.
  const Row rows[] = {
      {"localhost:80", "localhost", "80", ""},
      {"localhost", "localhost", "443", ""},
      {"[::1]:9000", "::1", "9000", ""},
      {"[::1]", "::1", "443", ""},
      {"::1", "::1", "443", ""},
      {"10.0.0.1:65535", "10.0.0.1", "65535", ""},
      {":80", "", "", "missing host"},
      {"[]:80", "", "", "missing host"},
      {"host:", "", "", "bad port"},
      {"host:0", "", "", "bad port"},
      {"host:65536", "", "", "bad port"},
      {"host:http", "", "", "bad port"},
      {"host:123456", "", "", "bad port"},
      {"[::1:80", "", "", "missing ']'"},
      {"[::1]x80", "", "", "after ']'"},
      {"a:b:c", "", "", "too many colons"},
      {"etcd://h:2379/key", "", "", "too many colons"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto hp = SplitHostPort(r.text, "443");
    if (r.error.empty()) {
      // ASSERT stops the test here, because reading host and port through `hp->` needs a value.
      ASSERT_TRUE(hp.ok()) << hp.error().Text();
      EXPECT_EQ(hp->host, r.host);
      EXPECT_EQ(hp->port, r.port);
    } else {
      ASSERT_FALSE(hp.ok());
      EXPECT_THAT(hp.error().Text(), ::testing::HasSubstr(r.error));
    }
  }
}

std::vector<std::string> Addresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("192.0.2." + std::to_string(i + 1) + ":8080");
  return out;
}

TEST(AddressPublisher, HandsAtMost32DistinctAddressesDrawnAgainAtEveryChange) {
  FakeListener listener;
  // A fixed seed, so the comparison of the two draws below does not hinge on a random start.
  AddressPublisher publisher(listener, /*seed=*/7);
  const auto all = Addresses(40);
  const std::set<std::string> universe(all.begin(), all.end());
  // Publish returns an Error, which tests true on failure, so ASSERT_FALSE means that the listener
  // took the set.
  ASSERT_FALSE(publisher.Publish(all));
  ASSERT_FALSE(publisher.Publish(all));
  auto sets = listener.sets();
  ASSERT_EQ(sets.size(), 2u);
  for (const auto& set : sets) {
    // 40 addresses go in and 32 come out. The std::set below would be smaller than the list if an
    // address had been drawn twice.
    EXPECT_EQ(set.size(), kSubsetLimit);
    std::set<std::string> distinct(set.begin(), set.end());
    EXPECT_EQ(distinct.size(), set.size());
    for (const auto& a : set) EXPECT_TRUE(universe.count(a)) << a;
  }
  // A fresh draw: the chosen members (not only their order) differ.
  EXPECT_NE(std::set<std::string>(sets[0].begin(), sets[0].end()),
            std::set<std::string>(sets[1].begin(), sets[1].end()));

  // Up to the limit, everything passes.
  const auto few = Addresses(32);
  ASSERT_FALSE(publisher.Publish(few));
  // Compared as sets, since the order handed over need not be the order published.
  auto last = listener.sets().back();
  EXPECT_EQ(std::set<std::string>(last.begin(), last.end()),
            std::set<std::string>(few.begin(), few.end()));
  // The listener's refusal comes back.
  EXPECT_EQ(publisher.Publish({}).Text(), kBadResolverState);
}

TEST(BuildSource, DirectHandsOverTheListOnceAndARefusalEndsConstruction) {
  FakeListener listener;
  auto source = BuildSource("direct:///192.0.2.5:8080,,192.0.2.6:8080", listener);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  // The set is already there when BuildSource returns, so nothing is polled. The doubled comma
  // adds no third address.
  ASSERT_EQ(listener.sets().size(), 1u);
  EXPECT_THAT(listener.sets()[0], UnorderedElementsAre("192.0.2.5:8080", "192.0.2.6:8080"));

  FakeListener empty;
  // Only separators, so the list is empty. The listener's refusal becomes BuildSource's own error
  // and no source is returned.
  auto refused = BuildSource("direct:///,,/", empty);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), kBadResolverState);
}

TEST(BuildSource, LiteralAddressesAreCheckedAndGetTheDefaultPort) {
  FakeListener v4;
  ASSERT_TRUE(BuildSource("ipv4:127.0.0.1:5000,127.0.0.2", v4).ok());
  EXPECT_THAT(v4.sets().at(0), UnorderedElementsAre("127.0.0.1:5000", "127.0.0.2:443"));
  FakeListener v6;
  ASSERT_TRUE(BuildSource("ipv6:[::1]:5000", v6).ok());
  EXPECT_THAT(v6.sets().at(0), ElementsAre("[::1]:5000"));

  // In order: an IPv6 address under ipv4, an IPv4 address under ipv6, a host name where a literal
  // is required, and port 0.
  for (const char* bad : {"ipv4:::1", "ipv6:127.0.0.1:80", "ipv4:host:80", "ipv4:1.2.3.4:0"}) {
    FakeListener l;
    auto source = BuildSource(bad, l);
    EXPECT_FALSE(source.ok()) << bad;
    // A bad address must be found before the listener is called.
    EXPECT_THAT(l.sets(), IsEmpty()) << bad;
  }
}

TEST(BuildSource, StandardNamesAreLookedUpOnTheSourcesThread) {
  for (const char* target : {"dns:///localhost:8123", "localhost:8123", "dns:localhost:8123"}) {
    SCOPED_TRACE(target);
    FakeListener listener;
    auto source = BuildSource(target, listener);
    ASSERT_TRUE(source.ok()) << source.error().Text();
    // BuildSource may return before the lookup has finished, so indexing `sets()[0]` is valid only
    // after this wait.
    ASSERT_TRUE(Eventually([&] { return !listener.sets().empty(); }));
    // Contains rather than an exact list, because localhost may resolve to ::1 as well.
    EXPECT_THAT(listener.sets()[0], ::testing::Contains("127.0.0.1:8123"));
    EXPECT_THAT(listener.errors(), IsEmpty());
  }
  // A literal is "looked up" too, and a missing port is 443.
  FakeListener literal;
  auto source = BuildSource("127.0.0.1", literal);
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(Eventually([&] { return !literal.sets().empty(); }));
  EXPECT_THAT(literal.sets()[0], ElementsAre("127.0.0.1:443"));
}

TEST(BuildSource, RefusesWhatTheStandardFormsCannotMean) {
  // In order: a name server given as authority, an empty endpoint, a port above 65535, a bracket
  // left open and a missing host. BuildSource itself must fail for these, rather than return a
  // source that reports the error later.
  for (const char* target :
       {"dns://192.0.2.53/localhost:80", "dns:///", "dns:///host:99999", "[::1", ":80"}) {
    FakeListener listener;
    auto source = BuildSource(target, listener);
    EXPECT_FALSE(source.ok()) << target;
  }
}

TEST(RegisterScheme, ANewSchemeIsFoundCaseBlind) {
  std::string seen;
  RegisterScheme(
      "Unit-Test",
      [&seen](const ParsedTarget& t, AddressListener& l) -> Result<std::unique_ptr<AddressSource>> {
        seen = t.authority + "|" + t.endpoint;
        // The builder hands over its addresses before it returns; a refusal converts to the
        // Result's error, so no source is made.
        if (Error e = l.UpdateAddresses({"192.0.2.9:1"})) return e;
        // A plain AddressSource is enough, as there is nothing left to deliver.
        return std::unique_ptr<AddressSource>(std::make_unique<AddressSource>());
      });
  FakeListener listener;
  ASSERT_TRUE(BuildSource("UNIT-TEST://hosts/key", listener).ok());
  EXPECT_EQ(seen, "hosts|key");
  EXPECT_THAT(listener.sets().at(0), ElementsAre("192.0.2.9:1"));
}

}  // namespace
}  // namespace platform::discovery
