// Console control events arrive on a thread the system starts for them. Ctrl+C
// and Ctrl+Break are answered at once; for a closed console window, a log-off
// or a shutdown the system ends the process as soon as the handler returns,
// so the handler holds it until the run has wound down (the watches are
// destroyed) or the system's own grace period is nearly over.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/signals.h"
#include "platform/wide_windows.h"

namespace pellio::platform {
namespace {

// The system allows about 5 s after a close event; leaving a little earlier
// lets the process end on its own terms.
constexpr DWORD kCloseGraceMs = 4500;

}  // namespace

namespace {

struct entry {
  asio::any_io_executor ex;
  std::function<void()> callback;
  std::atomic<bool> alive{true};  // a call posted before the watch went is dropped
};

struct registry {
  std::mutex mu;
  std::vector<std::shared_ptr<entry>> watches;
  // Set while no watch is alive: a close event then need not wait.
  HANDLE allGone = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  bool installed = false;
};

registry& watches() {
  static registry* r = new registry;  // outlives every watch and handler call
  return *r;
}

BOOL WINAPI onControl(DWORD event) {
  registry& r = watches();
  {
    std::lock_guard lock(r.mu);
    for (auto& w : r.watches)
      asio::post(w->ex, [w] {
        if (w->alive.load()) w->callback();
      });
  }
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      WaitForSingleObject(r.allGone, kCloseGraceMs);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

struct InterruptWatch::Impl : entry {};

InterruptWatch::InterruptWatch(asio::any_io_executor ex, std::function<void()> on_interrupt)
    : impl_(std::make_shared<Impl>()) {
  impl_->ex = std::move(ex);
  impl_->callback = std::move(on_interrupt);
  registry& r = watches();
  std::lock_guard lock(r.mu);
  r.watches.push_back(impl_);
  ResetEvent(r.allGone);
  if (!r.installed) r.installed = SetConsoleCtrlHandler(onControl, TRUE) != 0;
}

InterruptWatch::~InterruptWatch() {
  registry& r = watches();
  std::lock_guard lock(r.mu);
  impl_->alive.store(false);
  std::erase_if(r.watches, [&](const auto& w) { return w.get() == impl_.get(); });
  if (r.watches.empty()) SetEvent(r.allGone);
}

}  // namespace pellio::platform
