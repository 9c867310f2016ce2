// Runs one coroutine to its end on a private io_context and returns what it
// gave: for tests of awaitable operations that need no other concurrency.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <utility>

namespace testsupport {

// `f` returns the awaitable; its result type must be movable.
template <class F>
auto Await(F f) {
  using T = typename decltype(f())::value_type;
  boost::asio::io_context ioc;
  std::optional<T> out;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await f()); },
      boost::asio::detached);
  ioc.run();
  return std::move(*out);
}

}  // namespace testsupport
