// What the POSIX and the Windows child-process backends share: the errors
// they report and the pipe operations, which Asio makes the same over a
// POSIX descriptor and a Windows handle. Only those two backends include it.
//
// Thread safety: as Process (each stream on its own strand).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <string_view>

#include "base/error.h"
#include "platform/process.h"

namespace pellio::platform {

// The child could not be started (any cause; details are not for users).
const Error& errSpawnFailed();
// A write to the child's standard input did not go through.
const Error& errPipeBroken();

// One read of at least one byte from `out`; errEndOfStream() at its end, on an
// error, or once closed.
template <class Stream>
awaitable<Result<size_t>> readSomeFrom(Stream& out, std::span<char> buf) {
  if (!out.is_open()) co_return Fail(errEndOfStream());
  auto [ec, n] = co_await out.async_read_some(asio::buffer(buf.data(), buf.size()),
                                              asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(errEndOfStream());
  co_return n;
}

// All of `data` into `in`, or errPipeBroken().
template <class Stream>
awaitable<Status> writeAllTo(Stream& in, std::string_view data) {
  if (!in.is_open()) co_return Fail(errPipeBroken());
  auto [ec, n] = co_await asio::async_write(in, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec || n != data.size()) co_return Fail(errPipeBroken());
  co_return Ok();
}

// Closes our end of a pipe; idempotent, and an error closing it changes
// nothing for the caller.
template <class Stream>
void closeQuietly(Stream& s) {
  boost::system::error_code ec;
  s.close(ec);
}

}  // namespace pellio::platform
