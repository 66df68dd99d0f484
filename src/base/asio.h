// The one place that names the Asio pieces the program uses, so every module
// spells them the same way. Asio is compiled once (asio_impl.cpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

namespace pellio {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

// A one-shot wake-up signal that a coroutine can await and any thread can fire.
// Capacity 1, so firing twice before the wait is harmless.
using Waker = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline void Fire(Waker& w) { w.try_send(boost::system::error_code{}); }

}  // namespace pellio
