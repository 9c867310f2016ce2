// The action service: a gRPC server of the contract over the MySQL table
// `action`.
//
// Threads: grpc's asynchronous API, one completion queue served by one
// thread of ours, which matches each call with its method, checks the
// request and answers it or starts the call's coroutine right there, up to
// its first wait (the statement handed to its pooled connection); from then
// on the coroutine runs on our io_context, whose threads also start the
// answer's write. So no thread ever waits for the database but the
// connection's own, no thread switch comes before the statement is under
// way, and a cancelled call or an expired client deadline cancels the
// statement's context (KILL QUERY on the server).
//
// Errors: a fault of the request answers gRPC InvalidArgument; a refusal the
// caller may meet in normal use (a duplicate id on add, an unknown id on
// update) answers success false with its reason in msg; a database failure
// answers Internal "database error" (the statement and its error are in the
// log), an expired deadline DeadlineExceeded and a cancelled call Cancelled.
//
// Thread-safety: Start and Shutdown from one thread; the rest runs on the
// server's own threads.
#pragma once

#include <memory>
#include <string>

#include "cmd/action/rpc/server/config.h"
#include "platform/core/result.h"

namespace actionserver {

class Server {
 public:
  // Listens on conf.ListenOn and serves until Shutdown. The database is
  // contacted on the first statement. Errors: a data source text that does
  // not parse, an address that cannot be listened on ("listen tcp %s: bind:
  // address already in use" when it is taken).
  static platform::Result<std::unique_ptr<Server>> Start(const RpcServerConf& conf, int threads);
  ~Server();

  int port() const;
  // Stops taking calls, gives the calls in flight until `grace` ends to
  // answer, cancels the rest and waits for them, then stops the threads.
  void Shutdown(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace actionserver
