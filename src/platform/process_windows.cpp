// Children on Windows: pipes are named pipes whose own ends are opened for
// overlapped I/O (anonymous pipes cannot be used with the event loop), the
// child runs without a console window in a process group of its own, and it
// is placed in a job object before it runs its first instruction, so that
// ending the job ends everything it started, and the job ends with us.
#include <atomic>
#include <boost/asio/strand.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "base/text.h"
#include "crypto/crypto.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/wide_windows.h"

namespace pellio::platform {
namespace {

constexpr DWORD kStdoutPipeBytes = 1 << 20;
constexpr DWORD kStdinPipeBytes = 1 << 16;
// The exit code a killed child reports.
constexpr UINT kKilledExitCode = 1;

std::atomic<bool> withoutPidfdForTesting{false};
std::atomic<uint64_t> pipeSerial{0};

bool isRegularFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The extensions the system tries for a bare command name, lower-cased.
std::vector<std::wstring> executableExtensions() {
  std::wstring list = envW(L"PATHEXT").value_or(L".COM;.EXE;.BAT;.CMD");
  std::vector<std::wstring> out;
  size_t at = 0;
  while (at <= list.size()) {
    size_t semi = list.find(L';', at);
    std::wstring ext = list.substr(at, semi == std::wstring::npos ? std::wstring::npos : semi - at);
    for (auto& c : ext) c = static_cast<wchar_t>(towlower(c));
    if (ext.size() > 1 && ext[0] == L'.') out.push_back(ext);
    if (semi == std::wstring::npos) break;
    at = semi + 1;
  }
  return out;
}

bool hasExtension(const std::wstring& name, const std::vector<std::wstring>& exts) {
  std::wstring lower = name;
  for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
  for (const auto& e : exts)
    if (lower.size() > e.size() && lower.ends_with(e)) return true;
  return false;
}

// One argument quoted so that the child's C runtime (CommandLineToArgvW's
// rules) reads it back unchanged: backslashes count only before a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"')
      line.append(slashes * 2 + 1, L'\\');
    else
      line.append(slashes, L'\\');
    slashes = 0;
    line.push_back(c);
  }
  line.append(slashes * 2, L'\\');
  line.push_back(L'"');
}

// The inherited environment with `overrides` ("NAME=value") put in, as a
// block for CreateProcessW; names compare without regard to case.
Result<std::wstring> environmentBlock(const std::vector<std::string>& overrides) {
  std::vector<std::wstring> extra;
  for (const auto& o : overrides) {
    auto w = widen(o);
    if (!w || w->find(L'=') == std::wstring::npos) return Fail(errSpawnFailed());
    extra.push_back(*w);
  }
  auto name_of = [](std::wstring_view entry) {
    // Entries such as "=C:=C:\" keep their leading '='.
    size_t eq = entry.find(L'=', 1);
    std::wstring n(entry.substr(0, eq));
    for (auto& c : n) c = static_cast<wchar_t>(towupper(c));
    return n;
  };
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* e = env; e && *e; e += wcslen(e) + 1) {
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || name_of(x) == name_of(e);
    if (!replaced) block.append(e).push_back(L'\0');
  }
  if (env) FreeEnvironmentStringsW(env);
  for (const auto& x : extra) block.append(x).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct pipeEnds {
  ownedHandle ours;    // overlapped, for the event loop
  ownedHandle theirs;  // inheritable, for the child
};

// A named pipe with a name nobody can guess or take first; `inbound` when
// the child writes into it.
bool makePipe(bool inbound, DWORD buffer_bytes, pipeEnds* p) {
  auto rnd = crypto::TryRandomBytes(8);
  if (!rnd) return false;
  std::wstring name = L"\\\\.\\pipe\\pellio-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(pipeSerial.fetch_add(1)) + L"-" + *widen(Hex(*rnd));
  p->ours.reset(
      CreateNamedPipeW(name.c_str(),
                       (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                           FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, buffer_bytes, buffer_bytes, 0, nullptr));
  if (!p->ours.ok()) return false;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  p->theirs.reset(CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, &inherit,
                              OPEN_EXISTING, 0, nullptr));
  return p->theirs.ok();
}

}  // namespace

