// The standard name forms: a host name looked up with the system resolver on
// the source's own thread (getaddrinfo blocks), and literal IP lists.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/core/text.h"
#include "platform/discovery/internal/builtin.h"

namespace platform::discovery {
namespace {

// The port the standard name forms assume when none is written.
constexpr std::string_view kDefaultPort = "443";

// The brackets keep the colons of an IPv6 address apart from the port: "::1" and "443" give
// "[::1]:443".
std::string JoinHostPort(const std::string& ip, const std::string& port, bool v6) {
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

Result<std::vector<std::string>> Lookup(const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name such as "https" fails instead of being looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &list);
  if (rc != 0) {
    return Error::New(fmt::format("dns resolver: lookup {}: {}", hp.host, gai_strerror(rc)));
  }
  std::vector<std::string> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    bool v6 = a->ai_family == AF_INET6;
    const void* src = nullptr;
    if (a->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (v6) {
      src = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(a->ai_family, src, buf, sizeof buf) == nullptr) continue;
    std::string addr = JoinHostPort(buf, hp.port, v6);
    // Drops duplicates but keeps the resolver's order, the first occurrence staying in place.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
  }
  freeaddrinfo(list);
  // A list with no usable address counts as a failure, so Run() retries it with the growing wait
  // instead of publishing nothing.
  if (out.empty()) {
    return Error::New(fmt::format("dns resolver: lookup {}: produced zero addresses", hp.host));
  }
  return out;
}

// Looks the name up at once, then again only when asked (every connection
// failed), at most once per kMinInterval; a failed lookup is retried with a
// doubling wait.
class DnsSource final : public AddressSource {
 public:
  static constexpr std::chrono::seconds kMinInterval{30};
  static constexpr std::chrono::seconds kFirstRetry{1};
  static constexpr std::chrono::seconds kMaxRetry{120};

  DnsSource(HostPort hp, AddressListener& listener) : hp_(std::move(hp)), publisher_(listener) {
    // Started in the body, once the members Run() uses are built. The first publish may happen
    // before the constructor returns.
    thread_ = std::thread([this] { Run(); });
  }
  // stop_ is set under the lock so that a thread about to wait cannot miss it. The join waits out
  // a lookup or publish in progress, so the source must not be destroyed from its own thread.
  ~DnsSource() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Only sets a flag, so it does not wait for the lookup, and several requests before the next
  // round merge into one. It does not shorten the wait after a failure.
  void ResolveNow() override {
    {
      std::lock_guard lock(mu_);
      resolve_now_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    auto retry = std::chrono::steady_clock::duration(kFirstRetry);
    std::unique_lock lock(mu_);
    while (!stop_) {
      // Cleared before the lookup, not after: a request that arrives while a successful lookup
      // runs stays set and leads to another one.
      resolve_now_ = false;
      // Neither the lookup nor the publisher runs under the lock, so ResolveNow() and the
      // destructor can set their flags meanwhile.
      lock.unlock();
      auto found = Lookup(hp_);
      if (found) {
        // Never empty, so the listener does not refuse it.
        (void)publisher_.Publish(std::move(*found));
      } else {
        publisher_.ReportError(found.error());
      }
      lock.lock();
      if (found) {
        retry = kFirstRetry;
        auto earliest = std::chrono::steady_clock::now() + kMinInterval;
        // Waits without limit for a request, then for what is left of the interval. After a
        // success at 0 s, a request at 10 s is served at 30 s, and one at 50 s at once.
        cv_.wait(lock, [&] { return stop_ || resolve_now_; });
        cv_.wait_until(lock, earliest, [&] { return stop_; });
      } else {
        cv_.wait_for(lock, retry, [&] { return stop_; });
        // Failures in a row wait 1, 2, 4, 8, 16, 32, 64 and then 120 seconds, since doubling 64
        // would pass the cap. A success goes back to 1.
        retry = std::min<std::chrono::steady_clock::duration>(retry * 2, kMaxRetry);
      }
    }
  }

  const HostPort hp_;
  AddressPublisher publisher_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool resolve_now_ = false;
  std::thread thread_;
};

class LiteralSource final : public AddressSource {};

}  // namespace

Result<std::unique_ptr<AddressSource>> NewDnsSource(std::string_view name,
                                                    AddressListener& listener) {
  auto hp = SplitHostPort(name, kDefaultPort);
  if (!hp) return Error::Wrap(hp.error(), "dns resolver: " + hp.error().Text());
  return std::unique_ptr<AddressSource>(std::make_unique<DnsSource>(std::move(*hp), listener));
}

Result<std::unique_ptr<AddressSource>> NewLiteralSource(const ParsedTarget& target,
                                                        AddressListener& listener) {
  const bool v6 = target.scheme == "ipv6";
  std::string_view list = TrimLeft(target.rest, "/");
  std::vector<std::string> out;
  while (true) {
    size_t comma = list.find(',');
    // Without a comma this takes the rest of the list, so the last piece goes through the same
    // checks before the loop ends.
    std::string_view piece = list.substr(0, comma);
    auto hp = SplitHostPort(piece, kDefaultPort);
    if (!hp) return Error::Wrap(hp.error(), target.scheme + " resolver: " + hp.error().Text());
    unsigned char buf[sizeof(in6_addr)];
    // Used purely as a check that the host is a literal of the scheme's family; the parsed bytes
    // in buf are not read.
    if (inet_pton(v6 ? AF_INET6 : AF_INET, hp->host.c_str(), buf) != 1) {
      return Error::New(fmt::format("{} resolver: {:?} is not an {} address", target.scheme,
                                    hp->host, v6 ? "IPv6" : "IPv4"));
    }
    out.push_back(JoinHostPort(hp->host, hp->port, v6));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  AddressPublisher publisher(listener);
  if (Error err = publisher.Publish(std::move(out))) return err;
  return std::unique_ptr<AddressSource>(std::make_unique<LiteralSource>());
}

}  // namespace platform::discovery
