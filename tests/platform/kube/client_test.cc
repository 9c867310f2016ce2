// The client against a local HTTPS stand-in of the API server.
#include "platform/kube/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/platform/kube/fake_apiserver.h"

namespace platform::kube {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The loader takes its input from the environment, so each row sets the variables, loads, and
// compares either the resulting fields or a part of the error text.
TEST(LoadInClusterConfig, NeedsTheClusterEnvironmentAndAToken) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  struct Row {
    std::string name, host, port, token_file;
    std::string error;  // "" for success
  };
  // A path that does not exist and a file that opens but holds nothing are separate errors;
  // /dev/null serves as the empty file.
  const Row rows[] = {
      {"inside a cluster", "10.96.0.1", "443", files.token_file(), ""},
      {"no host", "", "443", files.token_file(),
       "KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"},
      {"no port", "10.96.0.1", "", files.token_file(), "must be defined"},
      {"token file missing", "10.96.0.1", "443", files.dir() + "/none",
       "k8s: service account token: open " + files.dir() + "/none: no such file or directory"},
      {"token file empty", "10.96.0.1", "443", "/dev/null",
       "k8s: service account token: /dev/null is empty"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // These live for one pass of the loop, so a row's variables are put back before the next row
    // sets its own. An empty string unsets the variable: that is how "no host" is made, and why
    // the CA path below comes out as kDefaultCaFile.
    kubetest::ScopedEnv h("KUBERNETES_SERVICE_HOST", r.host), p("KUBERNETES_SERVICE_PORT", r.port),
        t(kTokenFileEnv, r.token_file), c(kCaFileEnv, "");
    auto config = LoadInClusterConfig();
    if (r.error.empty()) {
      ASSERT_TRUE(config.ok()) << config.error().Text();
      EXPECT_EQ(config->host, r.host);
      EXPECT_EQ(config->port, r.port);
      EXPECT_EQ(config->ca_file, kDefaultCaFile);
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_THAT(config.error().Text(), HasSubstr(r.error));
      // Error texts end up in logs, so the token must not appear in them.
      EXPECT_THAT(config.error().Text(), Not(HasSubstr(kubetest::TlsFiles::kToken)));
    }
  }
}

TEST(Client, GetSendsTheBearerTokenAndReadsTheBody) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  kubetest::FakeApiServer server(files.cert(), files.key());
  server.SetObject(kubetest::EndpointsJson("action", "5", {"10.1.0.1"}));
  // Has to come after the server, whose port is known only once it is bound, and before
  // LoadInClusterConfig, which reads the variables set here.
  kubetest::ClusterEnv env(files, server.port());
  auto config = LoadInClusterConfig();
  ASSERT_TRUE(config.ok()) << config.error().Text();
  auto client = Client::New(*config);
  ASSERT_TRUE(client.ok()) << client.error().Text();

  auto body = (*client)->GetBlocking("/api/v1/namespaces/prod/endpoints/action");
  ASSERT_TRUE(body.ok()) << body.error().Text();
  auto ep = DecodeEndpoints(std::string_view(*body));
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->ReadyIps(), std::vector<std::string>{"10.1.0.1"});
  // Compared before the second GET below, which would add another entry to both lists.
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/api/v1/namespaces/prod/endpoints/action"});
  // The token file ends in a newline, yet the header must carry the token without it.
  EXPECT_EQ(server.authorizations(),
            std::vector<std::string>{std::string("Bearer ") + kubetest::TlsFiles::kToken});

  // An empty object makes the server answer 404 with a Status body; the "endpoints not found" at
  // the end of the error text is that body's message.
  server.SetObject("");
  auto missing = (*client)->GetBlocking("/api/v1/namespaces/prod/endpoints/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "k8s: GET /api/v1/namespaces/prod/endpoints/none: 404 Not Found: endpoints not found");
}