// Windows has no broken-pipe signal: a write to a gone reader fails.
void ignoreBrokenPipes() {}

Result<std::filesystem::path> FindOnPath(std::string_view name,
                                         std::optional<std::string_view> path_list) {
  static const Error not_found = Error::New("在 PATH 中找不到程序");
  std::wstring list;
  if (path_list) {
    auto w = widen(*path_list);
    if (!w) return Fail(not_found);
    list = *w;
  } else if (auto env = envW(L"PATH")) {
    list = *env;
  } else {
    return Fail(not_found);
  }
  auto wname = widen(name);
  if (!wname || wname->empty() || wname->find_first_of(L"/\\:") != std::wstring::npos)
    return Fail(not_found);
  // A bare name is tried with each executable extension the system lists,
  // as the command prompt would; a name with one of them as it stands.
  auto exts = executableExtensions();
  std::vector<std::wstring> names;
  if (hasExtension(*wname, exts)) names.push_back(*wname);
  for (const auto& e : exts) names.push_back(*wname + e);
  size_t at = 0;
  while (at <= list.size()) {
    size_t semi = list.find(L';', at);
    std::wstring dir = list.substr(at, semi == std::wstring::npos ? std::wstring::npos : semi - at);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    // An empty or relative entry names a folder relative to wherever the
    // program was started, often a downloaded project: a "codex" planted
    // there must not be run in the user's name. Only absolute entries count
    // (a drive path or a share; "\dir" alone hangs on the current drive).
    std::filesystem::path d(dir);
    if (!dir.empty() && d.is_absolute()) {
      for (const auto& n : names) {
        std::filesystem::path candidate = d / n;
        if (isRegularFile(candidate.native())) return candidate;
      }
    }
    if (semi == std::wstring::npos) break;
    at = semi + 1;
  }
  return Fail(not_found);
}

struct Process::Impl {
  explicit Impl(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), in(strand), out(strand), exitWatch(strand) {}

  asio::any_io_executor strand;
  asio::windows::stream_handle in;         // our write end of the child's standard input
  asio::windows::stream_handle out;        // our read end of the child's standard output
  asio::windows::object_handle exitWatch;  // the process; signalled once it has exited
  ownedHandle process;  // kept for Kill and the exit code; exitWatch waits on a copy
  ownedHandle job;
  DWORD pid = 0;
  std::atomic<bool> reaped{false};
  int exitCode = 0;
  std::mutex mu;

