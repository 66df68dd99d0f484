// The terminal facts the console needs: whether standard input and output are
// terminals, and turning the echo of standard input off and on.
//
// Thread safety: any thread; HideStdinEcho and its restore action should not
// overlap with another HideStdinEcho.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellio::platform {

// Called first thing at start. A standard stream that whoever started us
// left closed is opened on the null device, so that no descriptor opened
// later takes its number and has prompts read from it or lines written into
// it; and a write to a reader that has gone fails rather than ending the
// program, so the exit code is still ours.
void PrepareStandardStreams();

// Standard input is a terminal.
bool StdinIsTerminal();
// Standard output is a terminal (a character device).
bool StdoutIsTerminal();
// The width of the terminal on standard output, in columns; nothing when it
// is not a terminal or does not say.
std::optional<size_t> StdoutColumns();
// Standard input is a terminal with echo on.
bool StdinEchoOn();

// Turns off the echo of standard input (line input stays on, so the answer
// still ends with Enter) and returns the action that restores the previous
// mode. When standard input is not a terminal, both do nothing.
std::function<void()> HideStdinEcho();

// The program's command line as UTF-8 text, the program's own name first:
// `argc` and `argv` as main received them, or, where the system keeps the
// command line in UTF-16, that command line.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Reads up to `n` bytes of standard input without any library buffering (so a
// thread blocked here holds no lock that exiting would need). Returns the
// count, 0 at the end of the input, -1 on an error.
long ReadStdin(char* buf, size_t n);

}  // namespace pellio::platform
