// The child of the Windows process tests (tests/platform). Modes (first argument):
//   echo           copies standard input to standard output until its end
//   args           prints each further argument on a line of its own, UTF-8
//   env NAME       prints the value of NAME
//   tree PIDFILE   starts itself as "hang", writes that child's id into
//                  PIDFILE, prints "ready" and hangs
//   hang           sleeps until killed
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void Put(const std::string& s) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

std::string Utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"echo") {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0)
      Put(std::string(buf, n));
    return 0;
  }
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) Put(Utf8(argv[i]) + "\n");
    return 0;
  }
  if (mode == L"env" && argc > 2) {
    wchar_t value[1024];
    DWORD n = GetEnvironmentVariableW(argv[2], value, 1024);
    Put(n > 0 ? Utf8(value) : std::string("<unset>"));
    return 0;
  }
  if (mode == L"tree" && argc > 2) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" hang";
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return 3;
    FILE* f = _wfopen(argv[2], L"w");
    if (!f) return 4;
    std::fprintf(f, "%lu", static_cast<unsigned long>(pi.dwProcessId));
    std::fclose(f);
    Put("ready\n");
    Sleep(INFINITE);
  }
  if (mode == L"hang") Sleep(INFINITE);
  return 2;
}
