/*
 * Puts a server's key into etcd on a lease and renews that lease until it is stopped. One
 * coroutine on the client's thread does the work: it registers while no lease is held, otherwise
 * it runs a keep-alive stream, and it loops when either one returns. Start blocks until the first
 * registration has succeeded or failed. Stop cancels the calls in flight, waits for the coroutine
 * to end and only then revokes the lease. The lease, stream, timer and stop flag belong to the
 * client's thread, so other threads post to it.
 */
#include "platform/etcd/registration.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>

#include "platform/etcd/client.h"
#include "platform/log/log.h"

namespace platform::etcd {

namespace asio = boost::asio;

namespace {
// One grant, put or opening of the keep-alive stream may take this long.
constexpr std::chrono::seconds kCallTimeout{5};
// The wait after a failed later registration or a keep-alive stream that broke or could not be
// opened.
constexpr std::chrono::seconds kRetryPause{1};
}  // namespace

// Shared by the Registration and the running coroutine, so it lasts until both have let go.
struct Registration::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<Client> c, RegistrationOptions o)
      : client(std::move(c)), options(std::move(o)), timer(client->Executor()) {
    auto [c2, cancel_fn] = Context::Background().WithCancel();
    ctx = c2;
    cancel = cancel_fn;
  }

  asio::awaitable<void> Pause(std::chrono::steady_clock::duration d) {
    timer.expires_after(d);
    // as_tuple returns a cancelled wait as a value instead of throwing, so Stop can cut the pause
    // short and the caller's loop sees the flag.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // A new lease and the key on it.
  asio::awaitable<Error> Register() {
    auto granted = co_await client->LeaseGrant(ctx.WithTimeout(kCallTimeout), options.ttl);
    if (!granted) co_return granted.error();
    std::string new_key = fmt::format("{}/{}", options.key, *granted);
    auto put =
        co_await client->Put(ctx.WithTimeout(kCallTimeout), new_key, options.value, *granted);
    if (!put) {
      // Not left to expire on its own: a lease without its key helps nobody.
      (void)co_await client->LeaseRevoke(ctx.WithTimeout(kCallTimeout), *granted);
      co_return put.error();
    }
    // Set only once the put has succeeded: a nonzero lease tells Run that the key is in place.
    lease = *granted;
    std::lock_guard lock(mu);
    key = std::move(new_key);
    co_return Error();
  }

  // Renews the lease every third of its time to live; registers again when
  // it is gone.
  asio::awaitable<void> KeepAlive() {
    auto opened = co_await client->KeepAlive(ctx.WithTimeout(kCallTimeout));
    if (!opened) {
      if (!stopping)
        log::Errorf("etcd: keep-alive of lease {} failed: {}", lease, opened.error().Text());
      if (!stopping) co_await Pause(kRetryPause);
      co_return;
    }
    std::unique_ptr<KeepAliveStream> s = std::move(*opened);
    stream = s.get();
    // A stop that ran while the stream was being opened found no stream to cancel, so it is done
    // here.
    if (stopping) s->Cancel();
    while (!stopping) {
      auto ttl = co_await s->Renew(lease);
      if (stopping) break;
      if (!ttl) {
        log::Errorf("etcd: keep-alive of lease {} failed: {}", lease, ttl.error().Text());
        // Cleared before the pause, and so before the stream is destroyed. The lease is kept: Run
        // opens a new stream and renews the same one.
        stream = nullptr;
        co_await Pause(kRetryPause);
        co_return;
      }
      if (*ttl <= 0) {
        log::Errorf("etcd: lease {} of {} is gone; registering again", lease, Key());
        // Zero sends Run back to Register, which gets a new lease and therefore a new key.
        lease = 0;
        break;
      }
      // Whole seconds: 10 left gives a pause of 3 s, while 1 or 2 left divide to 0 and get the 500
      // ms floor.
      co_await Pause(std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(*ttl) / 3,
                                                                   std::chrono::milliseconds(500)));
    }
    stream = nullptr;
  }

  // Takes its own reference to the state, which keeps it alive across every suspension.
  static asio::awaitable<void> Run(std::shared_ptr<State> self,
                                   std::shared_ptr<std::promise<Error>> first) {
    while (!self->stopping) {
      if (self->lease == 0) {
        Error err = co_await self->Register();
        if (self->stopping) break;
        if (err) {
          // Only the first attempt reports to Start and ends the task on failure; once it has
          // succeeded, failures are retried.
          if (first != nullptr) {
            first->set_value(err);
            first.reset();
            break;
          }
          log::Errorf("etcd: registering {} under {} failed: {}", self->options.value,
                      self->options.key, err.Text());
          co_await self->Pause(kRetryPause);
          continue;
        }
        log::Infof("etcd: registered {} as {}", self->options.value, self->Key());
        if (first != nullptr) {
          first->set_value(Error());
          first.reset();
        }
      }
      co_await self->KeepAlive();
    }
    self->done.set_value();
  }

  std::string Key() {
    std::lock_guard lock(mu);
    return key;
  }

  // Declared before the timer, whose initializer takes its executor from this member.
  const std::shared_ptr<Client> client;
  const RegistrationOptions options;
  Context ctx;
  Context::CancelFunc cancel;
  std::promise<void> done;
  std::once_flag stop_once;

  std::mutex mu;  // guards key
  std::string key;

  // Touched only on the client's thread.
  asio::steady_timer timer;
  // Borrowed from KeepAlive, null when there is no stream to cancel.
  KeepAliveStream* stream = nullptr;
  bool stopping = false;
  int64_t lease = 0;
};

