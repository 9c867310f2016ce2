// The transport under the call chain: one generic unary call of grpc++ with
// our own bytes on grpc's asynchronous API, awaited from a coroutine, and the
// wording of its outcome.
#include "platform/rpc/call.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/rpc/call_queue.h"

namespace platform::rpc {
namespace {

namespace asio = boost::asio;

// Everything one call's grpc side uses; shared with the cancellation
// callback, so it lives until that is done with it.
struct CallState {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer answer;
  grpc::Status status;
  // Lives in the call's arena, which the context owns: declared after the
  // context so that it goes first.
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  std::atomic<bool> cancelled{false};
};

// The status a context's own error stands for.
Error ContextStatus(const Error& err) {
  if (IsDeadlineExceeded(err)) return Error::FromStatus({4, kDeadlineExceeded, {}});
  return Error::FromStatus({1, kContextCanceled, {}});
}

// A call's return from the queue: posts the awaiting coroutine's resumption
// to its executor, with work held there while the call is in flight so the
// executor's loop does not run out of work meanwhile. Nothing of the
// coroutine stays on the queue's thread after the post.
template <class Handler>
class UnaryDone final : public QueueTag {
 public:
  UnaryDone(Handler handler, std::shared_ptr<CallQueue> queue)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)),
        queue_(std::move(queue)) {}

  // Finish always comes back: its outcome is the call's status.
  void Complete(bool) override {
    std::unique_ptr<UnaryDone> self(this);
    asio::post(work_, [handler = std::move(handler_)]() mutable { handler(); });
  }

 private:
  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
  std::shared_ptr<CallQueue> queue_;  // kept up until the call is back
};

// Awaits a generic unary call on the process's call queue; its outcome is
// left in `state` (status, answer).
asio::awaitable<void> AwaitUnary(const std::shared_ptr<CallQueue>& queue,
                                 const std::shared_ptr<grpc::Channel>& channel,
                                 const std::string& method, CallState* state) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      // Raw pointers only: asio hands the initiation to a coroutine by value,
      // and g++ 12 destroys such a parameter twice, which would release a
      // captured shared_ptr once too often. The owners live in this frame.
      [q = &queue, ch = &channel, &method, state](auto handler) {
        auto* done = new UnaryDone<decltype(handler)>(std::move(handler), *q);
        grpc::GenericStub stub(*ch);
        state->reader = stub.PrepareUnaryCall(&state->context, method, state->request, (*q)->cq());
        state->reader->StartCall();
        state->reader->Finish(&state->answer, &state->status, done);
      },
      asio::use_awaitable);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Reads a varint at `pos`; false when truncated or longer than ten bytes.
