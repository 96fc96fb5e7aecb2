// Awaits a handler's or a store call's awaitable from a plain test: runs it on an event loop
// of its own until it is done.
//
//   const Response res = runNow(handleGetStocks(request));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

template <class T>
T runNow(boost::asio::awaitable<T> work) {
  boost::asio::io_context loop;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}
