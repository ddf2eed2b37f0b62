// Running blocking work (network calls to outside services) on the bounded blocking pool while
// the calling coroutine waits, so no I/O thread ever blocks.
#pragma once

#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halyx {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> onBlockingPool(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      pool, [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); }, boost::asio::use_awaitable);
}

}  // namespace halyx
