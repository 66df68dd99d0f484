// The console the connector talks through: a line reader and a text sink,
// the prompt primitive `ask`, the terminal QR code and the two interactive
// choices that belong to the console.
//
// Every prompt ends with " > " and is written without a line end; the window
// face recognises prompts by that ending.
//
// Thread safety: textSink::Write may be called from any thread and writes each
// call whole. A console may be shared by coroutines on any executor; at most
// one ask() should wait at a time (a second one would compete for the line).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "companion/options.h"
#include "companion/state.h"

namespace pellio::companion {

// Longest line a reader delivers; a longer one ends the input.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// A blocking source of lines without their line ends. Called only from the
// console's own reader thread.
class lineReader {
 public:
  virtual ~lineReader() = default;
  // The next line, or nothing at the end of the input, on a read error or
  // when a line is longer than kMaxLineBytes.
  virtual std::optional<std::string> readLine() = 0;
};

// Where the console's text goes.
class textSink {
 public:
  virtual ~textSink() = default;
  // Writes `text` whole; thread-safe.
  virtual void Write(std::string_view text) = 0;
  // True when the sink is a terminal (a character device), where the QR code
  // can be drawn.
  virtual bool isTerminal() const { return false; }
  // The terminal's width in columns, when it is a terminal that says.
  virtual std::optional<size_t> columns() const { return std::nullopt; }
};

// Writes `text` followed by a line feed, as one write.
void printLine(textSink& out, std::string_view text);

// Standard input as lines (up to kMaxLineBytes each).
std::unique_ptr<lineReader> stdinLines();
// Standard output; isTerminal() tells whether it is a terminal.
std::shared_ptr<textSink> stdoutSink();

// Lines fed by a test or by another part of the program (the window face
// feeds its answers this way). push() and Close() may be called from any thread.
class fedLines : public lineReader {
 public:
  void push(std::string line);
  // Ends the input once the pushed lines are read.
  void Close();
  std::optional<std::string> readLine() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

// Collects everything written, for tests.
class memorySink : public textSink {
 public:
  explicit memorySink(bool terminal = false, std::optional<size_t> columns = std::nullopt)
      : terminal_(terminal), columns_(columns) {}
  void Write(std::string_view text) override;
  bool isTerminal() const override { return terminal_; }
  std::optional<size_t> columns() const override { return columns_; }
  std::string Text() const;

 private:
  const bool terminal_;
  const std::optional<size_t> columns_;
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

// "等待超时或配对已取消": the prompt's context ended (or its time-out passed).
const Error& errAskCanceled();
// "未收到输入，已取消": the input ended or could not be read.
const Error& errNoInput();

class console {
 public:
  // Turns off the echo of the input and returns the action that restores it.
  using hideInput = std::function<std::function<void()>()>;

  // `in` is read on a dedicated thread, started at the first ask(), since
  // reading blocks by nature. `hide` defaults to doing nothing.
  console(std::unique_ptr<lineReader> in, std::shared_ptr<textSink> out, hideInput hide = {});
  // Abandons a pending read; the reader thread ends once its read returns.
  ~console();
  console(const console&) = delete;
  console& operator=(const console&) = delete;

  textSink& out() { return *out_; }
  std::shared_ptr<textSink> sharedOut() { return out_; }
  // Prints `text` and a line feed.
  void line(std::string_view text) { printLine(*out_, text); }

  // Prints `prompt` and waits for one line, returned without surrounding
  // white space. Whatever else is printed while the prompt is left without an
  // answer (a waiting prompt, or one abandoned) starts on a line of its own. Fails with
  // errAskCanceled() when `ctx` ends or `timeout` passes first, errNoInput() when the input has
  // ended. With `hidden`, echo is off while waiting, and an empty line is printed on every way out
  // (the user's Enter was not echoed).
  awaitable<Result<std::string>> ask(ContextPtr ctx, std::string_view prompt, bool hidden,
                                     std::optional<Clock::duration> timeout = std::nullopt);

 private:
  struct readerThread;
  class promptSink;
  void requestLine();

  std::shared_ptr<promptSink> prompts_;  // wraps the sink given
  std::shared_ptr<textSink> out_;        // the same object
  hideInput hide_;
  std::shared_ptr<readerThread> reader_;
};

// The console of the console face: standard input and `out` (normally
// stdoutSink()), with echo hiding when standard input is a terminal.
std::unique_ptr<console> stdConsole(std::shared_ptr<textSink> out);

// Whether standard input is a terminal.
bool interactiveConsole();

// "pellio://pair/" followed by the unpadded URL-safe Base64 of `connection`.
std::string pairingLink(std::string_view connection);

// Prints the scan instruction and the QR code of the pairing link of
// `connection`, only when `out` is a terminal and the code fits; otherwise
// nothing, except on a terminal too narrow for a code that would fit a wider
// one, where a line says why. `colorfgbg` is the value of COLORFGBG
// (nothing: unset).
void printQR(textSink& out, std::string_view connection, std::optional<std::string> colorfgbg);
// The same, reading COLORFGBG from the environment.
void printQR(textSink& out, std::string_view connection);

// Offers a paired state without any permission mode the choice between
// following Codex and read-only; may set `opts.follow` or `opts.readOnly`.
// Fails only on an invalid answer or when `ctx` ended.
awaitable<Status> chooseUpgrade(ContextPtr ctx, const std::optional<state>& loaded, options& opts,
                                console& con);

// The Windows-desktop opt-in dialogue; `enable` is the bridge's switch and
// returns whether desktop tasks are now on. Returns when done, when the input
// ends, or when `ctx` ends.
awaitable<void> chooseDesktop(ContextPtr ctx, console& con, std::function<bool()> enable);

}  // namespace pellio::companion