  // Takes the exit code if the child has exited; true once it has.
  bool tryReap() {
    if (reaped.load()) return true;
    std::lock_guard lock(mu);
    if (reaped.load()) return true;
    if (WaitForSingleObject(process.h, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    exitCode = static_cast<int>(code);
    reaped.store(true);
    return true;
  }

  void endTree() {
    if (reaped.load()) return;
    // The whole tree: a wrapper's real program and the commands it runs.
    if (job.ok()) TerminateJobObject(job.h, kKilledExitCode);
    TerminateProcess(process.h, kKilledExitCode);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  boost::system::error_code ec;
  impl_->in.close(ec);
  impl_->out.close(ec);
  impl_->exitWatch.close(ec);
  if (!impl_->reaped.load()) {
    impl_->endTree();
    WaitForSingleObject(impl_->process.h, INFINITE);
    impl_->tryReap();
  }
}

Result<std::unique_ptr<Process>> Process::Spawn(asio::any_io_executor ex,
                                                const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env_overrides) {
  // A batch file would be run by cmd.exe, which reads its own meaning into
  // quotes, percent signs and carets in the arguments: never start one.
  std::wstring ext = program.extension().native();
  for (auto& c : ext) c = static_cast<wchar_t>(towlower(c));
  if (ext == L".cmd" || ext == L".bat") return Fail(errSpawnFailed());

  std::wstring line;
  appendQuoted(line, program.native());
  for (const auto& a : args) {
    auto w = widen(a);
    if (!w) return Fail(errSpawnFailed());
    appendQuoted(line, *w);
  }
  std::optional<std::wstring> env;
  if (!env_overrides.empty()) {
    auto block = environmentBlock(env_overrides);
    if (!block) return Fail(block.error());
    env = std::move(*block);
  }

  pipeEnds in, out;
  if (!makePipe(/*inbound=*/false, kStdinPipeBytes, &in) ||
      !makePipe(/*inbound=*/true, kStdoutPipeBytes, &out))
    return Fail(errSpawnFailed());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ownedHandle null(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  if (!null.ok()) return Fail(errSpawnFailed());

  // Only the three standard handles are inherited, whatever other handles
  // of ours happen to be inheritable while another child starts.
  HANDLE inherited[3] = {in.theirs.h, out.theirs.h, null.h};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return Fail(errSpawnFailed());
  struct attrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~attrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr))
    return Fail(errSpawnFailed());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in.theirs.h;
  si.StartupInfo.hStdOutput = out.theirs.h;
  si.StartupInfo.hStdError = null.h;
  si.lpAttributeList = attrs;

  // The job ends the whole tree on Kill, and with our last handle to it,
  // so the child does not outlive this program even when it is killed.
  ownedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.ok()) return Fail(errSpawnFailed());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // No console window, and a process group of its own: the console's Ctrl+C
  // must reach us, not the child (our orderly close would be bypassed).
  DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = line;  // CreateProcessW may write into it
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                      env ? env->data() : nullptr, nullptr, &si.StartupInfo, &pi))
    return Fail(errSpawnFailed());
  ownedHandle thread(pi.hThread);
  auto impl = std::make_unique<Impl>(ex);
  impl->process.reset(pi.hProcess);
  impl->pid = pi.dwProcessId;
  if (!AssignProcessToJobObject(job.h, pi.hProcess)) {
    // Without the job the tree could outlive us: give the child up.
    TerminateProcess(pi.hProcess, kKilledExitCode);
    WaitForSingleObject(pi.hProcess, INFINITE);
    return Fail(errSpawnFailed());
  }
  impl->job.reset(job.release());
  ResumeThread(thread.h);
  in.theirs.reset();
  out.theirs.reset();

  HANDLE watch = nullptr;
  DuplicateHandle(GetCurrentProcess(), impl->process.h, GetCurrentProcess(), &watch, SYNCHRONIZE,
                  FALSE, 0);
  boost::system::error_code in_ec, out_ec, watch_ec;
  impl->in.assign(in.ours.h, in_ec);
  if (!in_ec) in.ours.release();
  impl->out.assign(out.ours.h, out_ec);
  if (!out_ec) out.ours.release();
  if (watch) impl->exitWatch.assign(watch, watch_ec);
  if (!watch || watch_ec) {
    if (watch) CloseHandle(watch);
    watch_ec = asio::error::bad_descriptor;
  }
  auto proc = std::unique_ptr<Process>(new Process(std::move(impl)));
  if (in_ec || out_ec || watch_ec) {
    // Without the event loop watching each of them, a read, a write or the
    // wait for the exit would block the loop's thread: give the child up.
    proc.reset();  // ends and waits for it, and closes what was adopted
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

void Process::Kill() {
  std::lock_guard lock(impl_->mu);
  impl_->endTree();
}

// A child without a console cannot be sent Ctrl+C, and Windows has no other
// polite request to end: the child ends as Kill ends it. Callers close its
// standard input first, which is the request that this protocol's children
// answer.
void Process::Terminate() { Kill(); }

void Process::signal(int) { Kill(); }

void Process::WatchWithoutPidfdForTesting(bool on) { withoutPidfdForTesting.store(on); }

int Process::Pid() const { return static_cast<int>(impl_->pid); }

bool Process::Exited() const { return impl_->reaped.load(); }

awaitable<int> Process::Wait() {
  while (!impl_->tryReap()) {
    auto [ec] = co_await impl_->exitWatch.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled (the losing side of a race): report without having taken it.
    if (ec == asio::error::operation_aborted) co_return -1;
    if (ec) {
      // The watch is gone (destroyed): wait on the process itself.
      WaitForSingleObject(impl_->process.h, INFINITE);
    }
  }
  co_return impl_->exitCode;
}

}  // namespace pellio::platform
