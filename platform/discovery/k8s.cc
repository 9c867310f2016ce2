// The "k8s" source: the ready addresses of a service's endpoints object,
// read at start and followed by a watch on the source's own thread.
#include "platform/discovery/k8s.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/text.h"
#include "platform/kube/endpoints.h"
#include "platform/log/log.h"

namespace platform::discovery {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// Go's strconv.Atoi, whose error texts targets have always reported.
Result<int> Atoi(std::string_view s) {
  auto syntax = [&] {
    return Error::New(fmt::format("strconv.Atoi: parsing {:?}: invalid syntax", s));
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  int64_t n = 0;
  bool overflow = false;
  // After an overflow the loop goes on without adding, since a later bad byte must still give the
  // syntax error: 99999999999x is invalid syntax, not out of range.
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    if (!overflow) {
      n = n * 10 + (c - '0');
      // The limit is one above the int32 maximum because the sign is applied later: 2147483648
      // must get through here for -2147483648 to be accepted. Without the minus, the check after
      // the loop refuses it.
      if (n > int64_t{std::numeric_limits<int32_t>::max()} + 1) overflow = true;
    }
  }
  if (negative) n = -n;
  if (overflow || n > std::numeric_limits<int32_t>::max() ||
      n < std::numeric_limits<int32_t>::min()) {
    return Error::New(fmt::format("strconv.Atoi: parsing {:?}: value out of range", s));
  }
  return static_cast<int>(n);
}

// Percent-encodes all but the unreserved bytes of RFC 3986.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// An address with a colon is IPv6 and needs brackets to keep the port apart: fd00::1 and 80 give
// [fd00::1]:80.
std::string JoinIpPort(const std::string& ip, int port) {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port)
                                           : fmt::format("{}:{}", ip, port);
}

// Set up in steps by NewK8sSource: construct, ResolvePort if the target has no port, then Start,
// which does the first read on the calling thread and launches the thread that runs Run. From then
// on the address set changes only on that thread, so lists are published one after another.
class K8sSource final : public AddressSource {
 public:
  K8sSource(K8sTarget target, std::unique_ptr<kube::Client> client, AddressListener& listener,
            const K8sOptions& options)
      : target_(std::move(target)),
        client_(std::move(client)),
        options_(options),
        publisher_(listener),
        ioc_(std::make_unique<asio::io_context>(1)) {}

  ~K8sSource() override {
    // stop() wakes the thread at once, whatever it waits for; destroying
    // the io_context then destroys the pending watch and closes its socket.
    ioc_->stop();
    // Not joinable when construction failed before the thread was launched. The join comes before
    // the reset because run() uses the io_context until the thread ends.
    if (thread_.joinable()) thread_.join();
    // The suspended Run goes with the io_context, while client_, publisher_ and mu_, which it
    // uses, still exist.
    ioc_.reset();
  }

  std::string ObjectPath() const {
    return fmt::format("/api/v1/namespaces/{}/endpoints/{}", Escape(target_.ns),
                       Escape(target_.service));
  }

