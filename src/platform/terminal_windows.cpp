#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/terminal.h"
#include "platform/wide_windows.h"

// After the system's own types.
// clang-format off
#include <shellapi.h>
// clang-format on

namespace pellio::platform {
namespace {

// UTF-16 units asked of the console per read: one long line's worth.
constexpr DWORD kConsoleReadUnits = 4096;

UINT savedInputCp = 0;
UINT savedOutputCp = 0;

void restoreCodePages() {
  if (savedInputCp) SetConsoleCP(savedInputCp);
  if (savedOutputCp) SetConsoleOutputCP(savedOutputCp);
}

bool isConsole(DWORD which, DWORD* mode = nullptr) {
  DWORD m = 0;
  bool yes = GetConsoleMode(GetStdHandle(which), &m) != 0;
  if (mode) *mode = m;
  return yes;
}

// A missing standard stream is opened on the null device, for the system and
// the C runtime alike.
void fillStream(DWORD which, FILE* stream, int fd, bool input) {
  HANDLE h = GetStdHandle(which);
  if (h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN &&
      _get_osfhandle(fd) >= 0)
    return;
  HANDLE null = CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) return;
  SetStdHandle(which, null);
  std::FILE* reopened = std::freopen("NUL", input ? "r" : "w", stream);
  (void)reopened;
}

// console input read as UTF-16 and handed out as UTF-8, a piece at a time:
// one character's bytes may not fit in the caller's buffer.
struct consoleReader {
  std::mutex mu;
  std::string pending;
  size_t at = 0;

  long read(HANDLE in, char* buf, size_t n) {
    std::lock_guard lock(mu);
    while (at == pending.size()) {
      wchar_t units[kConsoleReadUnits];
      DWORD got = 0;
      if (!ReadConsoleW(in, units, kConsoleReadUnits, &got, nullptr)) {
        if (GetLastError() == ERROR_OPERATION_ABORTED) continue;
        return -1;
      }
      // Ctrl+Z at the start of a line ends the input, as it does for
      // other console programs.
      if (got > 0 && units[0] == 0x1A) return 0;
      if (got == 0) {
        // Ctrl+C interrupts the read; the control handler reports it.
        if (GetLastError() == ERROR_OPERATION_ABORTED) continue;
        return 0;
      }
      std::string text = narrow(std::wstring_view(units, got));
      // Line input ends each line with CR LF; the caller reads lines.
      pending.clear();
      for (char c : text)
        if (c != '\r') pending.push_back(c);
      at = 0;
    }
    size_t take = std::min(n, pending.size() - at);
    std::memcpy(buf, pending.data() + at, take);
    at += take;
    return static_cast<long>(take);
  }
};

consoleReader& console() {
  static consoleReader* r = new consoleReader;  // used by a thread that may outlive main
  return *r;
}

}  // namespace

void PrepareStandardStreams() {
  fillStream(STD_INPUT_HANDLE, stdin, 0, /*input=*/true);
  fillStream(STD_OUTPUT_HANDLE, stdout, 1, /*input=*/false);
  fillStream(STD_ERROR_HANDLE, stderr, 2, /*input=*/false);
  // Our output is UTF-8; the console's code pages are shared with whoever
  // started us, so they are put back when we leave.
  if (isConsole(STD_OUTPUT_HANDLE) || isConsole(STD_ERROR_HANDLE)) {
    savedOutputCp = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
  }
  if (isConsole(STD_INPUT_HANDLE)) {
    savedInputCp = GetConsoleCP();
    SetConsoleCP(CP_UTF8);
  }
  if (savedInputCp || savedOutputCp) std::atexit(restoreCodePages);
  // The output is written as it stands (no CR inserted before LF): the
  // console shows both alike, and a pipe reader gets our bytes.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool StdinIsTerminal() { return isConsole(STD_INPUT_HANDLE); }
bool StdoutIsTerminal() { return isConsole(STD_OUTPUT_HANDLE); }

std::optional<size_t> StdoutColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  // The visible window, not the buffer, which is often far wider.
  int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<size_t>(columns);
}

bool StdinEchoOn() {
  DWORD mode = 0;
  return isConsole(STD_INPUT_HANDLE, &mode) && (mode & ENABLE_ECHO_INPUT) != 0;
}

std::function<void()> HideStdinEcho() {
  DWORD old = 0;
  if (!isConsole(STD_INPUT_HANDLE, &old)) return [] {};
  // Line input stays on, so the answer still ends with Enter.
  if (!SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)))
    return [] {};
  return [old] { SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), old); };
}

long ReadStdin(char* buf, size_t n) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (isConsole(STD_INPUT_HANDLE)) return console().read(in, buf, n);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (ReadFile(in, buf, want, &got, nullptr)) return static_cast<long>(got);
  // The writer of a pipe has gone: the end of the input.
  DWORD err = GetLastError();
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
  return -1;
}

std::vector<std::string> ProgramArguments(int, char**) {
  // The UTF-16 command line, not the C runtime's ANSI argv, which loses
  // every character outside the code page.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (wide == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace pellio::platform
