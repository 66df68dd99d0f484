/*
 * Builds errors as immutable shared nodes, each wrapper pointing to its cause, so an error's
 * identity is its node's address and copies share it.
 */
#include "base/error.h"

namespace pellio {

Error Error::New(std::string text) {
  return Error(std::make_shared<const rep>(rep{std::move(text), nullptr}));
}

Error Error::Wrap(std::string text, const Error& cause) {
  return Error(std::make_shared<const rep>(rep{std::move(text), cause.rep_}));
}

bool Error::Is(const Error& target) const {
  for (const rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // With b = Wrap("b", a), b.Is(a) matches at the second node, while a.Is(b) is false.
    if (r == target.rep_.get()) return true;
  }
  return false;
}

const Error& errCanceled() {
  static const Error e = Error::New("操作已取消");
  return e;
}
const Error& errDeadlineExceeded() {
  static const Error e = Error::New("操作超时");
  return e;
}
const Error& TimedOut() {
  static const Error e = Error::New("等待超时");
  return e;
}
const Error& QueueClosed() {
  static const Error e = Error::New("队列已关闭");
  return e;
}

}  // namespace pellio
