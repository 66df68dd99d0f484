#include "platform/signals.h"

#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>

namespace pellio::platform {

struct InterruptWatch::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, std::function<void()> fn)
      : signals(ex, SIGINT, SIGTERM), callback(std::move(fn)) {
    // Ctrl+\ is the terminal's other interrupt key; left to its default it
    // would end the program with the hidden prompt's echo still off.
    signals.add(SIGQUIT);
    // A closed terminal ends the run, unless whoever started us chose to
    // ignore hang-ups (nohup): catching it would undo that choice.
    struct sigaction before {};
    if (::sigaction(SIGHUP, nullptr, &before) != 0 || before.sa_handler != SIG_IGN)
      signals.add(SIGHUP);
  }

  void arm() {
    signals.async_wait([self = shared_from_this()](boost::system::error_code ec, int) {
      if (ec) return;  // the watch was destroyed
      self->callback();
      self->arm();
    });
  }

  asio::signal_set signals;
  std::function<void()> callback;
};

InterruptWatch::InterruptWatch(asio::any_io_executor ex, std::function<void()> on_interrupt)
    : impl_(std::make_shared<Impl>(ex, std::move(on_interrupt))) {
  impl_->arm();
}

InterruptWatch::~InterruptWatch() {
  boost::system::error_code ignored;
  impl_->signals.cancel(ignored);
}

}  // namespace pellio::platform
