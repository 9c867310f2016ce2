// A bidirectional stream on grpc++'s callback API, awaited from coroutines.
//
// Each completion arrives on a grpc thread; it only posts the waiting
// coroutine's resumption to that coroutine's executor. At most one Write and
// one Read may be outstanding at a time (grpc's own rule).
//
// Lifetime: the reactor keeps itself alive until grpc calls OnDone, so the
// owner may drop it at any time; dropping it does not end the call, Cancel
// does.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::etcd::internal {

// grpc++ serves the callback API of every channel from one shared completion
// queue, whose threads start with the first channel that uses it and are
// shut down and joined when the last such channel goes. A channel's last
// reference is often dropped on one of those very threads (by the context of
// a stream that ended there): the queue is then shut down from under its own
// thread and the process aborts. One channel that has used the queue and is
// never destroyed keeps it up for the life of the process. Its one call has
// a deadline already past, so it ends at once and reaches nobody. Our unary
// calls do not use this queue (platform/rpc runs them on a queue of its
// own), so only processes that open a stream start its threads.
inline void KeepCallbackQueue() {
  static const bool kept = [] {
    auto* channel = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
    auto* context = new grpc::ClientContext();
    context->set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
    grpc::Slice empty("");
    auto* request = new grpc::ByteBuffer(&empty, 1);  // a message must hold a buffer
    auto* answer = new grpc::ByteBuffer();
    grpc::GenericStub(*channel).UnaryCall(context, "/keep.Callback/Queue", grpc::StubOptions(),
                                          request, answer, [](grpc::Status) {});
    return true;
  }();
  (void)kept;
}

template <class Req, class Resp>
class BidiStream final : public grpc::ClientBidiReactor<Req, Resp> {
 public:
  // `begin(context, reactor)` hands the reactor to the generated stub
  // (stub->async()->Method(context, reactor)); `setup` fills the context's
  // metadata first.
  static std::shared_ptr<BidiStream> Start(
      const std::function<void(grpc::ClientContext*)>& setup,
      const std::function<void(grpc::ClientContext*, grpc::ClientBidiReactor<Req, Resp>*)>& begin) {
    KeepCallbackQueue();
    std::shared_ptr<BidiStream> s(new BidiStream());
    s->self_ = s;
    setup(&s->context_);
    begin(&s->context_, s.get());
    s->StartCall();
    return s;
  }

  // False when the stream is broken; its status then comes from Finish().
  boost::asio::awaitable<bool> Write(Req req) {
    write_buf_ = std::move(req);
    co_return co_await Await(write_done_, [this] { this->StartWrite(&write_buf_); });
  }

  // The next message, or nothing once the stream has ended.
  boost::asio::awaitable<std::optional<Resp>> Read() {
    read_buf_.Clear();
    bool ok = co_await Await(read_done_, [this] { this->StartRead(&read_buf_); });
    if (!ok) co_return std::nullopt;
    co_return std::move(read_buf_);
  }

  // The stream's final status, once grpc has ended the call.
  boost::asio::awaitable<grpc::Status> Finish() {
    co_await Await(done_, [] {});
    std::lock_guard lock(mu_);
    co_return status_;
  }

  void Cancel() { context_.TryCancel(); }

 private:
  // One kind of completion: the handler waiting for it, or the outcome that
  // came before anyone waited.
  struct Slot {
    std::function<void(bool)> waiting;
    std::optional<bool> arrived;
  };

  BidiStream() = default;

  template <class StartFn>
  boost::asio::awaitable<bool> Await(Slot& slot, StartFn start) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        // Raw pointers only: asio hands the initiation to a coroutine by
        // value, and g++ 12 destroys such a parameter twice.
        [this, s = &slot, start](auto handler) mutable {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void(bool)> resume = [shared](bool ok) {
            auto executor = boost::asio::get_associated_executor(*shared);
            boost::asio::post(executor, [shared, ok] { (*shared)(ok); });
          };
          std::optional<bool> ready;
          {
            std::lock_guard lock(mu_);
            if (ended_ && s != &done_) {
              ready = false;  // nothing may start on an ended call
            } else if (s->arrived) {
              ready = s->arrived;
              s->arrived.reset();
            } else {
              s->waiting = std::move(resume);
            }
          }
          if (ready) {
            resume(*ready);
          } else {
            start();
          }
        },
        boost::asio::use_awaitable);
  }

  void Complete(Slot& slot, bool ok) {
    std::function<void(bool)> waiting;
    {
      std::lock_guard lock(mu_);
      waiting = std::move(slot.waiting);
      slot.waiting = nullptr;
      if (!waiting) slot.arrived = ok;
    }
    if (waiting) waiting(ok);
  }

  void OnWriteDone(bool ok) override { Complete(write_done_, ok); }
  void OnReadDone(bool ok) override { Complete(read_done_, ok); }
  void OnDone(const grpc::Status& status) override {
    std::shared_ptr<BidiStream> self;
    {
      std::lock_guard lock(mu_);
      status_ = status;
      ended_ = true;
      self = std::move(self_);
    }
    // The done slot stays "arrived" for every later Finish().
    Complete(done_, true);
    {
      std::lock_guard lock(mu_);
      done_.arrived = true;
    }
  }

  grpc::ClientContext context_;
  Req write_buf_;
  Resp read_buf_;
  std::mutex mu_;
  Slot write_done_, read_done_, done_;
  grpc::Status status_;
  bool ended_ = false;
  std::shared_ptr<BidiStream> self_;  // until OnDone
};

}  // namespace platform::etcd::internal
