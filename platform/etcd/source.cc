#include "platform/etcd/source.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <mutex>

#include "platform/core/text.h"
#include "platform/etcd/client.h"
#include "platform/log/log.h"

namespace platform::etcd {
namespace {

namespace asio = boost::asio;

// One read of the prefix may take this long.
constexpr std::chrono::seconds kReadTimeout{3};
// The pause after a failed read or an ended watch.
constexpr std::chrono::seconds kRetryPause{1};
// How much of a rejected value or key a log record shows.
constexpr size_t kShownBytes = 128;

std::string Shown(std::string_view text) {
  if (text.size() <= kShownBytes) return fmt::format("{:?}", text);
  return fmt::format("{:?}...", text.substr(0, kShownBytes));
}

// A value is used only when it reads as host:port with a sane host.
bool IsAddress(std::string_view value) {
  if (value.size() > 300) return false;
  auto hp = discovery::SplitHostPort(value, "");
  if (!hp) return false;
  for (char c : hp->host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == 0x7f) return false;
  }
  return true;
}

class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  Subscription(std::shared_ptr<Client> client, std::string prefix,
               discovery::AddressListener& listener)
      : client_(std::move(client)),
        prefix_(std::move(prefix)),
        publisher_(listener),
        timer_(client_->Executor()) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // Starts the task on the client's thread and waits for the first read.
  void Begin() {
    // Shared: this thread may return while the task is still in set_value.
    auto first = std::make_shared<std::promise<void>>();
    auto read = first->get_future();
    asio::co_spawn(client_->Executor(), Run(shared_from_this(), first), asio::detached);
    read.wait();
  }

  // Ends the task and waits for it; the listener is not called afterwards.
  void Stop() {
    cancel_();
    asio::post(client_->Executor(), [self = shared_from_this()] {
      self->stopped_ = true;
      self->Interrupt();
    });
    done_.get_future().wait();
  }

 private:
  // Reads the prefix again and watches from there (the connection came back).
  void Reload() {
    need_read_ = true;
    reloading_ = true;
    Interrupt();
  }

  void Interrupt() {
    if (stream_ != nullptr) stream_->Cancel();
    timer_.cancel();
  }

