#include "companion/console.h"

#include <cstdio>
#include <thread>

#include "base/text.h"
#include "platform/terminal.h"

namespace pellio::companion {
namespace {

class stdinReader : public lineReader {
 public:
  std::optional<std::string> readLine() override {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (line.size() > kMaxLineBytes) return endOfInput();
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      // A line longer than the limit ends the input rather than growing
      // without bound.
      if (ended_ || buf_.size() > kMaxLineBytes) return endOfInput();
      char chunk[4096];
      long n = platform::ReadStdin(chunk, sizeof chunk);
      if (n < 0) return endOfInput();
      if (n == 0) {
        ended_ = true;
        if (buf_.empty()) return endOfInput();
        std::string last = std::move(buf_);  // a last line without line end
        buf_.clear();
        return last;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::optional<std::string> endOfInput() {
    ended_ = true;
    buf_.clear();
    return std::nullopt;
  }

  std::string buf_;
  size_t scanned_ = 0;
  bool ended_ = false;
};

class stdoutWriter : public textSink {
 public:
  stdoutWriter() : terminal_(platform::StdoutIsTerminal()) {}
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  bool isTerminal() const override { return terminal_; }
  // Asked each time: the window may have been resized since the start.
  std::optional<size_t> columns() const override {
    if (!terminal_) return std::nullopt;
    return platform::StdoutColumns();
  }

 private:
  const bool terminal_;
  std::mutex mu_;
};

}  // namespace

void printLine(textSink& out, std::string_view text) {
  std::string line(text);
  line += '\n';
  out.Write(line);
}

std::unique_ptr<lineReader> stdinLines() { return std::make_unique<stdinReader>(); }
std::shared_ptr<textSink> stdoutSink() { return std::make_shared<stdoutWriter>(); }

void fedLines::push(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

void fedLines::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<std::string> fedLines::readLine() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !lines_.empty() || closed_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void memorySink::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  text_ += text;
}

std::string memorySink::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

const Error& errAskCanceled() {
  static const Error e = Error::New("等待超时或配对已取消");
  return e;
}

const Error& errNoInput() {
  static const Error e = Error::New("未收到输入，已取消");
  return e;
}

// The console's own sink: the prompt is written without a line end, so
// anything else written while it waits for its answer (a reconnection line
// beside the desktop question) would land on the prompt's line. Such a write
// starts with a line feed instead. The window face splits at " > " as well
// as at line ends, so the extra line end leaves it an empty piece only.
class console::promptSink : public textSink {
 public:
  explicit promptSink(std::shared_ptr<textSink> inner) : inner_(std::move(inner)) {}
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (open_ && !text.empty()) {
      open_ = false;
      std::string moved = "\n";
      moved += text;
      inner_->Write(moved);
      return;
    }
    inner_->Write(text);
  }
  bool isTerminal() const override { return inner_->isTerminal(); }
  std::optional<size_t> columns() const override { return inner_->columns(); }

  void writePrompt(std::string_view prompt) {
    std::lock_guard lock(mu_);
    if (open_) inner_->Write("\n");  // an earlier prompt left without its answer
    inner_->Write(prompt);
    open_ = true;
  }
  // The user's Enter ended the prompt's line (or the caller ends it itself).
  void lineEnded() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  const std::shared_ptr<textSink> inner_;
  std::mutex mu_;
  bool open_ = false;  // guarded by mu_: a prompt is the last thing written
};

// The reader thread reads one line per request, so nothing is taken from the
// input before a prompt wants it. It shares this block with the console and
// outlives it while a read is blocked.
struct console::readerThread {
  explicit readerThread(std::unique_ptr<lineReader> r) : in(std::move(r)) {}

  static void loop(std::shared_ptr<readerThread> r) {
    for (;;) {
      {
        std::unique_lock lock(r->mu);
        r->cv.wait(lock, [&] { return r->wanted || r->stop; });
        if (r->stop) return;
      }
      auto line = r->in->readLine();
      {
        std::lock_guard lock(r->mu);
        r->wanted = false;
      }
      if (!line) {
        r->lines.Close();
        return;
      }
      r->lines.TrySend(std::string(TrimUnicodeSpace(*line)));
    }
  }

