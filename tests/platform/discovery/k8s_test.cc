// The "k8s" source against a local HTTPS stand-in of the Kubernetes API.
#include "platform/discovery/k8s.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/discovery/source.h"
#include "tests/platform/discovery/fake_listener.h"
#include "tests/platform/kube/fake_apiserver.h"
#include "tests/support/console_capture.h"

namespace platform::discovery {
namespace {

using kubetest::EndpointsJson;
using kubetest::WatchLine;
using ::testing::HasSubstr;
using ::testing::Not;

// Polls done() every 5 ms on the calling thread and gives false once the limit has passed. The
// condition is tested before the clock, so one that already holds returns true without sleeping.
// Tests need it because watch events reach the listener some time after they are sent.
template <class F>
bool Eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The result is empty both when no set has arrived and when the last set was empty, so a test that
// expects an empty set must also look at the number of sets. Sorting makes the comparison
// independent of the order in which the source lists addresses.
std::vector<std::string> LastSet(const FakeListener& l) {
  auto sets = l.sets();
  return sets.empty() ? std::vector<std::string>{} : Sorted(sets.back());
}

// Retries wait 10 to 50 ms here, which keeps the tests that break a watch short.
K8sOptions FastOptions() {
  K8sOptions o;
  o.first_backoff = std::chrono::milliseconds(10);
  o.max_backoff = std::chrono::milliseconds(50);
  return o;
}

// Builds the source directly, because BuildSource as used here takes no options. The source keeps
// calling the listener while it lives, so tests declare the listener first: locals are destroyed
// in reverse order and the source goes before it.
Result<std::unique_ptr<AddressSource>> Make(const std::string& target, FakeListener& listener,
                                            const K8sOptions& options = FastOptions()) {
  return NewK8sSource(ParseTarget(target), listener, options);
}

TEST(ParseK8sTarget, SplitsNamespaceServiceAndPort) {
  struct Row {
    std::string target;
    std::string ns, service;
    int port;
    std::string error;  // "" for success
  };
  // An empty namespace becomes "default", and surplus slashes around the service are dropped.
  // Everything after the first colon is the port, hence the "80:90" in the error. 99999999999
  // already fails as a number, while 0 and -1 parse and then fail the range check. A port of 0 in
  // the result means that the target named none, which is not the same as writing ":0".
  const Row rows[] = {
      {"k8s://prod/action:8080", "prod", "action", 8080, ""},
      {"k8s:///action:8080", "default", "action", 8080, ""},
      {"k8s://prod/action", "prod", "action", 0, ""},
      {"k8s://prod//action:81//", "prod", "action", 81, ""},
      {"k8s://prod/action:+81", "prod", "action", 81, ""},
      {"k8s://prod/action:x", "", "", 0, R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {"k8s://prod/action:", "", "", 0, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"k8s://prod/action:80:90", "", "", 0, R"(strconv.Atoi: parsing "80:90": invalid syntax)"},
      {"k8s://prod/action:99999999999", "", "", 0,
       R"(strconv.Atoi: parsing "99999999999": value out of range)"},
      {"k8s://prod/action:0", "", "", 0, "k8s: port 0 out of range"},
      {"k8s://prod/action:-1", "", "", 0, "k8s: port -1 out of range"},
      {"k8s://prod/", "", "", 0, "k8s: no service name"},
      {"k8s://prod/:80", "", "", 0, "k8s: no service name"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    auto t = ParseK8sTarget(ParseTarget(r.target));
    if (r.error.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().Text();
      EXPECT_EQ(*t, (K8sTarget{r.ns, r.service, r.port}));
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_THAT(t.error().Text(), HasSubstr(r.error));
    }
  }
}

// Goes through BuildSource, so the lookup by scheme is covered too, including that "K8S" in
// capitals finds the same source.
TEST(K8sSource, RegisteredForTheSchemeAndReadsTheDefaultNamespace) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  struct Row {
    std::string target;
    std::string path;  // of the read
  };
  const Row rows[] = {
      {"k8s:///action:8080", "/api/v1/namespaces/default/endpoints/action"},
      {"K8S://prod/action:8080/", "/api/v1/namespaces/prod/endpoints/action"},
      {"k8s://prod//action", "/api/v1/namespaces/prod/endpoints/action"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    kubetest::FakeApiServer server(files.cert(), files.key());
    server.SetObject(EndpointsJson("action", "1", {"10.0.0.1"}));
    // The environment must point at the running server before the source is built, and it needs
    // the port the server got, so the server comes first.
    kubetest::ClusterEnv env(files, server.port());
    FakeListener listener;
    auto source = BuildSource(r.target, listener);
    ASSERT_TRUE(source.ok()) << source.error().Text();
    // No waiting is needed: the first read and the first set happen before BuildSource returns.
    ASSERT_FALSE(server.targets().empty());
    EXPECT_EQ(server.targets().front(), r.path);
    // The third target names no port, so its 8080 comes from the object that EndpointsJson builds.
    EXPECT_EQ(LastSet(listener), std::vector<std::string>{"10.0.0.1:8080"});
  }
}

// Drives one watch through a chain of events and checks the set after each step. The steps build
// on each other, so their order and their rising versions matter.
TEST(K8sSource, SetFollowsAddedUpdatedAndDeletedObjects) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  kubetest::FakeApiServer server(files.cert(), files.key());
  server.SetObject(EndpointsJson("action", "1", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.9"}));
  kubetest::ClusterEnv env(files, server.port());
  testsupport::ConsoleCapture console;
  FakeListener listener;
  auto source = Make("k8s://prod/action:8080", listener);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  // The not-ready address 10.0.0.9 is left out.
  EXPECT_EQ(LastSet(listener), (std::vector<std::string>{"10.0.0.1:8080", "10.0.0.2:8080"}));

  // Until the watch has begun, the last request is still the read, and targets().back() would give
  // that one.
  ASSERT_TRUE(Eventually([&] { return server.watches_started() == 1; }));
  std::string watch = server.targets().back();
  EXPECT_THAT(watch, HasSubstr("/api/v1/namespaces/prod/endpoints?watch=true"));
  // The watch covers the namespace's whole endpoints collection, and the selector (%3D is an
  // escaped '=') narrows it to the one object. Starting at resourceVersion=1, the version just
  // read, leaves no gap between read and watch.
  EXPECT_THAT(watch, HasSubstr("fieldSelector=metadata.name%3Daction"));
  EXPECT_THAT(watch, HasSubstr("resourceVersion=1"));

  struct Step {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> want;  // the set handed over after the lines
  };
  // MODIFIED replaces the set, ADDED joins its addresses to it and DELETED takes its addresses
  // out. From {1, 2}, version 2 gives {2, 3}; a second version 2 with .7 is ignored; version 3
  // adds .4 for {2, 3, 4}; deleting .2 and .3 leaves {4}.
  const Step steps[] = {
      {"updated with a new version: the whole set is replaced",
       {WatchLine("MODIFIED", EndpointsJson("action", "2", {"10.0.0.2", "10.0.0.3"}))},
       {"10.0.0.2:8080", "10.0.0.3:8080"}},
      {"an update of the same version is not applied; an added object adds",
       {WatchLine("MODIFIED", EndpointsJson("action", "2", {"10.0.0.7"})),
        WatchLine("ADDED", EndpointsJson("action", "3", {"10.0.0.4"}))},
       {"10.0.0.2:8080", "10.0.0.3:8080", "10.0.0.4:8080"}},
      {"a deleted object removes its addresses",
       {WatchLine("DELETED", EndpointsJson("action", "4", {"10.0.0.2", "10.0.0.3"}))},
       {"10.0.0.4:8080"}},
      {"not-ready addresses of an update are left out",
       {WatchLine("MODIFIED", EndpointsJson("action", "5", {"10.0.0.5"}, {"10.0.0.4"}))},
       {"10.0.0.5:8080"}},
      {"a bookmark changes nothing; the last address leaves",
       {WatchLine("BOOKMARK", R"({"kind":"Endpoints","metadata":{"resourceVersion":"6"}})"),
        WatchLine("DELETED", EndpointsJson("action", "7", {"10.0.0.5"}))},
       {}},
      {"addresses come back",
       {WatchLine("ADDED", EndpointsJson("action", "8", {"10.0.0.6"}))},
       {"10.0.0.6:8080"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    size_t before = listener.sets().size();
    for (const auto& line : s.lines) server.SendWatch(line);
    ASSERT_TRUE(Eventually([&] { return listener.sets().size() > before; }));
    // Exactly one more set, even for the steps that send two lines. The line without effect is
    // sent first, so it has been dealt with by the time the other one's set arrives.
    EXPECT_EQ(listener.sets().size(), before + 1);
    EXPECT_EQ(LastSet(listener), s.want);
  }
  // The empty set was refused by the listener: an error record says so.
  EXPECT_TRUE(console.WaitFor("bad resolver state"));
  EXPECT_EQ(server.watches_started(), 1);  // one watch followed it all
}

TEST(K8sSource, TargetWithoutPortTakesTheFirstSubsetsPort) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  struct Row {
    std::string name;
    std::string object;  // "" for none (404)
    std::vector<std::string> want;
    std::string error;
  };
  const std::string two_ports =
      R"({"kind":"Endpoints","metadata":{"name":"action","resourceVersion":"3"},"subsets":[
           {"addresses":[{"ip":"10.0.0.1"}],"ports":[{"port":9090},{"port":9091}]},
           {"addresses":[{"ip":"10.0.0.2"}],"ports":[{"port":7070}]}]})";
  // In the "no subsets" row the JSON has no namespace, and the message shows an empty one before
  // the slash, not the target's "prod". The final 0 in the "no ports" row makes EndpointsJson
  // leave the ports out.
  const Row rows[] = {
      {"first port of the first subset", two_ports, {"10.0.0.1:9090", "10.0.0.2:9090"}, ""},
      {"no subsets",
       R"({"kind":"Endpoints","metadata":{"name":"action"}})",
       {},
       "k8s: no port for target: endpoints /action has no subsets"},
      {"no ports",
       EndpointsJson("action", "1", {"10.0.0.1"}, {}, 0),
       {},
       "has no ports in its first subset"},
      {"no object", "", {}, "404 Not Found: endpoints not found"},
      {"object of another kind",
       R"({"kind":"Service","metadata":{"name":"action"}})",
       {},
       "Service/action is not an object with type *v1.Endpoints"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    kubetest::FakeApiServer server(files.cert(), files.key());
    server.SetObject(r.object);
    kubetest::ClusterEnv env(files, server.port());
    FakeListener listener;
    auto source = Make("k8s://prod/action", listener);
    if (r.error.empty()) {
      ASSERT_TRUE(source.ok()) << source.error().Text();
      EXPECT_EQ(LastSet(listener), r.want);
      EXPECT_EQ(server.reads(), 2);  // once for the port, once for the set
    } else {
      ASSERT_FALSE(source.ok());
      EXPECT_THAT(source.error().Text(), HasSubstr(r.error));
      // When the port cannot be found, construction fails before the listener has been handed
      // anything.
      EXPECT_TRUE(listener.sets().empty());
    }
  }
}

// The server is sound and holds a good object, so each row fails for the one setting it spoils.
// All rows share the server, which lets the read count at the end speak for all of them.
TEST(K8sSource, ConstructionFailsClearly) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  kubetest::FakeApiServer server(files.cert(), files.key());
  server.SetObject(EndpointsJson("action", "1", {"10.0.0.1"}));
  struct Row {
    std::string name, host, token_file, ca_file;
    std::string error;
  };
  const Row rows[] = {
      {"not in a cluster", "", files.token_file(), files.ca(),
       "KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"},
      {"token file missing", "127.0.0.1", files.dir() + "/no-token", files.ca(),
       "k8s: service account token: open " + files.dir() + "/no-token: no such file or directory"},
      {"wrong CA", "127.0.0.1", files.token_file(), files.other_ca(),
       "k8s: TLS handshake with https://127.0.0.1:" + std::to_string(server.port()) +
           ": certificate verify failed"},
      {"CA file missing", "127.0.0.1", files.token_file(), files.dir() + "/no-ca",
       "k8s: CA file " + files.dir() + "/no-ca"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // These objects last until the end of the loop body, so the variables stay in place while
    // BuildSource runs.
    kubetest::ScopedEnv h("KUBERNETES_SERVICE_HOST", r.host),
        p("KUBERNETES_SERVICE_PORT", std::to_string(server.port())),
        t("ACTION_K8S_TOKEN_FILE", r.token_file), c("ACTION_K8S_CA_FILE", r.ca_file);
    FakeListener listener;
    auto source = BuildSource("k8s://prod/action:8080", listener);
    ASSERT_FALSE(source.ok());
    EXPECT_THAT(source.error().Text(), HasSubstr(r.error));
    EXPECT_TRUE(listener.sets().empty());
  }
  EXPECT_EQ(server.reads(), 0);  // nothing was read from a server not verified
}

// An event that is valid JSON but holds the wrong object is logged and passed over, unlike a line
// that is not JSON, which ends the watch.
TEST(K8sSource, ObjectOfAnotherKindIsLoggedAndSkipped) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  kubetest::FakeApiServer server(files.cert(), files.key());
  server.SetObject(EndpointsJson("action", "1", {"10.0.0.1"}));
  kubetest::ClusterEnv env(files, server.port());
  testsupport::ConsoleCapture console;
  FakeListener listener;
  auto source = Make("k8s://prod/action:8080", listener);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  ASSERT_TRUE(Eventually([&] { return server.watches_started() == 1; }));

  server.SendWatch(WatchLine("ADDED", R"({"kind":"Pod","metadata":{"name":"x"}})"));
  // A bare JSON string has neither kind nor name, so the log calls it by its JSON type, "string".
  server.SendWatch(WatchLine("MODIFIED", R"("just text")"));
  server.SendWatch(WatchLine("ADDED", EndpointsJson("action", "2", {"10.0.0.2"})));
  // One set from the first read and one from the last event. Events are handled in order, so the
  // two skipped ones are already past and gave no set of their own.
  ASSERT_TRUE(Eventually([&] { return listener.sets().size() == 2; }));
  EXPECT_EQ(LastSet(listener), (std::vector<std::string>{"10.0.0.1:8080", "10.0.0.2:8080"}));
  EXPECT_TRUE(console.WaitFor("Pod/x is not an object with type *v1.Endpoints"));
  EXPECT_TRUE(console.WaitFor("string is not an object with type *v1.Endpoints"));
  EXPECT_EQ(server.watches_started(), 1);  // skipped, not a reason to start again
}

// However a watch ends, the source must read the object again and open a new watch from the
// version it then finds. Each row ends the first watch in a different way and then runs the same
// checks.
TEST(K8sSource, WatchStartsAgainAfterABrokenStream) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  struct Row {
    std::string name;
    std::vector<std::string> chunks;
    bool end;         // the server ends the answer after the chunks
    std::string log;  // the error record written
  };
  // Where end is false the server keeps the stream open, so the source has to give up on it by
  // itself. The endless line needs both chunks: 3000 bytes are under the limit of 4096, 6000
  // without a newline are over it. A clean end has an empty log text, and no record is looked for.
  const Row rows[] = {
      {"truncated last line",
       {R"({"type":"ADDED","object":{"kind":"End)"},
       true,
       "the answer ended inside a line"},
      {"endless line over the limit",
       {std::string(3000, ' '), std::string(3000, ' ')},
       false,
       "watch line longer than 4096 bytes"},
      {"an ERROR event (version too old)",
       {WatchLine("ERROR", R"({"kind":"Status","code":410,"message":"too old resource version"})")},
       false,
       "k8s: watch error: too old resource version"},
      {"a line that is not JSON", {"garbage\n"}, false, "k8s: watch event: "},
      {"the server ends the answer cleanly", {}, true, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    kubetest::FakeApiServer server(files.cert(), files.key());
    server.SetObject(EndpointsJson("action", "1", {"10.0.0.1"}));
    kubetest::ClusterEnv env(files, server.port());
    testsupport::ConsoleCapture console;
    FakeListener listener;
    K8sOptions options = FastOptions();
    options.client.max_line_bytes = 4096;
    auto source = Make("k8s://prod/action:8080", listener, options);
    ASSERT_TRUE(source.ok()) << source.error().Text();
    // The first read and its watch must be in place before the object changes; otherwise there
    // would be no open stream for the chunks to break.
    ASSERT_TRUE(Eventually([&] { return server.watches_started() == 1; }));

    // The next read after the restart finds a changed object.
    server.SetObject(EndpointsJson("action", "2", {"10.0.0.2"}));
    for (const auto& c : r.chunks) server.SendWatch(c);
    if (r.end) server.EndWatches();
    ASSERT_TRUE(Eventually([&] { return server.watches_started() >= 2; }));
    EXPECT_GE(server.reads(), 2);
    if (!r.log.empty()) {
      EXPECT_TRUE(console.WaitFor(r.log));
    }
    ASSERT_TRUE(
        Eventually([&] { return LastSet(listener) == std::vector<std::string>{"10.0.0.2:8080"}; }));
    // The new watch starts from the version of the new read and is followed.
    EXPECT_THAT(server.targets().back(), HasSubstr("resourceVersion=2"));
    // Counted before sending, so that the wait below can only end with a set that came after this
    // point, which shows that the new watch is being followed.
    size_t before = listener.sets().size();
    server.SendWatch(WatchLine("ADDED", EndpointsJson("action", "3", {"10.0.0.3"})));
    ASSERT_TRUE(Eventually([&] { return listener.sets().size() > before; }));
    EXPECT_EQ(LastSet(listener), (std::vector<std::string>{"10.0.0.2:8080", "10.0.0.3:8080"}));
  }
}

TEST(K8sSource, ResyncReadsTheObjectAgain) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  kubetest::FakeApiServer server(files.cert(), files.key());
  server.SetObject(EndpointsJson("action", "1", {"10.0.0.1"}));
  kubetest::ClusterEnv env(files, server.port());
  FakeListener listener;
  K8sOptions options = FastOptions();
  // The period also travels in the watch request as timeoutSeconds=1, asking the server to end the
  // watch after that time.
  options.resync_period = std::chrono::seconds(1);
  auto source = Make("k8s://prod/action:8080", listener, options);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  // With a period this short a second watch may already have begun.
  ASSERT_TRUE(Eventually([&] { return server.watches_started() >= 1; }));
  // Request 0 is the read and request 1 the first watch, as the target names its port and needs no
  // extra read. A fixed index is used because the last request may already belong to the next
  // round.
  EXPECT_THAT(server.targets().at(1), HasSubstr("watch=true"));
  EXPECT_THAT(server.targets().at(1), HasSubstr("timeoutSeconds=1"));
  // A change the watch never reported is found by the next full read.
  server.SetObject(EndpointsJson("action", "9", {"10.0.0.8", "10.0.0.9"}));
  // No event is sent for version 9, so these addresses can only come from reading the object
  // again.
  ASSERT_TRUE(Eventually([&] {
    return LastSet(listener) == std::vector<std::string>{"10.0.0.8:8080", "10.0.0.9:8080"};
  }));
  EXPECT_TRUE(Eventually([&] { return server.watches_started() >= 2; }));  // and watches again
}

TEST(K8sSource, SendsTheBearerTokenAndNeverLogsIt) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  kubetest::FakeApiServer server(files.cert(), files.key());
  server.SetObject(EndpointsJson("action", "1", {"10.0.0.1"}));
  kubetest::ClusterEnv env(files, server.port());
  testsupport::ConsoleCapture console;
  FakeListener listener;
  // Without a port in the target there is an extra read to find it, so that request's header is
  // checked as well.
  auto source = Make("k8s://prod/action", listener);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  ASSERT_TRUE(Eventually([&] { return server.watches_started() == 1; }));
  // Some error records, then a restart.
  server.SendWatch(WatchLine("ADDED", R"({"kind":"Secret","metadata":{"name":"s"}})"));
  // The Secret event is only logged; this line, not being JSON, is what ends the watch and brings
  // on the restart.
  server.SendWatch("garbage\n");
  ASSERT_TRUE(Eventually([&] { return server.watches_started() == 2; }));
  // Waits until an error record has been captured, since a search for the token in an empty log
  // would prove nothing.
  ASSERT_TRUE(console.WaitFor("Secret/s is not an object"));
  auto auth = server.authorizations();
  ASSERT_GE(auth.size(), 4u);  // two reads, two watches
  for (const auto& a : auth) EXPECT_EQ(a, std::string("Bearer ") + kubetest::TlsFiles::kToken);
  EXPECT_THAT(console.Text(), Not(HasSubstr(kubetest::TlsFiles::kToken)));
}

// Destroying the source must end its background work quickly in both states it can be waiting in,
// on the open stream or between two attempts, and the listener must get nothing afterwards.
TEST(K8sSource, DestructionStopsTheWatchPromptly) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  struct Row {
    std::string name;
    bool break_watch;  // the source is then waiting out its back-off
  };
  const Row rows[] = {{"while watching", false}, {"while waiting to retry", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    kubetest::FakeApiServer server(files.cert(), files.key());
    server.SetObject(EndpointsJson("action", "1", {"10.0.0.1"}));
    kubetest::ClusterEnv env(files, server.port());
    testsupport::ConsoleCapture console;
    FakeListener listener;
    K8sOptions options;
    // Far longer than the 10 second bound below: a destructor that sat out the back-off would fail
    // the test.
    options.first_backoff = std::chrono::minutes(10);
    auto source = Make("k8s://prod/action:8080", listener, options);
    ASSERT_TRUE(source.ok()) << source.error().Text();
    ASSERT_TRUE(Eventually([&] { return server.watches_started() == 1; }));
    if (r.break_watch) {
      server.SendWatch("garbage\n");
      // The record shows that the source has given up the broken watch, so what follows is the
      // wait before the next attempt.
      ASSERT_TRUE(console.WaitFor("k8s: watch event: "));
    }
    auto start = std::chrono::steady_clock::now();
    // The arrow goes through the Result to the unique_ptr it holds, so this destroys the source
    // itself and leaves the Result with a null pointer.
    source->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Taken after the destruction, since sets delivered before it are allowed. The event sent next
    // must not raise the count.
    size_t sets = listener.sets().size();
    server.SendWatch(WatchLine("ADDED", EndpointsJson("action", "2", {"10.0.0.2"})));
    EXPECT_EQ(listener.sets().size(), sets);
  }
}

}  // namespace
}  // namespace platform::discovery
