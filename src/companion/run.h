// The run sequence both faces execute: lock and load the pairing state, apply
// the options, report the device and its permissions, and hand over to the
// session.
//
// Thread safety: run() is one task; interrupts only cancel `ctx`.
#pragma once

#include <string>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/console.h"
#include "companion/options.h"
#include "companion/session.h"
#include "companion/state.h"

namespace pellio::companion {

// "无法锁定配对文件，请检查是否已打开连接器及文件权限".
const Error& errLockError();

// The run sequence. Returns when the session ends; an error returned after
// `ctx` was cancelled is not a failure. The state lock is held throughout and
// released on every way out.
awaitable<Status> run(ContextPtr ctx, console& con, options opts);

// "无法启动本机 Codex，…": the bridge could not be started.
const Error& errCodexStartError();

// Everything after the state is settled: the Codex bridge, then the relay
// session. `s` is the prepared state (paired or not), `path` the state file.
// The bridge is closed before this returns.
awaitable<Status> serve(ContextPtr ctx, console& con, state& s, const std::string& path,
                        const options& opts);
// The same with the session's timings and clocks given instead of the
// program's, so that tests need not wait for real; their `settle` is replaced
// by the program's memory hand-back.
awaitable<Status> serve(ContextPtr ctx, console& con, state& s, const std::string& path,
                        const options& opts, agentOptions timings);

// The console face: banner, command line, interrupts, run. Returns the exit
// code (0 ended or help, 1 the run failed, 2 malformed command line).
int start(const std::vector<std::string>& arguments);

// Chooses the face. This build always shows the console face; a command line
// without options (or the after-update hand-over, which only the window face
// uses) runs it with default options.
int platformStart(int argc, char** argv);

}  // namespace pellio::companion
