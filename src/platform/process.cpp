#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/pipes.h"

extern char** environ;

namespace pellio::platform {
namespace {

using descriptor = asio::posix::stream_descriptor;

constexpr int kStdoutPipeBytes = 1 << 20;

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Through the system calls themselves: this C library's declarations of the
// pidfd wrappers are not usable from C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfdKill(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::atomic<bool> withoutPidfdForTesting{false};

// Where the system has no process descriptors (kernels before 5.3, sandboxes
// that refuse the call, tools that run this program under a virtual CPU), a
// thread of our own waits for `pid` to exit without reaping it, then closes
// a pipe's write end: the read end, returned here, turns readable at the
// exit and serves as the exit watch. -1 when neither pipe nor thread can be
// made.
int exitWatchPipe(pid_t pid) {
  int p[2] = {-1, -1};
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  int write_end = p[1];
  try {
    std::thread([pid, write_end] {
      siginfo_t info;
      // WNOWAIT leaves the child to be reaped by the Process, which alone
      // decides when its pid may be recycled.
      while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      ::close(write_end);
    }).detach();
  } catch (...) {
    closeFd(p[0]);
    closeFd(p[1]);
    return -1;
  }
  return p[0];
}

}  // namespace

void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A disposition set by whoever started us (ignored, or a handler) stays.
    struct sigaction old;
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

Result<std::filesystem::path> FindOnPath(std::string_view name,
                                         std::optional<std::string_view> path_list) {
  static const Error not_found = Error::New("在 PATH 中找不到程序");
  if (!path_list) {
    const char* env = std::getenv("PATH");
    if (env != nullptr) path_list = env;
  }
  if (!path_list || name.empty() || name.find('/') != std::string_view::npos)
    return Fail(not_found);
  std::string_view path = *path_list;
  for (;;) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    // An empty or relative entry names a folder relative to wherever the
    // program was started, often a downloaded project: a "codex" planted
    // there must not be run in the user's name. Only absolute entries count.
    if (dir.starts_with('/')) {
      std::string candidate = dir + "/" + std::string(name);
      if (isExecutableFile(candidate)) return std::filesystem::path(candidate);
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Fail(not_found);
}

struct Process::Impl {
  explicit Impl(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), in(strand), out(strand), exitWatch(strand) {}

  asio::any_io_executor strand;
  descriptor in;         // our write end of the child's standard input
  descriptor out;        // our read end of the child's standard output
  descriptor exitWatch;  // pidfd or watch pipe; readable once the child has exited
  pid_t pid = -1;
  int pidfd = -1;  // kept for Kill; owned by exitWatch; -1 without pidfds
  std::atomic<bool> reaped{false};
  int waitStatus = 0;
  // Without a pidfd, Kill signals the pid itself: holding this across the
  // check and the signal, and across every non-blocking reap, keeps a
  // signal from reaching a recycled pid.
  std::mutex reapMu;

  // Reaps the child if it has exited; true once reaped.
  bool tryReap() {
    if (reaped.load()) return true;
    std::lock_guard lock(reapMu);
    if (reaped.load()) return true;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      waitStatus = st;
      reaped.store(true);
      return true;
    }
    if (r < 0 && errno == ECHILD) {  // reaped elsewhere; nothing left to wait for
      reaped.store(true);
      return true;
    }
    return false;
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  boost::system::error_code ec;
  impl_->in.close(ec);
  impl_->out.close(ec);
  if (!impl_->reaped.load()) {
    Kill();
    int st = 0;
    while (::waitpid(impl_->pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  impl_->exitWatch.close(ec);
}

Result<std::unique_ptr<Process>> Process::Spawn(asio::any_io_executor ex,
                                                const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env_overrides) {
  ignoreBrokenPipes();
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Fail(errSpawnFailed());
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    closeFd(in_pipe[0]);
    closeFd(in_pipe[1]);
    return Fail(errSpawnFailed());
  }
  // A larger pipe for the child's output means fewer wake-ups per long line;
  // the system's limit may refuse it, which only costs speed.
  ::fcntl(out_pipe[0], F_SETPIPE_SZ, kStdoutPipeBytes);
  auto close_all = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) closeFd(*fd);
  };

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child starts with default signal handling and nothing blocked,
  // whatever this program changed for itself.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // A session of its own, without a terminal: the terminal's Ctrl+C must
  // reach us, not the child (our orderly close would be bypassed), and
  // neither the child nor what it runs may read or type into the terminal
  // where the prompts are answered.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  std::string prog = program.string();
  std::vector<char*> argv;
  argv.push_back(prog.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_copies;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : env_overrides)
      if (o.substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) env_copies.emplace_back(entry);
  }
  env_copies.insert(env_copies.end(), env_overrides.begin(), env_overrides.end());
  std::vector<char*> envp;
  for (auto& e : env_copies) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return Fail(errSpawnFailed());
  }
  closeFd(in_pipe[0]);
  closeFd(out_pipe[1]);

