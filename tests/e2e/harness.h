// Real processes for end-to-end tests: the relay, the connector, the phone
// stand-in and the scripted model behind the real Codex CLI, each a child
// whose standard output (with its standard error folded in) the test reads.
//
// Waits are bounded so a broken build fails instead of hanging, but nothing
// asserts on how long anything took.
//
// Thread safety: a Child may be used from the test's thread while its reader
// runs on the harness's I/O thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "support/temp_dir.h"

namespace pellio::e2e {

namespace fs = std::filesystem;

// Generous bound for one event (a line, an exit) on a loaded machine.
inline constexpr std::chrono::seconds kEventWait{60};

// Lines the connector prints that the tests follow.
inline constexpr std::string_view kRelayMode = "正在通过加密连接接入Pellio中继";
inline constexpr std::string_view kCheckPrompt =
    "请输入自己手机显示的 6 位核对码，按回车确认授权 > ";
inline constexpr std::string_view kConnected = "已连接。请保留此窗口，关闭窗口或按 Ctrl+C 断开。";

struct ChildOptions {
  // Put first on the child's PATH.
  std::string path_first;
  // Extra environment, "NAME=value" each.
  std::vector<std::string> env;
  // Run the command under a shell that prints "[exit N]" when it ends, so
  // the test learns the exit code. The child then cannot be killed directly;
  // use it only for short-lived commands.
  bool report_exit = false;
};

class Child {
 public:
  // Starts `command` (an absolute program path, then its arguments).
  static Result<std::unique_ptr<Child>> Start(std::vector<std::string> command,
                                              ChildOptions options = {});
  ~Child();  // kills the child if it still runs and waits for it

  // Everything the child printed so far.
  std::string Output() const;
  // The current length of the output, to wait for text printed after it.
  size_t Mark() const;
  // Waits until the output after `from` holds `needle` (true) or the child
  // has ended or `limit` passed (false).
  bool WaitFor(std::string_view needle, size_t from = 0,
               std::chrono::milliseconds limit = kEventWait);
  // Writes `text` to the child's standard input.
  bool Write(std::string_view text);
  // Closes the child's standard input.
  void CloseInput();
  // SIGKILLs the child.
  void Kill();
  // Waits for the end of the child's output and its exit.
  bool WaitExit(std::chrono::milliseconds limit = kEventWait);
  bool Exited() const;
  // The child's process ID (the program itself unless report_exit is set).
  int Pid() const;
  // With report_exit: the exit code, once known.
  std::optional<int> ExitCode() const;

  struct State;

 private:
  explicit Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

using test::TempDir;

// Where the built programs are.
fs::path BinDir();
fs::path CodexBinDir();
fs::path SharedDir();
bool HaveProgram(const fs::path& p);
// The first program called `name` on the PATH, or empty.
fs::path OnPath(std::string_view name);

// The phone stand-in's result.
struct PhoneRun {
  int exit = -1;
  std::string output;
};

// Runs pellio-phone with `args` (after -keys FILE, which is always given)
// and waits for it.
PhoneRun RunPhone(const fs::path& keys, const std::vector<std::string>& args);

// Starts pellio-phone with `args` (after -keys FILE) without waiting for it,
// for a claim, which runs until the computer has confirmed.
Result<std::unique_ptr<Child>> StartPhone(const fs::path& keys,
                                          const std::vector<std::string>& args);

// Runs `command` (as Child::Start takes it) to its end, waiting at most
// `limit`; its exit code, or -1. Its output goes to `*output` when given.
int RunToEnd(std::vector<std::string> command, std::string* output = nullptr,
             std::chrono::milliseconds limit = kEventWait);

// Extracts the text after `marker` up to the end of that line, or empty.
std::string After(std::string_view text, std::string_view marker);

// Waits (bounded) until the relay at `origin` answers its health route;
// over https trusting the certificates in `caFile` too.
bool WaitHealthy(const std::string& origin, const std::string& caFile = {});

// The scripted model and a CODEX_HOME pointing the real Codex CLI at it.
class ScriptedCodex {
 public:
  // Starts the model with `replies_json` (a JSON array of replies) queued,
  // and writes a CODEX_HOME that trusts `project`.
  static Result<std::unique_ptr<ScriptedCodex>> Start(const fs::path& dir, const fs::path& project,
                                                      std::string_view replies_json);
  const fs::path& home() const { return home_; }
  // The environment for a program that runs this Codex: CODEX_HOME, and the
  // user's configuration and cache folders inside the test's own folder, so
  // that no run reads or writes the real user's (the connector keeps its
  // data-protection key there).
  std::vector<std::string> Env() const;
  // Runs one "codex exec" turn with `prompt` in `project`; true when it ended
  // with exit code 0.
  bool Exec(const fs::path& project, std::string_view prompt);
  // What the last Exec printed.
  const std::string& exec_output() const { return exec_output_; }

 private:
  fs::path home_;
  fs::path user_;  // stands in for the user's own configuration and cache
  std::string exec_output_;
  std::unique_ptr<Child> model_;
};

}  // namespace pellio::e2e
