/*
 * Runs real programs as child processes for the tests and gathers what they print. Child::Start
 * launches each one through a small shell script, then a coroutine on a single shared I/O thread
 * appends its output to a State guarded by a mutex. The test's thread searches that buffer, or
 * sleeps on the condition variable until new output or the end wakes it. The phone runners and the
 * scripted Codex setup are built on Child, and read exit codes from a line the shell prints.
 */
#include "e2e/harness.h"

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "base/text.h"
#include "crypto/crypto.h"
#include "pellio-phone/hub_client.h"
#include "platform/process.h"
#include "support/codex_bin.h"

namespace pellio::e2e {

using namespace std::chrono_literals;
namespace {

// One I/O thread serves the pipes of every child of this test process.
class IoThread {
 public:
  static IoThread& Get() {
    static IoThread* t = new IoThread();  // lives until exit, like the children's readers
    return *t;
  }
  asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  // The work guard keeps run() from returning while no child has work pending. The members are
  // declared in the order they need: the thread uses ioc_ as soon as it starts, so it comes last.
  IoThread() : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {
    thread_.detach();
  }
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace

// Shared by the Child, its Pump and any write still under way, so it lives until the last of them
// is done. proc is set before Pump starts and not replaced afterwards, which is why it is read
// without mu.
struct Child::State {
  std::unique_ptr<platform::Process> proc;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out;     // guarded by mu
  bool ended = false;  // output ended and the child was reaped; guarded by mu
};

namespace {

// Takes the pointer by value, so the state outlives a Child destroyed while this still runs. The
// lock is taken only after each co_await has finished; holding it across one would block the
// test's thread during a read.
awaitable<void> Pump(std::shared_ptr<Child::State> s) {
  char buf[4096];
  for (;;) {
    auto n = co_await s->proc->ReadSome(std::span<char>(buf, sizeof buf));
    if (!n) break;
    std::lock_guard lock(s->mu);
    s->out.append(buf, *n);
    s->cv.notify_all();
  }
  co_await s->proc->Wait();
  std::lock_guard lock(s->mu);
  s->ended = true;
  s->cv.notify_all();
}

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(std::vector<std::string> command,
                                            ChildOptions options) {
  // A small shell wrapper folds standard error into the output we read (the
  // process layer sends it to the null device) and sets the environment.
  static const fs::path sh = OnPath("sh");
  static const fs::path env = OnPath("env");
  if (sh.empty() || env.empty()) return Fail("no sh or env on PATH");
  std::string script;
  // The word after the script becomes $0, so "$@" starts with whatever is pushed next. With
  // path_first "/p", env "A=1" and command "/bin/x -a", the shell gets /p env A=1 /bin/x -a, and
  // the shift drops /p. Passing values as arguments spares quoting them inside the script.
  std::vector<std::string> args{"-c", "", "sh"};
  if (!options.path_first.empty()) {
    script += "PATH=\"$1:$PATH\"; export PATH; shift; ";
    args.push_back(options.path_first);
  }
  // With exec the program takes over the shell's process, so Pid and Kill reach it. To print the
  // exit line the shell has to stay as its parent instead.
  script += options.report_exit ? "\"$@\" 2>&1; echo \"[exit $?]\"" : "exec \"$@\" 2>&1";
  args[1] = script;
  args.push_back(env.string());
  for (auto& e : options.env) args.push_back(e);
  for (auto& c : command) args.push_back(c);
  auto proc = platform::Process::Spawn(IoThread::Get().executor(), sh, args);
  if (!proc) return Fail(proc.error());
  auto state = std::make_shared<State>();
  state->proc = std::move(*proc);
  asio::co_spawn(state->proc->Executor(), Pump(state), asio::detached);
  return std::unique_ptr<Child>(new Child(state));
}

Child::~Child() {
  // Asked first, as a user would: the connector then closes its Codex child
  // in order. Killed outright, it would leave Codex running on its own,
  // still writing into the test's folder while the folder is removed.
  state_->proc->Terminate();
  if (!WaitExit(10s)) Kill();
  WaitExit(10s);
}

std::string Child::Output() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

size_t Child::Mark() const {
  std::lock_guard lock(state_->mu);
  return state_->out.size();
}

// Each wake searches again from `from`, so a needle split between two reads is still found. The
// final found() also counts text that arrived just before the child ended.
bool Child::WaitFor(std::string_view needle, size_t from, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  auto found = [&] {
    return state_->out.size() >= from && state_->out.find(needle, from) != std::string::npos;
  };
  state_->cv.wait_for(lock, limit, [&] { return found() || state_->ended; });
  return found();
}

bool Child::Write(std::string_view text) {
  // The coroutine owns copies of the state and the text, because it may still be running after
  // this call has timed out and returned. Call it from the test's thread: on the I/O thread it
  // would block the very thread that does the writing.
  auto s = state_;
  std::string data(text);
  auto fut = asio::co_spawn(
      s->proc->Executor(),
      [s, data]() -> awaitable<bool> { co_return (co_await s->proc->WriteAll(data)).has_value(); },
      asio::use_future);
  if (fut.wait_for(kEventWait) != std::future_status::ready) return false;
  return fut.get();
}

void Child::CloseInput() {
  auto s = state_;
  // Posted, so the input closes some time after this returns.
  asio::post(s->proc->Executor(), [s] { s->proc->CloseStdin(); });
}

void Child::Kill() { state_->proc->Kill(); }

// `ended` is set only after the output has closed, so a descendant that keeps the pipe open delays
// this beyond the child's own exit.
bool Child::WaitExit(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->ended; });
}

bool Child::Exited() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

int Child::Pid() const { return state_->proc->Pid(); }

std::optional<int> Child::ExitCode() const {
  // Anchored to the end of the output, so a similar line printed earlier by the program is not
  // taken: "...[exit 3]\n" gives 3. Without report_exit, or before the program ends, there is
  // normally no match.
  static const std::regex exit_line(R"(\[exit (\d+)\]\n?$)");
  // A named copy, since the match results point into it.
  std::string out = Output();
  std::smatch m;
  if (!std::regex_search(out, m, exit_line)) return std::nullopt;
  return std::stoi(m[1].str());
}

int FreePort() {
  asio::io_context ioc;
  // Port 0 lets the system choose. The acceptor closes on return, leaving the port for the caller
  // to bind.
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

fs::path BinDir() { return fs::path(PELLIO_BINARY_DIR) / "bin"; }
fs::path CodexBinDir() { return fs::path(test::CodexBinDir()); }
fs::path SharedDir() { return fs::path(PELLIO_SHARED_DIR); }

bool HaveProgram(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path OnPath(std::string_view name) {
  auto p = platform::FindOnPath(name);
  return p ? *p : fs::path();
}

namespace {

std::vector<std::string> PhoneCommand(const fs::path& keys, const std::vector<std::string>& args) {
  std::vector<std::string> cmd{(BinDir() / "pellio-phone").string(), "-keys", keys.string(),
                               "-timeout", "45"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

}  // namespace

Result<std::unique_ptr<Child>> StartPhone(const fs::path& keys,
                                          const std::vector<std::string>& args) {
  return Child::Start(PhoneCommand(keys, args));
}

// exit stays -1 when the start fails or no exit line came in time. The output keeps the shell's
// "[exit N]" line, so a caller that parses it must cut that off first.
PhoneRun RunPhone(const fs::path& keys, const std::vector<std::string>& args) {
  PhoneRun run;
  auto child =
      Child::Start(PhoneCommand(keys, args), {.path_first = {}, .env = {}, .report_exit = true});
  if (!child) {
    run.output = child.error().Text();
    return run;
  }
  (*child)->WaitExit();
  run.output = (*child)->Output();
  if (auto code = (*child)->ExitCode()) run.exit = *code;
  return run;
}

// -1 covers both a failed start, which leaves *output untouched, and a timeout, which stores what
// was printed so far.
int RunToEnd(std::vector<std::string> command, std::string* output,
             std::chrono::milliseconds limit) {
  auto child = Child::Start(std::move(command), {.path_first = {}, .env = {}, .report_exit = true});
  if (!child) return -1;
  (*child)->WaitExit(limit);
  if (output) *output = (*child)->Output();
  return (*child)->ExitCode().value_or(-1);
}

std::string After(std::string_view text, std::string_view marker) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + marker.size());
  // With no newline yet, find gives npos and substr takes everything left, so a line still being
  // printed comes back incomplete.
  return std::string(rest.substr(0, rest.find('\n')));
}

bool WaitHealthy(const std::string& origin, const std::string& caFile) {
  auto options = phone::HubAt(origin, 2s);
  options.caFile = caFile;
  auto client = phone::HubClient::Open(options);
  if (!client) return false;
  // Failed calls count as "not up yet" and are retried; only a client that cannot be opened gives
  // up at once.
  for (auto until = Clock::now() + kEventWait; Clock::now() < until;) {
    auto answer = (*client)->Get("/mobile/health");
    if (answer && answer->status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

Result<std::unique_ptr<ScriptedCodex>> ScriptedCodex::Start(const fs::path& dir,
                                                            const fs::path& project,
                                                            std::string_view replies_json) {
  static const fs::path python = OnPath("python3");
  if (python.empty()) return Fail("python3 is not installed");
  auto sc = std::make_unique<ScriptedCodex>();
  fs::path script = dir / "replies.json";
  fs::path port_file = dir / "model.port";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // model starts.
  std::ofstream(script) << "{\"replies\": " << replies_json << "}\n";
  auto model = Child::Start({python.string(), (SharedDir() / "codex" / "mock_model.py").string(),
                             "--port", "0", "--port-file", port_file.string(), "--log",
                             (dir / "model.jsonl").string(), "--script", script.string()});
  if (!model) return Fail(model.error());
  // Owned from here on, so an early return below also stops the model.
  sc->model_ = std::move(*model);
  std::string port;
  // The model picks its own port and reports it through the file. A missing or empty file leaves
  // `port` empty, and the loop tries again.
  for (auto until = Clock::now() + kEventWait; port.empty() && Clock::now() < until;) {
    std::ifstream in(port_file);
    std::getline(in, port);
    if (port.empty()) std::this_thread::sleep_for(20ms);
  }
  if (port.empty()) return Fail("the scripted model did not start: " + sc->model_->Output());
  sc->home_ = dir / "codex-home";
  sc->user_ = dir / "user";
  auto home = Child::Start({python.string(), (SharedDir() / "codex" / "codex_home.py").string(),
                            sc->home_.string(), "--port", port, "--trusted", project.string()},
                           {.path_first = {}, .env = {}, .report_exit = true});
  if (!home) return Fail(home.error());
  (*home)->WaitExit();
  // An exit code that never came compares unequal to 0, so a timeout fails here too.
  if ((*home)->ExitCode() != 0) return Fail("codex_home.py failed: " + (*home)->Output());
  return sc;
}

std::vector<std::string> ScriptedCodex::Env() const {
  return {"CODEX_HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (user_ / "config").string(),
          "XDG_CACHE_HOME=" + (user_ / "cache").string()};
}

bool ScriptedCodex::Exec(const fs::path& project, std::string_view prompt) {
  auto run =
      Child::Start({(CodexBinDir() / "codex").string(), "exec", "--skip-git-repo-check", "-C",
                    project.string(), std::string(prompt)},
                   {.path_first = CodexBinDir().string(), .env = Env(), .report_exit = true});
  if (!run) return false;
  // With a pipe for standard input, codex exec would also wait for a prompt
  // there.
  (*run)->CloseInput();
  (*run)->WaitExit();
  exec_output_ = (*run)->Output();
  return (*run)->ExitCode() == 0;
}

}  // namespace pellio::e2e