  auto impl = std::make_unique<Impl>(ex);
  impl->pid = pid;
  int watch = withoutPidfdForTesting.load() ? -1 : pidfdOpen(pid);
  if (watch >= 0) {
    impl->pidfd = watch;
  } else {
    watch = exitWatchPipe(pid);
  }
  if (watch < 0) {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    close_all();
    return Fail(errSpawnFailed());
  }
  boost::system::error_code in_ec, out_ec, watch_ec;
  impl->in.assign(in_pipe[1], in_ec);
  if (!in_ec) in_pipe[1] = -1;
  impl->out.assign(out_pipe[0], out_ec);
  if (!out_ec) out_pipe[0] = -1;
  impl->exitWatch.assign(watch, watch_ec);
  auto proc = std::unique_ptr<Process>(new Process(std::move(impl)));
  if (in_ec || out_ec || watch_ec) {
    // Without the event loop watching each of them, a read, a write or the
    // wait for the exit would block the loop's thread: give the child up.
    proc.reset();  // kills and reaps it, and closes what was adopted
    if (watch_ec) ::close(watch);
    close_all();
    return Fail(errSpawnFailed());
  }
  return proc;
}

asio::any_io_executor Process::Executor() const { return impl_->strand; }

awaitable<Result<size_t>> Process::ReadSome(std::span<char> buf) {
  return readSomeFrom(impl_->out, buf);
}

awaitable<Status> Process::WriteAll(std::string_view data) { return writeAllTo(impl_->in, data); }

void Process::CloseStdin() { closeQuietly(impl_->in); }

void Process::CloseStdout() { closeQuietly(impl_->out); }

void Process::Kill() { signal(SIGKILL); }

void Process::Terminate() { signal(SIGTERM); }

void Process::signal(int sig) {
  if (impl_->reaped.load()) return;
  // An unreaped child keeps its pid, and so its group's id, and reaping
  // waits for this lock: neither signal below can reach a recycled id.
  std::lock_guard lock(impl_->reapMu);
  if (impl_->reaped.load()) return;
  if (impl_->pidfd >= 0) {
    pidfdKill(impl_->pidfd, sig);
  } else {
    ::kill(impl_->pid, sig);
  }
  // The child leads a process group of its own (it has its own session):
  // what it started, such as a wrapper's real program or the commands that
  // program runs, must not outlive it.
  ::kill(-impl_->pid, sig);
}

void Process::WatchWithoutPidfdForTesting(bool on) { withoutPidfdForTesting.store(on); }

int Process::Pid() const { return impl_->pid; }

bool Process::Exited() const { return impl_->reaped.load(); }

awaitable<int> Process::Wait() {
  while (!impl_->tryReap()) {
    auto [ec] = co_await impl_->exitWatch.async_wait(descriptor::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
    // Cancelled (the losing side of a race): report without having reaped.
    if (ec == asio::error::operation_aborted) co_return -1;
    if (ec && ec != asio::error::interrupted) {
      // The watch is gone (destroyed): wait for the exit without the lock,
      // then reap under it as usual.
      siginfo_t info;
      while (::waitid(P_PID, impl_->pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      if (!impl_->tryReap()) impl_->reaped.store(true);
    }
  }
  co_return impl_->waitStatus;
}

}  // namespace pellio::platform