bool ReadVarint(std::string_view in, size_t& pos, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 70 && pos < in.size(); shift += 7) {
    uint8_t b = static_cast<uint8_t>(in[pos++]);
    out |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Skips one field of wire type `wire` at `pos`; false when malformed. Groups
// are refused: google.rpc.Status never carries them.
bool SkipField(std::string_view in, size_t& pos, uint64_t wire) {
  uint64_t v = 0;
  switch (wire) {
    case 0:
      return ReadVarint(in, pos, v);
    case 1:
      if (in.size() - pos < 8) return false;
      pos += 8;
      return true;
    case 2:
      if (!ReadVarint(in, pos, v) || v > in.size() - pos) return false;
      pos += v;
      return true;
    case 5:
      if (in.size() - pos < 4) return false;
      pos += 4;
      return true;
    default:
      return false;
  }
}

// Calls fn(number, wire, bytes) for each length-delimited field and skips
// the others; false when malformed.
template <class Fn>
bool ForEachField(std::string_view in, Fn fn) {
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t key = 0;
    if (!ReadVarint(in, pos, key)) return false;
    uint64_t number = key >> 3, wire = key & 7;
    if (number == 0) return false;
    if (wire == 2) {
      uint64_t len = 0;
      if (!ReadVarint(in, pos, len) || len > in.size() - pos) return false;
      if (!fn(number, in.substr(pos, len))) return false;
      pos += len;
    } else if (!SkipField(in, pos, wire)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::vector<StatusDetail>> DecodeStatusDetails(std::string_view bytes) {
  std::vector<StatusDetail> details;
  bool ok = ForEachField(bytes, [&](uint64_t number, std::string_view any) {
    if (number != 3) return true;
    StatusDetail d;
    // Any: type_url (1), value (2); the last of a repeated one wins, as in
    // protobuf's own parser.
    bool any_ok = ForEachField(any, [&](uint64_t n, std::string_view v) {
      if (n == 1) d.type_url.assign(v);
      if (n == 2) d.value.assign(v);
      return true;
    });
    if (!any_ok) return false;
    details.push_back(std::move(d));
    return true;
  });
  if (!ok) return Error::New("malformed status details");
  return details;
}

Error StatusToError(int code, std::string message, std::string_view details, bool deadline_passed,
                    const Error& cancel_cause) {
  // Our own deadline passed: grpc's "Deadline Exceeded" reads as the
  // context's error. A DeadlineExceeded the server sent before our deadline
  // is its own and passes unchanged.
  if (code == 4 && deadline_passed) return Error::FromStatus({4, kDeadlineExceeded, {}});
  // We cancelled the call because the caller's context was done.
  if (code == 1 && cancel_cause) return ContextStatus(cancel_cause);
  // Our own answer size limit. The text names the limit; a server refusing
  // its own received message would name its limit, so only ours is reworded.
  constexpr std::string_view kLarger = "Received message larger than max (";
  if (code == 8 && StartsWith(message, kLarger) && message.size() > kLarger.size() &&
      std::string_view(message).ends_with(" vs. " + std::to_string(kMaxAnswerBytes) + ")")) {
    return Error::FromStatus({8, "grpc: r" + message.substr(1), {}});
  }
  RemoteStatus st{code, std::move(message), {}};
  if (!details.empty()) {
    // Details that do not decode are dropped; the status itself stands.
    if (auto d = DecodeStatusDetails(details)) st.details = std::move(*d);
  }
  return Error::FromStatus(std::move(st));
}

boost::asio::awaitable<Error> Client::Transport(const Context& ctx, const std::string& method,
                                                const Result<std::string>& request,
                                                UnaryMessages& messages,
                                                size_t& answer_size) const {
  if (!request.ok()) {
    co_return Error::FromStatus({13, std::string(kMarshalPrefix) + request.error().Text(), {}});
  }
  if (ctx.Done()) co_return ContextStatus(ctx.Err());

  Result<PickedServer> picked = co_await conn_->Pick(ctx);
  if (!picked.ok()) {
    Error err = picked.error();
    if (err.Status() == nullptr && (IsCanceled(err) || IsDeadlineExceeded(err))) {
      err = ContextStatus(err);
    }
    co_return err;
  }
  const auto start = Context::Clock::now();

  auto state = std::make_shared<CallState>();
  for (auto& [key, value] : ctx.Metadata()) state->context.AddMetadata(key, value);
  if (!options_.app.empty() && !options_.token.empty()) {
    state->context.AddMetadata("app", options_.app);
    state->context.AddMetadata("token", options_.token);
  }
  const std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  if (deadline) {
    state->context.set_deadline(std::chrono::system_clock::now() +
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    *deadline - Context::Clock::now()));
  }
  grpc::Slice slice(request->data(), request->size());
  state->request = grpc::ByteBuffer(&slice, 1);

  {
    // The caller going away ends the call at once: grpc completes it with
    // Cancelled, which is worded from the context's own error below.
    std::shared_ptr<void> on_cancel = ctx.OnCancel([state] {
      state->cancelled.store(true);
      state->context.TryCancel();
    });
    co_await AwaitUnary(queue_, picked->channel, method, state.get());
  }
  const grpc::Status& status = state->status;
  const auto end = Context::Clock::now();

  Error err;
  if (status.ok()) {
    std::vector<grpc::Slice> slices;
    std::string joined;
    std::string_view bytes;
    if (state->answer.Valid() && state->answer.Dump(&slices).ok()) {
      if (slices.size() == 1) {
        bytes =
            std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size());
      } else {
        joined.reserve(state->answer.Length());
        for (const grpc::Slice& s : slices) {
          joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
        }
        bytes = joined;
      }
    }
    if (Error e = messages.DecodeAnswer(bytes)) {
      err = Error::FromStatus({13, std::string(kUnmarshalPrefix) + e.Text(), {}});
    } else {
      answer_size = bytes.size();
    }
  } else {
    // A small allowance: grpc's timer may fire a hair before our clock agrees.
    bool deadline_passed = deadline && end + std::chrono::milliseconds(2) >= *deadline;
    Error cause = state->cancelled.load() ? ctx.Err() : Error();
    if (state->cancelled.load() && !cause) cause = ContextCanceledError();
    err = StatusToError(static_cast<int>(status.error_code()), status.error_message(),
                        status.error_details(), deadline_passed, cause);
  }
  const RemoteStatus* st = err.Status();
  conn_->Done(*picked, err ? (st ? st->code : 2) : 0, end - start);
  co_return err;
}

}  // namespace platform::rpc
