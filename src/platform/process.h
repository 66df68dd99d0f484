// Child processes with piped standard input and output.
//
// A Process is started with Spawn: the child inherits this program's
// environment and working directory, its standard input and output are
// pipes, and its standard error goes to the null device. Reading, writing,
// closing the pipes and waiting for the exit are Asio operations on one
// strand, Executor().
//
// Ownership: the caller owns the Process. Destroying it closes the pipes and,
// if the child is still running, kills it and reaps it.
// Thread safety: ReadSome, WriteAll, CloseStdin and CloseStdout must run on
// Executor() (a coroutine spawned there, or a handler posted there). Kill,
// Terminate, Pid and Wait may be called from anywhere; Wait by one waiter at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/error.h"

namespace pellio::platform {

// A write to a pipe or socket whose reader has gone fails with EPIPE from
// now on, rather than ending this program; children get the default back
// (see Spawn, which calls this too). Safe to call more than once.
void ignoreBrokenPipes();

// The first regular, executable file called `name` in the directories of the
// PATH environment variable, or of `path_list` when given (the same
// colon-separated form). Empty and relative entries are skipped, so nothing
// is found through the working directory. Fails when there is none.
Result<std::filesystem::path> FindOnPath(std::string_view name,
                                         std::optional<std::string_view> path_list = {});

// The end of a pipe was reached (ReadSome) or the pipe is closed.
const Error& errEndOfStream();

class Process {
 public:
  // Starts `program` (a path, not searched on PATH) with `args` (without the
  // program name itself). `env_overrides` ("NAME=value" entries) replace or
  // add to the inherited environment; the product passes none. Fails when a
  // pipe or the child cannot be made.
  static Result<std::unique_ptr<Process>> Spawn(asio::any_io_executor ex,
                                                const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env_overrides = {});

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The strand that serialises every pipe operation of this process.
  asio::any_io_executor Executor() const;

  // Reads what is available from the child's standard output into `buf`
  // (at least one byte). errEndOfStream() at its end or once closed.
  // REQUIRES: running on Executor(); buf not empty.
  awaitable<Result<size_t>> ReadSome(std::span<char> buf);

  // Writes all of `data` to the child's standard input.
  // REQUIRES: running on Executor().
  awaitable<Status> WriteAll(std::string_view data);

  // Close our end of a pipe; idempotent. A pending read or write on it
  // completes with an error. REQUIRES: running on Executor().
  void CloseStdin();
  void CloseStdout();

  // Ends the child at once unless it has already been reaped.
  void Kill();

  // Asks the child to end in its own order, as Ctrl+C or a shutdown would,
  // unless it has already been reaped. The child may take its time.
  void Terminate();

  int Pid() const;

  // Completes once the child has exited (and has been reaped), with its
  // raw wait status; at once if that already happened. A cancelled wait
  // completes with -1 and leaves the child unreaped (see Exited()).
  awaitable<int> Wait();

  // True once Wait has seen the exit.
  bool Exited() const;

  // For tests: children spawned while this is on are watched as on a system
  // without process descriptors (see Spawn).
  static void WatchWithoutPidfdForTesting(bool on);

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  void signal(int sig);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellio::platform
