/*
 * Turns a target string into a running address source and holds helpers for splitting addresses
 * and publishing them. BuildSource parses the target, looks its scheme up in a process-wide
 * registry and calls the factory found there; a target without a registered scheme goes to DNS as
 * a whole. The registry fills itself with the built-in schemes on first use, and RegisterScheme
 * adds to it or replaces entries. On the way back, AddressPublisher shuffles a source's full list,
 * cuts it to a limit and hands it to the listener.
 */
#include "platform/discovery/source.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <shared_mutex>

#include "platform/core/text.h"
#include "platform/discovery/internal/builtin.h"
#include "platform/discovery/k8s.h"

namespace platform::discovery {

AddressPublisher::AddressPublisher(AddressListener& listener, uint64_t seed)
    : listener_(listener), rng_(seed != 0 ? seed : std::random_device{}()) {}

Error AddressPublisher::Publish(std::vector<std::string> all) {
  std::vector<std::string> subset;
  {
    // The lock covers only the generator, whose state each shuffle advances. The listener is
    // called after it is released, so a slow listener does not hold up another caller's shuffle.
    std::lock_guard lock(mu_);
    subset = TakeSubset(std::move(all), rng_);
  }
  return listener_.UpdateAddresses(std::move(subset));
}

std::vector<std::string> TakeSubset(std::vector<std::string> all, std::mt19937_64& rng,
                                    size_t limit) {
  // Shuffled before the cut, so that the subset is a random one. A list within the limit keeps all
  // its entries but still changes order.
  std::shuffle(all.begin(), all.end(), rng);
  if (all.size() > limit) all.resize(limit);
  return all;
}

namespace {

bool IsSchemeStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSchemeChar(char c) {
  return IsSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

ParsedTarget ParseTarget(std::string_view target) {
  ParsedTarget t;
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsSchemeStart(target[0]) ||
      !std::all_of(target.begin(), target.begin() + colon, IsSchemeChar)) {
    t.endpoint = std::string(target);
    return t;
  }
  t.has_scheme = true;
  t.scheme = ToLower(target.substr(0, colon));
  std::string_view rest = target.substr(colon + 1);
  // Taken before the slashes are removed, so rest holds everything after the colon.
  t.rest = std::string(rest);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    t.authority = std::string(rest.substr(0, slash));
    t.endpoint = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
  } else {
    t.endpoint = std::string(rest);
  }
  return t;
}

// Empty pieces are dropped: /a:1,,b:2/ gives a:1 and b:2, and an empty endpoint gives an empty
// list.
std::vector<std::string> SplitDirect(std::string_view endpoint) {
  std::vector<std::string> out;
  std::string_view rest = Trim(endpoint, "/");
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

Result<std::string> CheckPort(std::string_view port, std::string_view text) {
  // Both tests guard std::stoi, which throws on text without digits and on overflow; five digits
  // reach 99999 at most.
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
    return Error::New(fmt::format("bad port in address {:?}", text));
  }
  return std::string(port);
}

}  // namespace

// With default port 443, web gives web and 443, [::1]:80 gives ::1 and 80, and a bare ::1 gives
// ::1 and 443. The default stands in only when no port is begun: web: is an error. It passes the
// same check as a written port.
Result<HostPort> SplitHostPort(std::string_view text, std::string_view default_port) {
  HostPort hp;
  std::string_view port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return Error::New(fmt::format("missing ']' in address {:?}", text));
    }
    hp.host = std::string(text.substr(1, close - 1));
    std::string_view after = text.substr(close + 1);
    if (after.empty()) {
      port = default_port;
    } else if (after.starts_with(':')) {
      port = after.substr(1);
    } else {
      return Error::New(fmt::format("unexpected text after ']' in address {:?}", text));
    }
  } else {
    size_t first = text.find(':');
    if (first == std::string_view::npos) {
      hp.host = std::string(text);
      port = default_port;
    } else if (text.find(':', first + 1) != std::string_view::npos) {
      // Several colons and no brackets: only an IPv6 literal alone means
      // something; any other such text would be a guess.
      unsigned char buf[sizeof(in6_addr)];
      if (inet_pton(AF_INET6, std::string(text).c_str(), buf) != 1) {
        return Error::New(fmt::format("too many colons in address {:?}", text));
      }
      hp.host = std::string(text);
      port = default_port;
    } else {
      hp.host = std::string(text.substr(0, first));
      port = text.substr(first + 1);
    }
  }
  if (hp.host.empty()) return Error::New(fmt::format("missing host in address {:?}", text));
  auto checked = CheckPort(port, text);
  if (!checked) return checked.error();
  hp.port = std::move(*checked);
  return hp;
}

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, SourceFactory, std::less<>> factories;

  Registry() {
    factories["direct"] = NewDirectSource;
    factories["dns"] = [](const ParsedTarget& t,
                          AddressListener& l) -> Result<std::unique_ptr<AddressSource>> {
      // The system resolver cannot be pointed at another name server:
      // refusing is better than silently asking a different one.
      if (!t.authority.empty()) {
        return Error::New(fmt::format(
            "dns resolver: a name server in the target ({:?}) is not supported", t.authority));
      }
      return NewDnsSource(
          t.rest.starts_with("//") ? std::string_view(t.endpoint) : std::string_view(t.rest), l);
    };
    factories["ipv4"] = NewLiteralSource;
    factories["ipv6"] = NewLiteralSource;
    factories["k8s"] = [](const ParsedTarget& t,
                          AddressListener& l) -> Result<std::unique_ptr<AddressSource>> {
      return NewK8sSource(t, l);
    };
  }
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // lives for the process
  return *registry;
}

}  // namespace

void RegisterScheme(std::string scheme, SourceFactory factory) {
  // Lowercased to match ParseTarget, which lowercases the scheme it looks up. Registering a scheme
  // again replaces its factory, built-in ones included.
  scheme = ToLower(scheme);
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.factories[scheme] = std::move(factory);
}

Result<std::unique_ptr<AddressSource>> BuildSource(std::string_view target,
                                                   AddressListener& listener) {
  ParsedTarget parsed = ParseTarget(target);
  SourceFactory factory;
  if (parsed.has_scheme) {
    Registry& r = TheRegistry();
    std::shared_lock lock(r.mu);
    auto it = r.factories.find(parsed.scheme);
    // Copied so that the factory runs after the lock is released: the k8s one blocks on network
    // reads, which would hold up RegisterScheme.
    if (it != r.factories.end()) factory = it->second;
  }
  // Gets the whole target, not the parsed parts, so localhost:8080 is still resolved as host and
  // port.
  if (!factory) return NewDnsSource(target, listener);
  return factory(parsed, listener);
}

}  // namespace platform::discovery
