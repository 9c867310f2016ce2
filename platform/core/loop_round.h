// The end of an event loop's round: after the work that is ready now, before
// the loop waits for more.
//
// A thread that runs an event loop installs a LoopRound for as long as it
// runs it. Code the loop calls can then put work off to the end of the
// round, to do once what many short tasks of one round would each do on
// their own: the console log joins the records of a round into one write.
//
//   platform::LoopRound round([&io](std::function<void()> fn) {
//     asio::defer(io, std::move(fn));
//   });
//   io.run();
//
// `defer` must queue `fn` behind the work that is ready now and never run it
// on the spot. The loop may run `fn` on any of its threads, or, once it is
// stopped, never: work put off this way keeps what it needs alive and must
// not be the only way its effect happens.
//
// Thread-safety: the hook belongs to the installing thread; LoopRounds nest
// (the inner one wins until it ends).
#pragma once

#include <functional>

namespace platform {

class LoopRound {
 public:
  using Defer = std::function<void(std::function<void()>)>;

  explicit LoopRound(Defer defer);
  ~LoopRound();
  LoopRound(const LoopRound&) = delete;
  LoopRound& operator=(const LoopRound&) = delete;

  // Whether the calling thread runs a loop with a LoopRound.
  static bool Here();
  // Puts `fn` off to the end of the calling thread's current round. False,
  // with nothing done, when the thread runs no such loop.
  static bool DeferToEnd(std::function<void()> fn);

 private:
  Defer defer_;
  LoopRound* outer_;
};

}  // namespace platform
