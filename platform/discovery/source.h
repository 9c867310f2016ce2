// Address sources: how a target string becomes the set of server addresses a
// connection dials, kept current while the process runs.
//
// A source PUSHES whole address sets to its listener (the connection): it
// never is asked what the set is. Sources are found by the target's scheme
// in a process-wide registry; a scheme that is not registered (or no scheme
// at all) is read as a standard name (dns, a bare host:port).
//
// Built in: "direct" (a fixed list), "dns" (the system resolver, on a thread
// of the source's own, never on the event loop), "ipv4" and "ipv6" (literal
// addresses). Later sources register their own scheme with RegisterScheme.
//
// Errors: construction errors come back from BuildSource as values; a source
// that cannot produce a set later tells its listener with ReportError.
//
// Thread-safety: the registry functions may be called from any thread. A
// source calls its listener from any one thread at a time; once the source
// is destroyed it calls the listener no more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"

namespace platform::discovery {

// At most this many addresses reach the connection, so a large set of
// registered servers does not open more connections than that per process.
inline constexpr size_t kSubsetLimit = 32;

// Error text of a listener that refuses an empty set.
inline constexpr const char* kBadResolverState = "bad resolver state";

// The receiving end of a source: the connection.
class AddressListener {
 public:
  virtual ~AddressListener() = default;
  // A whole new set of host:port addresses, replacing the previous one.
  // An empty set is refused with kBadResolverState (the listener then drops
  // every server and fails calls until a set arrives).
  virtual Error UpdateAddresses(std::vector<std::string> addresses) = 0;
  // The source could not produce a set; while no addresses are known calls
  // fail with this error. A later UpdateAddresses clears it.
  virtual void ReportError(const Error& error) = 0;
};

class AddressSource {
 public:
  // Stops the source's own tasks; the listener is not called afterwards.
  virtual ~AddressSource() = default;
  // Every server connection has failed: a source that looks names up may
  // look again (rate-limited by the source). Sources whose changes are
  // pushed to them ignore it.
  virtual void ResolveNow() {}
};

// Draws the subset handed to a listener: the whole set shuffled and cut to
// kSubsetLimit, drawn afresh at every Publish. Every source publishes
// through one.
class AddressPublisher {
 public:
  // `listener` must outlive the publisher. `seed` 0 seeds from the system.
  explicit AddressPublisher(AddressListener& listener, uint64_t seed = 0);
  // Subsets `all` and hands it to the listener; returns the listener's answer.
  Error Publish(std::vector<std::string> all);
  void ReportError(const Error& error) { listener_.ReportError(error); }

 private:
  AddressListener& listener_;
  std::mutex mu_;  // guards rng_
  std::mt19937_64 rng_;
};

// The subset rule on its own: shuffled with `rng`, at most `limit` kept.
std::vector<std::string> TakeSubset(std::vector<std::string> all, std::mt19937_64& rng,
                                    size_t limit = kSubsetLimit);

// A target string read as scheme://authority/endpoint. `has_scheme` is false
// when the text does not begin with a scheme and a colon (a bare
// host:port, or "[::1]:80"). `endpoint` is the path without its first "/".
struct ParsedTarget {
  bool has_scheme = false;
  std::string scheme;  // lower-cased
  std::string rest;    // everything after "scheme:"
  std::string authority;
  std::string endpoint;
};
ParsedTarget ParseTarget(std::string_view target);

// The pieces of a "direct" endpoint: leading and trailing slashes trimmed,
// split at commas, empty pieces dropped.
std::vector<std::string> SplitDirect(std::string_view endpoint);

// host:port split as the standard name forms write it: "[v6]:port",
// "host:port", a host alone (port `default_port`), or an IPv6 literal
// without brackets (several colons, port `default_port`; other text with
// several colons is refused). The port is
// decimal, 1 to 65535. Errors: an empty host, a bad port, a bracket not closed.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view text, std::string_view default_port);

// Makes the source for one target, bound to `listener` (which must outlive
// the source). May push the first set before returning.
using SourceFactory = std::function<Result<std::unique_ptr<AddressSource>>(
    const ParsedTarget& target, AddressListener& listener)>;

// Registers (or replaces) the factory of `scheme` (matched case-blind).
void RegisterScheme(std::string scheme, SourceFactory factory);

// The source of `target`: the factory of its scheme, else the standard name
// forms (the whole target read as a dns name).
Result<std::unique_ptr<AddressSource>> BuildSource(std::string_view target,
                                                   AddressListener& listener);

}  // namespace platform::discovery