  std::unique_ptr<lineReader> in;
  Queue<std::string> lines{1};
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // guarded by mu
  bool wanted = false;   // guarded by mu
  bool stop = false;     // guarded by mu
};

console::console(std::unique_ptr<lineReader> in, std::shared_ptr<textSink> out, hideInput hide)
    : prompts_(std::make_shared<promptSink>(std::move(out))),
      out_(prompts_),
      hide_(std::move(hide)),
      reader_(std::make_shared<readerThread>(std::move(in))) {}

console::~console() {
  std::lock_guard lock(reader_->mu);
  reader_->stop = true;
  reader_->cv.notify_all();
}

void console::requestLine() {
  std::lock_guard lock(reader_->mu);
  if (!reader_->started) {
    reader_->started = true;
    // Detached: a read of a terminal cannot be interrupted portably; the
    // thread ends with its read or with the process.
    std::thread(readerThread::loop, reader_).detach();
  }
  reader_->wanted = true;
  reader_->cv.notify_all();
}

awaitable<Result<std::string>> console::ask(ContextPtr ctx, std::string_view prompt, bool hidden,
                                            std::optional<Clock::duration> timeout) {
  std::function<void()> restore;
  if (hidden && hide_) restore = hide_();
  prompts_->writePrompt(prompt);
  Result<std::string> got = Fail(errNoInput());
  if (auto line = reader_->lines.TryReceive()) {
    got = std::move(*line);
  } else if (reader_->lines.Closed()) {
    got = Fail(errNoInput());
  } else {
    requestLine();
    got = co_await reader_->lines.Receive(ctx, timeout);
  }
  // A visible answer's Enter was echoed and ended the line; a hidden one's
  // was not, and the line is ended here on every way out.
  if (got || hidden) prompts_->lineEnded();
  if (hidden) {
    printLine(*out_, "");  // the user's Enter was not echoed
    if (restore) restore();
  }
  if (got) co_return got;
  if (got.error().Is(QueueClosed()) || got.error().Is(errNoInput())) co_return Fail(errNoInput());
  co_return Fail(errAskCanceled());
}

std::unique_ptr<console> stdConsole(std::shared_ptr<textSink> out) {
  return std::make_unique<console>(stdinLines(), std::move(out), &platform::HideStdinEcho);
}

bool interactiveConsole() { return platform::StdinIsTerminal(); }

awaitable<Status> chooseUpgrade(ContextPtr ctx, const std::optional<state>& loaded, options& opts,
                                console& con) {
  // Only a paired state from before the permission modes existed qualifies.
  if (!loaded || loaded->Owner == 0 || loaded->ReadOnly || loaded->FollowCodex ||
      !loaded->Projects.empty())
    co_return Ok();
  // Any option that decides the permissions or the pairing itself wins over
  // the question.
  if (opts.reset || opts.readOnly || opts.follow || opts.lan || opts.projects ||
      !opts.direct.empty() || !opts.server.empty() || !opts.name.empty())
    co_return Ok();
  con.line("这台电脑以前只允许已配对的手机浏览会话。");
  con.line("开启后，这部手机可在 Codex 已信任的项目中续聊、发起任务和处理审批。");
  con.line("请确认已配对的手机仍由你使用。选择会保存在这台电脑上。");
  auto answer = co_await con.ask(ctx, "输入 1 并按回车开启，直接回车保留只读 > ", false);
  if (!answer) {
    if (auto e = ctx->Err()) co_return Fail(*e);
    co_return Ok();  // input ended: stay without a mode and ask next time
  }
  if (*answer == "1") {
    opts.follow = true;
  } else if (answer->empty()) {
    opts.readOnly = true;
  } else {
    static const Error kInvalid = Error::New("输入无效，保留原只读权限。请重新打开连接器。");
    co_return Fail(kInvalid);
  }
  co_return Ok();
}

awaitable<void> chooseDesktop(ContextPtr ctx, console& con, std::function<bool()> enable) {
  con.line(
      "可选 · Windows 桌面。允许配对手机发起桌面任务，获准的命令可访问当前登录用户的程序和文件。");
  con.line("请只在手机仍由自己使用时开启。仅本次运行有效，关闭连接器即停用。");
  while (!ctx->Done()) {
    auto answer =
        co_await con.ask(ctx, "需要桌面任务时输入 2 并按回车，其他情况可直接使用Pellio > ", false);
    if (!answer) co_return;
    // The switch hands the phone the desktop: only on an explicit "2", and
    // never after the run has ended.
    if (*answer == "2" && !ctx->Done() && enable()) {
      con.line(
          "桌面任务已开启。手机重新进入新建会话，点「直接聊天」选择「Windows "
          "桌面」，按提示核对命令。");
      co_return;
    }
  }
}

}  // namespace pellio::companion
