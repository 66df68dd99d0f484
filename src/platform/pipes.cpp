/*
 * Each error is built on first use and then shared, so the returned references stay valid between
 * calls.
 */
#include "platform/pipes.h"

namespace pellio::platform {

const Error& errSpawnFailed() {
  static const Error e = Error::New("无法启动子进程");
  return e;
}

const Error& errPipeBroken() {
  static const Error e = Error::New("与子进程的管道已断开");
  return e;
}

const Error& errEndOfStream() {
  static const Error e = Error::New("子进程的输出已结束");
  return e;
}

}  // namespace pellio::platform
