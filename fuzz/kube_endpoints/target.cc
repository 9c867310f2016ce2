// Endpoints objects and watch events come from the Kubernetes API server.
// Properties beyond not crashing: decoding is deterministic; every decoded
// IP is an IP literal and, when the text has no escapes, a piece of it;
// encoding the decoded object and decoding it again keeps its addresses and
// ports and is a fixed point;
// a refusal is a "not an endpoints object" error only for valid JSON; the
// short form of any object stays short.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/kube/endpoints.h"

namespace {

using platform::kube::Endpoints;

bool IsIp(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string Encode(const Endpoints& e) {
  std::string out;
  platform::json::Writer w(out);
  w.BeginObject();
  if (!e.kind.empty()) {
    w.Key("kind");
    w.String(e.kind);
  }
  w.Key("metadata");
  w.BeginObject();
  w.Key("name");
  w.String(e.name);
  w.Key("namespace");
  w.String(e.namespace_);
  w.Key("resourceVersion");
  w.String(e.resource_version);
  w.EndObject();
  w.Key("subsets");
  w.BeginArray();
  for (const auto& s : e.subsets) {
    w.BeginObject();
    w.Key("addresses");
    w.BeginArray();
    for (const auto& ip : s.ready_ips) {
      w.BeginObject();
      w.Key("ip");
      w.String(ip);
      w.EndObject();
    }
    w.EndArray();
    w.Key("ports");
    w.BeginArray();
    for (int p : s.ports) {
      w.BeginObject();
      w.Key("port");
      w.Int(p);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto first = platform::kube::DecodeEndpoints(text);
  auto second = platform::kube::DecodeEndpoints(text);
  FUZZ_CHECK(first.ok() == second.ok(), "deterministic outcome");
  if (first.ok()) {
    FUZZ_CHECK(*first == *second, "deterministic object");
    const bool escapes = text.find('\\') != std::string_view::npos;
    for (const auto& s : first->subsets) {
      for (const auto& ip : s.ready_ips) {
        FUZZ_CHECK(IsIp(ip), "ready IPs are IP literals");
        FUZZ_CHECK(escapes || text.find(ip) != std::string_view::npos, "IPs come from the text");
      }
      for (int p : s.ports) FUZZ_CHECK(p >= 0 && p <= 65535, "ports in range");
    }
    for (const auto& ip : first->ReadyIps()) FUZZ_CHECK(IsIp(ip), "ReadyIps are IPs");
    auto port = first->FirstPort();
    if (port.ok()) FUZZ_CHECK(*port >= 1 && *port <= 65535, "a first port in range");
    // The writer mends invalid UTF-8 in texts, so the texts are compared
    // after one round; the addresses and ports must survive it unchanged.
    auto again = platform::kube::DecodeEndpoints(std::string_view(Encode(*first)));
    FUZZ_CHECK(again.ok() && again->subsets == first->subsets, "addresses survive a round");
    auto third = platform::kube::DecodeEndpoints(std::string_view(Encode(*again)));
    FUZZ_CHECK(third.ok() && *third == *again, "decode after encode is a fixed point");
  } else {
    FUZZ_CHECK(first.error().Text() == second.error().Text(), "deterministic error");
    auto parsed = platform::json::Parse(text);
    const bool not_endpoints =
        first.error().Text().ends_with(" is not an object with type *v1.Endpoints");
    FUZZ_CHECK(parsed.ok() == not_endpoints, "only valid JSON is refused for its kind");
    if (parsed.ok())
      FUZZ_CHECK(!platform::kube::IsEndpointsObject(*parsed), "refused for a reason");
  }

  auto ev = platform::kube::DecodeWatchEvent(text);
  if (ev.ok()) {
    FUZZ_CHECK(platform::kube::Describe(ev->object).size() <= 200, "short form stays short");
    FUZZ_CHECK(platform::kube::StatusMessage(ev->object).size() <= 515, "message bounded");
  }
  return 0;
}