  asio::awaitable<void> Pause() {
    timer_.expires_after(kRetryPause);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  static asio::awaitable<void> Run(std::shared_ptr<Subscription> self,
                                   std::shared_ptr<std::promise<void>> first) {
    std::weak_ptr<Subscription> weak = self;
    auto reconnect = self->client_->OnReconnect([weak] {
      if (auto s = weak.lock()) s->Reload();
    });
    while (!self->stopped_) {
      if (self->need_read_) {
        co_await self->Read(first);
      } else {
        co_await self->Watch();
      }
    }
    self->done_.set_value();
  }

  asio::awaitable<void> Read(std::shared_ptr<std::promise<void>>& first) {
    need_read_ = false;
    reloading_ = false;
    auto got = co_await client_->RangePrefix(ctx_.WithTimeout(kReadTimeout), prefix_);
    if (stopped_) co_return;
    if (!got) {
      need_read_ = true;
      log::Err(got.error().Text());
      co_await Pause();
      co_return;
    }
    std::map<std::string, std::string> read;
    for (KeyValue& kv : got->kvs) read.emplace(std::move(kv.key), std::move(kv.value));
    bool changed = first != nullptr;
    // Keys gone since the last read, then keys new or with another value.
    for (auto it = values_.begin(); it != values_.end();) {
      auto next = std::next(it);
      if (!read.contains(it->first)) changed |= Remove(it->first);
      it = next;
    }
    for (auto& [key, value] : read) changed |= Set(key, value);
    revision_ = got->revision;
    if (changed) Publish();
    if (first != nullptr) {
      first->set_value();
      first.reset();
    }
  }

  asio::awaitable<void> Watch() {
    auto opened =
        co_await client_->WatchPrefix(ctx_.WithTimeout(kReadTimeout), prefix_, revision_ + 1);
    if (!opened) {
      if (!stopped_ && !reloading_) log::Err(kWatchErrorRecord + opened.error().Text());
      if (!stopped_ && !reloading_) co_await Pause();
      co_return;
    }
    std::unique_ptr<WatchStream> stream = std::move(*opened);
    stream_ = stream.get();
    // A stop or reload that came while the stream was being opened.
    if (stopped_ || reloading_) stream->Cancel();
    Error ended;
    for (;;) {
      auto batch = co_await stream->Next();
      if (!batch) {
        ended = batch.error();
        break;
      }
      if (batch->canceled) {
        if (batch->compact_revision > 0) {
          log::Err(
              fmt::format("{}etcdserver: mvcc: required revision has been compacted; "
                          "reading the prefix again (compacted at {})",
                          kWatchErrorRecord, batch->compact_revision));
          need_read_ = true;
        } else {
          log::Err(kWatchCanceledRecord + batch->cancel_reason);
        }
        break;
      }
      bool changed = false;
      for (const WatchEvent& e : batch->events) {
        if (!e.kv.key.starts_with(prefix_)) {
          log::Err(fmt::format("etcd: watch event for key {} outside the prefix {:?}; skipped",
                               Shown(e.kv.key), prefix_));
          continue;
        }
        changed |= e.type == WatchEvent::Type::kPut ? Set(e.kv.key, e.kv.value) : Remove(e.kv.key);
        revision_ = std::max(revision_, e.kv.mod_revision);
      }
      if (changed) Publish();
    }
    stream_ = nullptr;
    stream.reset();
    if (stopped_) co_return;
    if (reloading_) co_return;  // need_read_ is set: read again at once
    if (ended) {
      log::Err(ended.Text() == kWatchClosed ? std::string(kWatchClosedRecord)
                                            : kWatchErrorRecord + ended.Text());
    }
    if (!need_read_) co_await Pause();
  }

  // Sets one key's value; true when that changed anything.
  bool Set(const std::string& key, const std::string& value) {
    auto it = values_.find(key);
    if (it != values_.end()) {
      if (it->second == value) return false;
      Release(it->second);
      it->second = value;
    } else {
      values_.emplace(key, value);
    }
    if (IsAddress(value)) {
      ++holders_[value];
    } else {
      log::Err(fmt::format("etcd: key {} holds {}, which is not a host:port address; skipped",
                           Shown(key), Shown(value)));
    }
    return true;
  }

  bool Remove(const std::string& key) {
    auto it = values_.find(key);
    if (it == values_.end()) return false;
    Release(it->second);
    values_.erase(it);
    return true;
  }

  void Release(const std::string& value) {
    auto it = holders_.find(value);
    if (it != holders_.end() && --it->second == 0) holders_.erase(it);
  }

  void Publish() {
    std::vector<std::string> all;
    all.reserve(holders_.size());
    for (const auto& [address, count] : holders_) all.push_back(address);
    if (Error err = publisher_.Publish(std::move(all))) log::Err(err.Text());
  }

  const std::shared_ptr<Client> client_;
  const std::string prefix_;
  discovery::AddressPublisher publisher_;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::promise<void> done_;

  // Touched only on the client's thread.
  asio::steady_timer timer_;
  WatchStream* stream_ = nullptr;
  bool stopped_ = false;
  bool need_read_ = true;
  bool reloading_ = false;
  int64_t revision_ = 0;
  std::map<std::string, std::string> values_;  // key -> value
  std::map<std::string, int> holders_;         // address -> keys holding it
};

class SubscriptionSource final : public discovery::AddressSource {
 public:
  explicit SubscriptionSource(std::shared_ptr<Subscription> sub) : sub_(std::move(sub)) {}
  ~SubscriptionSource() override { sub_->Stop(); }

 private:
  std::shared_ptr<Subscription> sub_;
};

}  // namespace

Result<std::unique_ptr<discovery::AddressSource>> NewEtcdSource(
    const discovery::ParsedTarget& target, discovery::AddressListener& listener) {
  // The hosts split as a direct list is: at commas, empty pieces dropped.
  std::vector<std::string> endpoints = discovery::SplitDirect(target.authority);
  std::string key(Trim(target.endpoint, "/"));
  if (key.empty())
    return Error::New("etcd target has no key: " + target.scheme + ":" + target.rest);
  auto client = Client::ForEndpoints(endpoints);
  if (!client) return client.error();
  auto sub = std::make_shared<Subscription>(std::move(*client), key + "/", listener);
  sub->Begin();
  return std::unique_ptr<discovery::AddressSource>(std::make_unique<SubscriptionSource>(sub));
}

void RegisterDiscoverySchemes() {
  static std::once_flag once;
  std::call_once(once, [] {
    discovery::RegisterScheme("etcd", NewEtcdSource);
    discovery::RegisterScheme("discov", NewEtcdSource);
  });
}

}  // namespace platform::etcd