  std::string WatchPath(const std::string& rv) const {
    // A resync period under a second would round down to 0, so at least 1 is sent; the default of
    // five minutes gives 300.
    auto seconds = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(options_.resync_period).count());
    std::string path = fmt::format(
        "/api/v1/namespaces/{}/endpoints?watch=true&fieldSelector={}&allowWatchBookmarks=true"
        "&timeoutSeconds={}",
        Escape(target_.ns), Escape("metadata.name=" + target_.service), seconds);
    // Without a version, Kubernetes opens the watch with synthetic ADDED events for what exists,
    // which Add merges into the set.
    if (!rv.empty()) path += "&resourceVersion=" + Escape(rv);
    return path;
  }

  // Reads the object at construction: its port when the target gives none.
  Error ResolvePort() {
    auto body = client_->GetBlocking(ObjectPath());
    if (!body) return body.error();
    auto ep = kube::DecodeEndpoints(*body);
    if (!ep) return ep.error();
    auto port = ep->FirstPort();
    if (!port) return Error::Wrap(port.error(), "k8s: no port for target: " + port.error().Text());
    // Must be set before Start, because Change joins this port to each address it publishes. No
    // lock is needed, as the watch thread does not exist yet.
    target_.port = *port;
    return {};
  }

  // The first read, then the watch on the source's thread from the read's
  // resource version, so no change between the two is missed.
  Error Start() {
    auto body = client_->GetBlocking(ObjectPath());
    if (!body) return body.error();
    auto ep = kube::DecodeEndpoints(*body);
    if (!ep) return Error::Wrap(ep.error(), "k8s: " + ep.error().Text());
    Replace(*ep);
    // Spawned before the thread starts, because run() returns at once on an io_context that has no
    // work.
    asio::co_spawn(*ioc_, Run(), [](std::exception_ptr e) {
      if (e) log::Err("k8s: the endpoints watch stopped unexpectedly");
    });
    thread_ = std::thread([this] { ioc_->run(); });
    return {};
  }

 private:
  // The watch loop: watch for one resync period, read the object again,
  // watch again; after a failure, log it and wait with a doubling back-off.
  asio::awaitable<void> Run() {
    auto backoff = options_.first_backoff;
    // False for the first pass only: Start has just read the object, so the loop goes straight to
    // the watch.
    bool read_first = false;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      Error err;
      if (read_first) err = co_await Reread();
      auto started = steady_clock::now();
      if (!err) {
        std::string rv;
        {
          // Copied out in a block of its own: OnLine locks mu_ on this same thread, so holding it
          // across the co_await would deadlock.
          std::lock_guard lock(mu_);
          rv = rv_;
        }
        err = co_await client_->Watch(WatchPath(rv), started + options_.resync_period,
                                      [this](std::string_view line) { return OnLine(line); });
      }
      read_first = true;
      // A watch that ends without error in under a second also takes the back-off, only without a
      // log record; otherwise the loop would hammer the server with reads and watches. Resync
      // periods under a second are exempt, as their watches are short by design.
      bool quick_end = !err && steady_clock::now() - started < std::chrono::seconds(1) &&
                       options_.resync_period >= std::chrono::seconds(1);
      if (!err && !quick_end) {
        backoff = options_.first_backoff;
        continue;
      }
      if (err) log::Errorf("{}", err.Text());
      timer.expires_after(backoff);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // With the defaults the waits are 1, 2, 4, 8, 16 and then 30 seconds, until a watch that
      // ends well resets them.
      backoff = std::min(backoff * 2, options_.max_backoff);
    }
  }

  // Goes through Update, so a re-read that finds the version already held publishes nothing. A
  // failed read leaves the last set in place.
  asio::awaitable<Error> Reread() {
    auto body = co_await client_->Get(ObjectPath());
    if (!body) co_return body.error();
    auto ep = kube::DecodeEndpoints(*body);
    if (!ep) co_return Error::Wrap(ep.error(), "k8s: " + ep.error().Text());
    Update(*ep);
    co_return Error();
  }

  // One line of the watch stream. An error ends the watch (it starts again
  // from a fresh read).
  Error OnLine(std::string_view line) {
    if (TrimSpace(line).empty()) return {};
    auto ev = kube::DecodeWatchEvent(line);
    if (!ev) return Error::Wrap(ev.error(), "k8s: " + ev.error().Text());
    // The error goes back to Run, which logs it, waits, and reads the object before watching
    // again. Without a status message the object itself is described, so the record still says
    // something.
    if (ev->type == "ERROR") {
      std::string msg = kube::StatusMessage(ev->object);
      return Error::New("k8s: watch error: " + (msg.empty() ? kube::Describe(ev->object) : msg));
    }
    auto ep = kube::DecodeEndpoints(ev->object);
    if (!ep) {
      log::Errorf("{}", ep.error().Text());  // not an endpoints object: skipped
      return {};
    }
    if (ev->type == "ADDED") {
      Add(*ep);
    } else if (ev->type == "MODIFIED") {
      Update(*ep);
    } else if (ev->type == "DELETED") {
      Remove(*ep);
    } else if (ev->type == "BOOKMARK") {
      // A bookmark brings a newer version but no addresses, so only rv_ moves; handling it as an
      // update would empty the set.
      std::lock_guard lock(mu_);
      if (!ep->resource_version.empty()) rv_ = ep->resource_version;
    } else {
      log::Errorf("k8s: watch event of unknown type {:?} ignored", ev->type.substr(0, 32));
    }
    return {};
  }

  void Add(const kube::Endpoints& ep) {
    Change(
        [&](std::set<std::string>& ips) {
          for (auto& ip : ep.ReadyIps()) ips.insert(ip);
        },
        ep.resource_version);
  }
  void Remove(const kube::Endpoints& ep) {
    Change(
        [&](std::set<std::string>& ips) {
          for (auto& ip : ep.ReadyIps()) ips.erase(ip);
        },
        ep.resource_version);
  }
  // The forced publish matters when no address is ready at start: the set goes from empty to
  // empty, and the listener would otherwise hear nothing.
  void Replace(const kube::Endpoints& ep) {
    Change(
        [&](std::set<std::string>& ips) {
          auto ready = ep.ReadyIps();
          ips = std::set<std::string>(ready.begin(), ready.end());
        },
        ep.resource_version, /*publish_always=*/true);
  }
  // An updated object: a new resource version replaces the whole set.
  void Update(const kube::Endpoints& ep) {
    {
      std::lock_guard lock(mu_);
      // Two empty versions do not show that the objects are the same, so an object without one is
      // applied. The lock ends with this block because Change takes mu_ again and std::mutex is
      // not recursive.
      if (!ep.resource_version.empty() && ep.resource_version == rv_) return;
    }
    Change(
        [&](std::set<std::string>& ips) {
          auto ready = ep.ReadyIps();
          ips = std::set<std::string>(ready.begin(), ready.end());
        },
        ep.resource_version);
  }

  // Applies `edit` to the set under the lock; when the set changed (or
  // `publish_always`), hands its subset to the listener outside the lock.
  template <class Edit>
  void Change(Edit edit, const std::string& rv, bool publish_always = false) {
    std::vector<std::string> addresses;
    {
      std::lock_guard lock(mu_);
      // Stored even when the addresses turn out unchanged, so the next watch starts from the
      // latest version seen.
      if (!rv.empty()) rv_ = rv;
      std::set<std::string> before = ips_;
      edit(ips_);
      if (!publish_always && before == ips_) return;
      for (const auto& ip : ips_) addresses.push_back(JoinIpPort(ip, target_.port));
    }
    // A listener's error is only logged, so it neither fails Start nor ends the watch.
    if (Error err = publisher_.Publish(std::move(addresses))) log::Errorf("{}", err.Text());
  }

  K8sTarget target_;
  std::unique_ptr<kube::Client> client_;
  const K8sOptions options_;
  AddressPublisher publisher_;

  std::mutex mu_;  // guards ips_ and rv_
  std::set<std::string> ips_;
  std::string rv_;

  std::unique_ptr<asio::io_context> ioc_;
  std::thread thread_;
};

}  // namespace

