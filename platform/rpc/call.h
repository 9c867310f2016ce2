// The client side of one unary gRPC call: the call chain (tracing, call
// record, metrics, call breaker, deadline) and the transport under it (the
// generic unary call of grpc++ with our own encoding and decoding).
//
// Use:
//     Client client(conn, options);              // once, at start
//     Error err = co_await client.Invoke(ctx, "/pkg.Service/Method", messages);
//
// Errors: Invoke returns an empty Error on success. A failure is either a
// remote status (Error::FromStatus: the server's own status unchanged, or the
// transport's, worded as the caller expects when our own side caused it), or
// the plain error of a breaker refusal (resilience::BreakerOpenError()).
//
// Thread-safety: a Client is immutable after construction; Invoke may run
// concurrently from any number of coroutines on any executors. Calls run on
// grpc's asynchronous API, on one completion queue per process served by one
// thread of ours (shared with the connections' watches): a call's completion
// there only posts the resumption to the awaiting coroutine's executor; the
// coroutine never runs on that thread.
//
// Lifetime: a Client holds the process's call queue; the queue's thread ends
// when the last Client and connection have gone and their calls are back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/resilience/breaker.h"
#include "platform/rpc/conn.h"

namespace platform::rpc {

class CallQueue;

// Which steps of the chain run; the order of those that do is fixed.
struct ClientMiddlewares {
  bool trace = true;
  bool duration = true;
  bool prometheus = true;
  bool breaker = true;
  bool timeout = true;
};

struct ClientOptions {
  // Sent as metadata "app" and "token" on every call, only when both are set.
  std::string app;
  std::string token;
  // The deadline of each call; zero or less: none from the client.
  std::chrono::milliseconds timeout{2000};
  ClientMiddlewares middlewares;
};

// What the chain needs of one call's messages, without knowing their types.
// The request is read, the answer filled; both outlive the call.
class UnaryMessages {
 public:
  virtual ~UnaryMessages() = default;
  // The wire form of the request, or the encoder's error.
  virtual Result<std::string> EncodeRequest() const = 0;
  // Fills the answer from its wire form; on error the answer is left empty.
  virtual Error DecodeAnswer(std::string_view bytes) = 0;
  // One-line text forms for the call records.
  virtual std::string RequestText() const = 0;
  virtual std::string AnswerText() const = 0;
};

// Answers above this size are refused by the transport.
inline constexpr int kMaxAnswerBytes = 4 * 1024 * 1024;

// Error texts of the transport, as the caller receives them.
inline constexpr std::string_view kMarshalPrefix = "grpc: error while marshaling: ";
inline constexpr std::string_view kUnmarshalPrefix =
    "grpc: failed to unmarshal the received message: ";

class Client {
 public:
  Client(std::shared_ptr<ClientConn> conn, ClientOptions options);

  const std::string& Target() const { return conn_->Target(); }
  const ClientOptions& options() const { return options_; }

  // Runs one call of `method` (the full path, "/pkg.Service/Method") through
  // the chain.
  boost::asio::awaitable<Error> Invoke(const Context& ctx, std::string_view method,
                                       UnaryMessages& messages) const;

 private:
  struct Call;
  boost::asio::awaitable<Error> Transport(const Context& ctx, const std::string& method,
                                          const Result<std::string>& request,
                                          UnaryMessages& messages, size_t& answer_size) const;

  std::shared_ptr<ClientConn> conn_;
  ClientOptions options_;
  std::shared_ptr<CallQueue> queue_;
};

// The name of a call in records and in the breaker table: target and method
// joined with "/" and cleaned as a slash-separated path.
std::string CallName(std::string_view target, std::string_view method);
// A slash-separated path with runs of slashes made one, "." removed and ".."
// resolved lexically; "." for an empty result. Unlike http::CleanPath it
// neither roots the path nor keeps ".." from climbing out of it.
std::string CleanLexicalPath(std::string_view path);

// Splits exactly "host:port" ("[v6]:port" for IPv6); false for anything
// else, such as a target with a scheme or without a port. The host may be
// empty. Unlike discovery::SplitHostPort it supplies no default port and
// checks nothing of the parts.
bool SplitExactHostPort(std::string_view target, std::string& host, std::string& port);

// The call breaker of `name`: one per name for the life of the process.
resilience::Breaker& CallBreaker(const std::string& name);

// The status a finished grpc call hands to the caller. `details` is the
// serialized google.rpc.Status of the trailers (empty when none): its Any
// entries become the remote status's details. Our own side's failures are
// worded as the caller expects: `deadline_passed` maps a DeadlineExceeded,
// `cancel_cause` (the caller's context's error when we cancelled the call)
// maps a Cancelled, and the answer size limit is reworded. Everything else,
// codes outside 0..16 included, passes unchanged.
Error StatusToError(int code, std::string message, std::string_view details, bool deadline_passed,
                    const Error& cancel_cause);

// The details (field 3, the Any entries) of a serialized google.rpc.Status.
// Refuses malformed input (no partial list). Linear in the input's size; the
// list takes at most about the input's size plus 64 bytes per entry.
Result<std::vector<StatusDetail>> DecodeStatusDetails(std::string_view bytes);

// Routes the diagnostics of protobuf and grpc into the service log: their
// error and fatal messages become error records, the rest is dropped.
// Idempotent; safe to call from any thread.
void InstallLibraryLogs();

}  // namespace platform::rpc
