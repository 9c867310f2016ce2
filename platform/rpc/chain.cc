// The call chain, outermost step first: tracing, call record, metrics, call
// breaker, deadline, then the transport. Each step is switched by its
// middleware flag; the steps are written inline in one coroutine (rather than
// as nested callables) so a call costs one coroutine frame, not one per step.
#include <errno.h>
#include <unistd.h>

#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/rpc/call.h"
#include "platform/rpc/call_queue.h"
#include "platform/trace/propagation.h"
#include "platform/trace/trace.h"

namespace platform::rpc {
namespace {

constexpr auto kSlowCall = std::chrono::milliseconds(500);

// The two client metrics, registered in the process's registry once.
struct ClientMetrics {
  std::shared_ptr<metrics::HistogramVec> duration;
  std::shared_ptr<metrics::CounterVec> codes;
};

const ClientMetrics& Metrics() {
  static const ClientMetrics m = [] {
    ClientMetrics out;
    out.duration = metrics::HistogramVec::New({"rpc_client",
                                               "requests",
                                               "duration_ms",
                                               "rpc client requests duration(ms).",
                                               {"method"},
                                               {5, 10, 25, 50, 100, 250, 500, 1000}})
                       .value();
    out.codes = metrics::CounterVec::New({"rpc_client",
                                          "requests",
                                          "code_total",
                                          "rpc client requests code count.",
                                          {"method", "code"}})
                    .value();
    // A registration refused as a duplicate leaves the family unexposed but
    // the calls still work; nothing else registers these names.
    (void)metrics::DefaultRegistry().Register(out.duration);
    (void)metrics::DefaultRegistry().Register(out.codes);
    return out;
  }();
  return m;
}

// The code a finished call counts under: 0, the status's code, or Unknown
// (2) for an error that is not a status, such as a breaker refusal.
int CodeOf(const Error& err) {
  if (!err) return 0;
  const RemoteStatus* st = err.Status();
  return st ? st->code : 2;
}

trace::Attributes MessageEvent(const char* type, size_t size) {
  return {{"message.type", type},
          {"message.id", 1},
          {"message.uncompressed_size", static_cast<int64_t>(size)}};
}

}  // namespace

Client::Client(std::shared_ptr<ClientConn> conn, ClientOptions options)
    : conn_(std::move(conn)), options_(std::move(options)), queue_(CallQueue::Acquire()) {
  Metrics();
}

boost::asio::awaitable<Error> Client::Invoke(const Context& caller, std::string_view method_view,
                                             UnaryMessages& messages) const {
  const ClientMiddlewares& mw = options_.middlewares;
  const std::string method(method_view);
  // Encoded once, before the chain: the tracing step reports its size and the
  // transport sends it (or refuses the call with the encoder's error).
  const Result<std::string> request = messages.EncodeRequest();
  size_t answer_size = 0;
  Context ctx = caller;

  // 1. Tracing: a client span named by the path without its slash; its
  // context travels on as W3C metadata.
  trace::Span span;
  if (mw.trace) {
    std::string_view name = method;
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    span = trace::StartSpan(ctx, name, trace::SpanKind::kClient);
    if (span.IsRecording()) {
      size_t slash = name.rfind('/');
      span.SetAttribute({"rpc.system", "grpc"});
      span.SetAttribute(
          {"rpc.service", name.substr(0, slash == std::string_view::npos ? 0 : slash)});
      span.SetAttribute(
          {"rpc.method", slash == std::string_view::npos ? name : name.substr(slash + 1)});
      std::string host, port;
      if (SplitExactHostPort(Target(), host, port)) {
        span.SetAttribute({"net.peer.ip", host.empty() ? std::string("127.0.0.1") : host});
        span.SetAttribute({"net.peer.port", port});
      }
    }
    ctx = trace::ContextWithSpanContext(ctx, span.span_context());
    std::vector<std::pair<std::string, std::string>> injected;
    trace::MetadataCarrier carrier(injected);
    trace::Inject(ctx, carrier);
    for (auto& [key, value] : injected) ctx = ctx.WithMetadata(key, std::move(value));
    if (span.IsRecording()) {
      span.AddEvent("message", MessageEvent("SENT", request.ok() ? request->size() : 0));
    }
  }

  // 2. Call record and 3. metrics both time the rest of the chain.
  const auto start = Context::Clock::now();
  std::string name;
  if (mw.duration || mw.breaker) name = CallName(Target(), method);

  // 4. Call breaker: a refused call is not made and not counted.
  Error err;
  resilience::Breaker* breaker = mw.breaker ? &CallBreaker(name) : nullptr;
  if (breaker != nullptr && !breaker->Allow()) {
    err = resilience::BreakerOpenError();
    log::Alert(breaker->AlertMessage(program_invocation_short_name, getpid()));
  } else {
    // 5. Deadline: Timeout from now, never later than the caller's.
    Context call_ctx = ctx;
    if (mw.timeout && options_.timeout.count() > 0) call_ctx = ctx.WithTimeout(options_.timeout);
    err = co_await Transport(call_ctx, method, request, messages, answer_size);
    if (breaker != nullptr) {
      if (IsServerFailureCode(CodeOf(err))) {
        breaker->MarkFailure(err.Text());
      } else {
        breaker->MarkSuccess();
      }
    }
  }
  const auto elapsed = Context::Clock::now() - start;

  // 3. Metrics: whole milliseconds, fractions cut off.
  if (mw.prometheus && metrics::CollectionEnabled()) {
    const ClientMetrics& m = Metrics();
    m.duration->Observe(
        {method}, static_cast<double>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    m.codes->Inc({method, std::to_string(CodeOf(err))});
  }

  // 2. Call record: every failure, and successes slower than 500 ms.
  if (mw.duration) {
    if (err) {
      if (log::Enabled(log::Kind::kError)) {
        log::Logger(ctx).WithDuration(elapsed).Errorf("fail - {} - {} - {}", name,
                                                      messages.RequestText(), err.Text());
      }
    } else if (elapsed > kSlowCall && log::Enabled(log::Kind::kSlow)) {
      log::Logger(ctx).WithDuration(elapsed).Slowf("[RPC] ok - slowcall - {} - {} - {}", name,
                                                   messages.RequestText(), messages.AnswerText());
    }
  }

  // 1. Tracing: the answer's size (0 for the untouched answer of a failed
  // call) and the outcome.
  if (mw.trace) {
    if (span.IsRecording()) span.AddEvent("message", MessageEvent("RECEIVED", answer_size));
    if (!err) {
      span.SetAttribute({"rpc.grpc.status_code", 0});
    } else if (const RemoteStatus* st = err.Status()) {
      span.SetStatus(trace::StatusCode::kError, st->message);
      span.SetAttribute({"rpc.grpc.status_code", st->code});
    } else {
      span.SetStatus(trace::StatusCode::kError, err.Text());
    }
    span.End();
  }
  co_return err;
}

}  // namespace platform::rpc
