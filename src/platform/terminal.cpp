#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

namespace pellio::platform {

void PrepareStandardStreams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as the lower ones are open by now.
    int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  ignoreBrokenPipes();
}

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::optional<size_t> StdoutColumns() {
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

bool StdinEchoOn() {
  struct termios t;
  return ::tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

std::function<void()> HideStdinEcho() {
  struct termios old;
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return [] {};
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL stays as it was: we print the line end ourselves.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return [] {};
  return [old] { ::tcsetattr(STDIN_FILENO, TCSANOW, &old); };
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

long ReadStdin(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The input is shared with whoever started us, and a program that
      // died while it owned the terminal can leave it non-blocking. Nothing
      // to read yet is not the end of the input: wait until there is.
      struct pollfd ready {
        STDIN_FILENO, POLLIN, 0
      };
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return static_cast<long>(got);
  }
}

}  // namespace pellio::platform