TEST(Client, RefusesAServerItCannotVerify) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  struct Row {
    std::string name, cert, key, ca;
    std::string error;
  };
  const Row rows[] = {
      {"certificate of another CA", files.cert(), files.key(), files.other_ca(),
       "certificate verify failed"},
      {"certificate for another IP", files.wrong_host_cert(), files.wrong_host_key(), files.ca(),
       "certificate verify failed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    kubetest::FakeApiServer server(r.cert, r.key);
    // With an object in place, a client that skipped the check would get a 200 and fail the test,
    // instead of passing by way of a 404.
    server.SetObject(kubetest::EndpointsJson("action", "5", {"10.1.0.1"}));
    kubetest::ClusterEnv env(files, server.port(), r.ca);
    auto config = LoadInClusterConfig();
    ASSERT_TRUE(config.ok());
    auto client = Client::New(*config);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto body = (*client)->GetBlocking("/api/v1/namespaces/prod/endpoints/action");
    ASSERT_FALSE(body.ok());
    EXPECT_THAT(body.error().Text(), StartsWith("k8s: TLS handshake with https://127.0.0.1:"));
    EXPECT_THAT(body.error().Text(), HasSubstr(r.error));
    EXPECT_EQ(server.reads(), 0);  // no request went out
  }
}

TEST(Client, MissingCaFileIsAClearError) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  // Nothing needs to listen on port 1: the error is expected from Client::New, before any GET or
  // Watch is asked for.
  InClusterConfig c{"127.0.0.1", "1", files.token_file(), files.dir() + "/no-ca.crt"};
  auto client = Client::New(c);
  ASSERT_FALSE(client.ok());
  EXPECT_THAT(client.error().Text(), StartsWith("k8s: CA file " + files.dir() + "/no-ca.crt: "));
}

// Runs one Watch to its end and returns its error and the lines it gave.
struct WatchRun {
  Error error;
  std::vector<std::string> lines;
};

// The client's coroutine runs on a thread of its own while the test's thread plays the server's
// part, sending the row's chunks and then ending the answer. Lines and error are compared once
// that thread is joined.
TEST(Client, WatchStreamsLinesAcrossChunksUntilTheAnswerEnds) {
  kubetest::TlsFiles files;
  ASSERT_TRUE(files.ok());
  struct Row {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string error;  // substring; "" for a normal end
  };
  // In the truncated row the 4 bytes discarded are {"b" after the last newline. In the endless row
  // the first 3000 bytes fit under the limit of 4096 set below, and the next 3000 take the same
  // unfinished line past it.
  const Row rows[] = {
      {"lines split across chunks", {"{\"a\":", "1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, ""},
      {"truncated last line",
       {"{\"a\":1}\n{\"b\""},
       {"{\"a\":1}"},
       "the answer ended inside a line; 4 bytes discarded"},
      {"endless line",
       {std::string(3000, 'x'), std::string(3000, 'x')},
       {},
       "watch line longer than 4096 bytes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    kubetest::FakeApiServer server(files.cert(), files.key());
    kubetest::ClusterEnv env(files, server.port());
    auto config = LoadInClusterConfig();
    ASSERT_TRUE(config.ok());
    ClientOptions options;
    options.max_line_bytes = 4096;
    auto client = Client::New(*config, options);
    ASSERT_TRUE(client.ok());

    boost::asio::io_context ioc;
    WatchRun run;
    bool done = false;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          run.error =
              co_await (*client)->Watch("/api/v1/namespaces/prod/endpoints?watch=true",
                                        std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                        [&](std::string_view line) {
                                          run.lines.emplace_back(line);
                                          return Error();
                                        });
          // Like run, done is written on thread t and read only after t.join(), so neither needs a
          // lock.
          done = true;
        },
        [](std::exception_ptr) {});
    std::thread t([&] { ioc.run(); });
    // The watch is open once the server counted it; then the test drives it.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The wait has a limit, so a client that never gets through fails the assertion below instead
    // of hanging the test.
    while (server.watches_started() < 1 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server.watches_started(), 1);
    for (const auto& c : r.chunks) server.SendWatch(c);
    // Ending the answer lets Watch return; ioc.run() then has no work left and the join can
    // finish.
    server.EndWatches();
    t.join();
    // The completion handler drops any exception that leaves the coroutine; done would then still
    // be false, and the failure shows here.
    ASSERT_TRUE(done);
    EXPECT_EQ(run.lines, r.lines);
    if (r.error.empty()) {
      EXPECT_FALSE(run.error) << run.error.Text();
    } else {
      EXPECT_THAT(run.error.Text(), HasSubstr(r.error));
    }
  }
}

}  // namespace
}  // namespace platform::kube