Result<std::unique_ptr<Registration>> Registration::Start(RegistrationOptions options) {
  auto client = Client::ForEndpoints(options.hosts);
  if (!client) return client.error();
  auto state = std::make_shared<State>(std::move(*client), std::move(options));
  // Shared: this thread may return while the task is still in set_value.
  auto first = std::make_shared<std::promise<Error>>();
  auto registered = first->get_future();
  asio::co_spawn(state->client->Executor(), State::Run(state, first), asio::detached);
  // Waits for the client's thread, so calling Start on that thread would never return.
  if (Error err = registered.get()) return err;
  return std::unique_ptr<Registration>(new Registration(std::move(state)));
}

Registration::~Registration() { Stop(std::chrono::milliseconds(0)); }

std::string Registration::Key() const { return state_->Key(); }

void Registration::Stop(std::chrono::milliseconds limit) {
  // The done future can be taken only once, so a second Stop, such as the destructor's, must skip
  // all of this.
  std::call_once(state_->stop_once, [&] {
    std::shared_ptr<State> s = state_;
    s->cancel();
    asio::post(s->client->Executor(), [s] {
      s->stopping = true;
      if (s->stream != nullptr) s->stream->Cancel();
      s->timer.cancel();
    });
    s->done.get_future().wait();
    // The task has ended, so no new lease comes after this revoke.
    auto revoked = asio::co_spawn(
        s->client->Executor(),
        [s, limit]() -> asio::awaitable<Error> {
          if (s->lease == 0) co_return Error();
          // Uses a fresh context because the state's own is already cancelled. With a limit of 200
          // ms the call still gets 1000 ms, though the caller waits only 200.
          Error err = co_await s->client->LeaseRevoke(
              Context::Background().WithTimeout(std::max(limit, std::chrono::milliseconds(1000))),
              s->lease);
          if (err) log::Errorf("etcd: revoking lease {} failed: {}", s->lease, err.Text());
          co_return err;
        },
        asio::use_future);
    // With 0 the revoke carries on alone, its lambda holding the state.
    if (limit.count() > 0) revoked.wait_for(limit);
  });
}

}  // namespace platform::etcd