Result<K8sTarget> ParseK8sTarget(const ParsedTarget& target) {
  K8sTarget t;
  t.ns = target.authority.empty() ? "default" : target.authority;
  std::string_view rest = Trim(target.endpoint, "/");
  size_t colon = rest.find(':');
  t.service = std::string(rest.substr(0, colon));
  if (t.service.empty()) {
    return Error::New(fmt::format("k8s: no service name in target {:?}", "k8s:" + target.rest));
  }
  if (colon != std::string_view::npos) {
    auto port = Atoi(rest.substr(colon + 1));
    if (!port) return port.error();
    // A written 0 is refused, which keeps 0 free to mean that no port was given. A bare trailing
    // colon, as in web:, has already failed in Atoi.
    if (*port < 1 || *port > 65535) {
      return Error::New(
          fmt::format("k8s: port {} out of range in target {:?}", *port, "k8s:" + target.rest));
    }
    t.port = *port;
  }
  return t;
}

Result<std::unique_ptr<AddressSource>> NewK8sSource(const ParsedTarget& target,
                                                    AddressListener& listener,
                                                    const K8sOptions& options) {
  auto t = ParseK8sTarget(target);
  if (!t) return t.error();
  auto config = kube::LoadInClusterConfig();
  if (!config) return config.error();
  auto client = kube::Client::New(std::move(*config), options.client);
  if (!client) return client.error();
  auto source = std::make_unique<K8sSource>(*t, std::move(*client), listener, options);
  if (t->port == 0) {
    if (Error err = source->ResolvePort()) return err;
  }
  if (Error err = source->Start()) return err;
  return std::unique_ptr<AddressSource>(std::move(source));
}

}  // namespace platform::discovery
