// Starting a coroutine on the thread that asks for it.
//
// co_spawn dispatches a coroutine's first step to its executor, and an
// io_context's executor runs dispatched work inline only on one of the
// io_context's own threads: from any other thread (the completion queue's
// thread, for one) the first step is posted, a thread switch before the coroutine
// has done anything. StartHereExecutor wraps an executor so that, while a
// StartHereScope lives on the calling thread, work dispatched through it
// runs right there; posted work (blocking.never) and everything outside a
// scope goes to the wrapped executor as before. A coroutine spawned inside a
// scope thus runs on the calling thread up to its first wait that really
// suspends, and resumes wherever that wait completes (the io_context's
// threads), exactly as it would have after the posted start.
//
// Only code that may run on the calling thread belongs in the scope: it
// must not block and must not hold locks the coroutine could take.
//
// Thread-safety: the scope is per thread; the executor is a value, copies
// are independent.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <type_traits>
#include <utility>

namespace actionserver {

namespace start_here_detail {
inline thread_local bool active = false;
}

// Runs work dispatched through StartHereExecutor on this thread while alive.
class StartHereScope {
 public:
  StartHereScope() : outer_(start_here_detail::active) { start_here_detail::active = true; }
  ~StartHereScope() { start_here_detail::active = outer_; }
  StartHereScope(const StartHereScope&) = delete;
  StartHereScope& operator=(const StartHereScope&) = delete;

 private:
  bool outer_;
};

template <class Inner>
class StartHereExecutor {
 public:
  explicit StartHereExecutor(const Inner& inner) noexcept : inner_(inner) {}

  const Inner& inner() const noexcept { return inner_; }

  // Everything the wrapped executor answers (its context, its properties).
  template <class Property>
  requires boost::asio::can_query<const Inner&, Property>::value decltype(auto) query(
      const Property& p) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value) {
    return boost::asio::query(inner_, p);
  }

  // Posting never runs inline: that is the wrapped executor's own.
  auto require(const boost::asio::execution::blocking_t::never_t& p) const {
    return boost::asio::require(inner_, p);
  }
  // Any other property keeps the wrapper around the adjusted executor.
  template <class Property>
  requires(
      boost::asio::can_require<const Inner&, Property>::value &&
      !std::is_same_v<Property,
                      boost::asio::execution::blocking_t::never_t>) auto require(const Property& p)
      const {
    using Adjusted = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return StartHereExecutor<Adjusted>(boost::asio::require(inner_, p));
  }

  template <class F>
  void execute(F&& f) const {
    if (start_here_detail::active) {
      std::decay_t<F> fn(std::forward<F>(f));
      std::move(fn)();
      return;
    }
    boost::asio::execution::execute(inner_, std::forward<F>(f));
  }

  friend bool operator==(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
};

}  // namespace actionserver
