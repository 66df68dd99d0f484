// Error values and result-and-error returns.
//
// An Error is a complete user-facing sentence plus an identity. Errors the code
// must tell apart are created once (usually as function-local statics) and
// compared with Is(), never by text: two Errors made from the same text are
// different errors.
//
// Thread safety: Error is an immutable value; copies may be used from any
// thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pellio {

class Error {
 public:
  // A fresh identity carrying `text`.
  static Error New(std::string text);
  // A fresh error whose text is `text` and which also Is() `cause`.
  static Error Wrap(std::string text, const Error& cause);

  const std::string& Text() const { return rep_->text; }
  // True when this error is `target` or wraps it (at any depth).
  bool Is(const Error& target) const;

 private:
  struct rep {
    std::string text;
    std::shared_ptr<const rep> cause;
  };
  explicit Error(std::shared_ptr<const rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const rep> rep_;  // never null
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected<Error>(e); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error::New(std::move(text)));
}
inline Status Ok() { return {}; }

// Shared identities of the concurrency primitives (context.h, queue.h).
const Error& errCanceled();          // the context was cancelled
const Error& errDeadlineExceeded();  // the context's deadline passed
const Error& TimedOut();             // a wait's own time-out passed
const Error& QueueClosed();          // the queue was closed and is empty

}  // namespace pellio
