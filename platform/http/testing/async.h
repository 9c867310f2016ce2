// Runs a coroutine to its end on a private loop, for unit tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <utility>

namespace platform::http::testing {

// `f` returns an awaitable<T>; T need not be default-constructible.
template <class F>
auto RunAsync(F f) {
  using T = typename decltype(f())::value_type;
  boost::asio::io_context ioc;
  std::optional<T> out;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await f()); },
      boost::asio::detached);
  ioc.run();
  return std::move(*out);
}

}  // namespace platform::http::testing
