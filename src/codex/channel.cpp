#include "codex/channel.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>

#include "base/text.h"
#include "codex/appserver.h"
#include "platform/files.h"
#include "platform/process.h"

namespace pellio::codex {
namespace {

using namespace asio::experimental::awaitable_operators;

// The deepest nesting of arrays and objects read in one line from Codex.
// The work on a decoded value recurses, so there is a bound, but a generous
// one.
constexpr size_t kMaxLineDepth = 1024;

struct command {
  std::filesystem::path program;
  std::vector<std::string> leadingArgs;
};

// How the Codex program at `found` is run. The npm package's "codex" is a
// link to a JavaScript file whose first line asks `env` for "node": that
// search would take the whole PATH, relative entries and so the working
// folder included, and run a "node" planted there in the user's name. So the
// script is run by a "node" found here, through absolute entries only, as
// "codex" itself was.
//
// On Windows npm installs a command script ("codex.cmd") instead of the link.
// A command script would be run by cmd.exe, which reads its own meaning into
// the arguments, so the package's script beside it is run by "node.exe"
// instead, found the same way.
Result<command> commandFor(const std::filesystem::path& found) {
  // Paths reach the platform layer as UTF-8 on every system (a plain
  // string() would be in the local code page on Windows).
  auto utf8 = [](const std::filesystem::path& p) {
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
  };
  auto ends_with = [](std::string_view s, std::string_view ext) {
    return s.size() > ext.size() && AsciiCaseEqual(s.substr(s.size() - ext.size()), ext);
  };
  std::string found_text = utf8(found);
  if (ends_with(found_text, ".exe")) return command{found, {}};
  std::string script;
  if (ends_with(found_text, ".cmd") || ends_with(found_text, ".bat")) {
    auto package = found.parent_path() / "node_modules" / "@openai" / "codex" / "bin" / "codex.js";
    auto real = platform::RealPath(utf8(package));
    if (!real) return Fail(errUnavailable());
    script = *real;
  } else {
    auto real = platform::RealPath(found_text);
    if (!real) return Fail(errUnavailable());
    if (!ends_with(*real, ".js")) return command{found, {}};
    script = *real;
  }
  auto info = platform::Lstat(script);
  if (!info || info->kind != platform::FileKind::kRegular) return Fail(errUnavailable());
  auto node = platform::FindOnPath("node");
  if (!node) return Fail(errUnavailable());
  return command{*node, {script}};
}

// Outgoing objects are written with their members in ascending name order, at
// every level, so the same message always has the same bytes.
json::value sorted(const json::value& v) {
  if (v.is_array()) {
    json::array a;
    a.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) a.push_back(sorted(e));
    return a;
  }
  if (!v.is_object()) return v;
  std::vector<const json::key_value_pair*> members;
  for (const auto& kv : v.get_object()) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* x, auto* y) { return x->key() < y->key(); });
  json::object o;
  o.reserve(members.size());
  for (auto* kv : members) o[kv->key()] = sorted(kv->value());
  return o;
}

// The "message" member of a JSON-RPC error object, lower-cased.
std::string lowerMessage(const json::value& error) {
  std::string out;
  if (!error.is_object()) return out;
  for (const auto& kv : error.get_object())
    if (AsciiCaseEqual(kv.key(), "message") && kv.value().is_string())
      out = std::string(kv.value().get_string());
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return out;
}

// A context that ends with `caller` or with the channel, whichever is first.
struct either {
  either(const ContextPtr& caller, const ContextPtr& channel) : ctx(Context::WithCancel(caller)) {
    sub = channel->OnDone([c = ctx] { c->Cancel(); });
  }
  ContextPtr ctx;
  Context::Subscription sub;
};

json::object initializeParams() {
  json::object client{{"name", "pellio"}, {"title", "Pellio"}, {"version", "1.0"}};
  // Streaming deltas are switched off: the reader sees only whole items and
  // state changes.
  json::array opt_out{"item/reasoning/textDelta",        "item/reasoning/summaryTextDelta",
                      "item/reasoning/summaryPartAdded", "item/commandExecution/outputDelta",
                      "item/fileChange/outputDelta",     "item/agentMessage/delta"};
  json::object caps;
  caps["experimentalApi"] = true;
  caps["optOutNotificationMethods"] = std::move(opt_out);
  json::object params;
  params["clientInfo"] = std::move(client);
  params["capabilities"] = std::move(caps);
  return params;
}

}  // namespace

const Error& errUnavailable() {
  static const Error e = Error::New("无法连接电脑上的 Codex，请检查安装或重启连接器");
  return e;
}
const Error& errNotAnswered() {
  static const Error e = Error::New("电脑上的 Codex 未及时响应，请刷新会话确认进度");
  return e;
}
const Error& errUnprocessed() {
  static const Error e = Error::New("Codex 未能处理请求，请检查电脑上的会话和 Codex 版本");
  return e;
}
const Error& errInvalidRequest() {
  static const Error e = Error::New("请求无效，请刷新后重试");
  return e;
}
const Error& errResumeBusy() {
  static const Error e =
      Error::New("另一个 Codex 进程仍占用这条会话，消息未发送。请等任务结束并退出那个窗口后重试");
  return e;
}
const Error& errResumeFailed() {
  static const Error e =
      Error::New("电脑上的 Codex 没能恢复原会话，请检查项目是否还在并更新 Codex CLI");
  return e;
}

const std::vector<std::string>& appServerArgs() {
  // Fixed settings that keep Codex inside its sandbox and asking the user
  // before it leaves it, whatever the user's own configuration says.
  static const std::vector<std::string> args = {
      "app-server",
      "--listen",
      "stdio://",
      "-c",
      "sandbox_mode=\"workspace-write\"",
      "-c",
      "approval_policy=\"on-request\"",
      "-c",
      "approvals_reviewer=\"user\"",
      "-c",
      "sandbox_workspace_write.network_access=false",
      "-c",
      "sandbox_workspace_write.writable_roots=[]",
      "-c",
      "sandbox_workspace_write.exclude_tmpdir_env_var=true",
      "-c",
      "sandbox_workspace_write.exclude_slash_tmp=true",
  };
  return args;
}

std::string packet::idKey() const {
  if (!id) return "";
  if (id->is_int64()) return std::to_string(id->get_int64());
  if (id->is_uint64()) return std::to_string(id->get_uint64());
  // Any other form (a string, a fraction) keeps its JSON text, which is never
  // the plain decimal key of a waiting call.
  return json::serialize(*id);
}

std::optional<packet> decodePacket(std::string_view line) {
  boost::system::error_code ec;
  // One arena per line: a large answer is many small allocations that are
  // all freed together when the packet's values go. The values keep the
  // arena alive for as long as any of them lives.
  // Items carry tool arguments as the model wrote them, nested as deep as it
  // liked: a line is refused for depth only far past anything real, so that
  // no answer is dropped for it and its call left waiting.
  json::parse_options options;
  options.max_depth = kMaxLineDepth;
  json::value v =
      json::parse(line, ec, json::make_shared_resource<json::monotonic_resource>(), options);
  if (ec || !v.is_object()) return std::nullopt;
  packet p;
  for (auto& kv : v.get_object()) {
    std::string_view key = kv.key();
    json::value& value = kv.value();
    if (AsciiCaseEqual(key, "id")) {
      p.id = std::move(value);
    } else if (AsciiCaseEqual(key, "method")) {
      if (value.is_string()) {
        p.method = std::string(value.get_string());
      } else if (!value.is_null()) {
        return std::nullopt;
      }
    } else if (AsciiCaseEqual(key, "params")) {
      p.params = std::move(value);
    } else if (AsciiCaseEqual(key, "result")) {
      p.result = std::move(value);
    } else if (AsciiCaseEqual(key, "error")) {
      p.error = std::move(value);
    }
  }
  return p;
}

Channel::Channel(privateTag, asio::any_io_executor ex, ContextPtr ctx, Options options)
    : ex_(std::move(ex)),
      ctx_(std::move(ctx)),
      options_(std::move(options)),
      handlers_(std::make_shared<const handlerSet>(options_.handlers)) {}

Channel::~Channel() { ctx_->Cancel(); }

Result<std::shared_ptr<Channel>> Channel::spawn(asio::any_io_executor ex, ContextPtr parent,
                                                Options options) {
  std::filesystem::path found = options.program;
  if (found.empty()) {
    auto on_path = platform::FindOnPath("codex");
    if (!on_path) return Fail(errUnavailable());
    found = *on_path;
  }
  auto command = commandFor(found);
  if (!command) return Fail(command.error());
  ContextPtr ctx = Context::WithCancel(parent);
  std::vector<std::string> args = command->leadingArgs;
  args.insert(args.end(), options.leadingArgs.begin(), options.leadingArgs.end());
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto proc = platform::Process::Spawn(ex, command->program, args, options.envOverrides);
  if (!proc) {
    ctx->Cancel();
    return Fail(errUnavailable());
  }
  auto ch = std::make_shared<Channel>(privateTag{}, ex, ctx, std::move(options));
  ch->proc_ = std::move(*proc);
  asio::co_spawn(ch->proc_->Executor(), ch->run(), asio::detached);
  return ch;
}

awaitable<Result<std::shared_ptr<Channel>>> Channel::start(asio::any_io_executor ex,
                                                           ContextPtr parent, Options options) {
  auto ch = spawn(ex, std::move(parent), std::move(options));
  if (!ch) co_return Fail(ch.error());
  auto st = co_await (*ch)->initialize();
  if (!st) {
    co_await (*ch)->Close();
    co_return Fail(st.error());
  }
  co_return std::move(*ch);
}

awaitable<Status> Channel::initialize() {
  ContextPtr hctx = Context::WithTimeout(ctx_, ex_, options_.handshakeTimeout);
  json::object params = initializeParams();
  auto r = co_await call(hctx, std::string("initialize"), std::move(params));
  if (!r) co_return Fail(r.error());
  initializeResult info;  // read for its form only; nothing of it is kept
  if (!decode(*r, info)) co_return Fail(errUnprocessed());
  json::object initialized;
  initialized["method"] = "initialized";
  co_return co_await write(hctx, std::move(initialized));
}

awaitable<Result<json::value>> Channel::call(ContextPtr ctx, std::string method,
                                             json::object params) {
  auto slot = std::make_shared<replySlot>(1);
  std::string key;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++nextID_;
    key = std::to_string(id);
    pending_[key] = slot;
  }
  struct forgetOnExit {
    Channel* ch;
    const std::string& key;
    ~forgetOnExit() {
      std::lock_guard lock(ch->mu_);
      ch->pending_.erase(key);
    }
  } forget{this, key};

  json::object msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
  auto st = co_await write(ctx, std::move(msg));
  if (!st) co_return Fail(st.error());

  either wait(ctx, ctx_);
  auto got = co_await slot->Receive(wait.ctx);
  if (!got) co_return Fail(ctx_->Done() ? errUnavailable() : errNotAnswered());

  const packet& p = *got;
  bool failed = p.error && !p.error->is_null();
  if (!failed && p.result) co_return std::move(*got->result);
  // The app-server's own error text stays here; the phone gets a fixed one.
  if (method == "thread/resume") {
    std::string msg_text = p.error ? lowerMessage(*p.error) : "";
    if (msg_text.find("active writer") != std::string::npos) co_return Fail(errResumeBusy());
    co_return Fail(errResumeFailed());
  }
  co_return Fail(errUnprocessed());
}

awaitable<Status> Channel::write(ContextPtr ctx, json::object message) {
  auto line = WriteJson(sorted(message));
  if (!line) co_return Fail(errInvalidRequest());
  if (ctx_->Done()) co_return Fail(errUnavailable());
  if (ctx->Done()) co_return Fail(errNotAnswered());
  line->push_back('\n');
  either wait(ctx, ctx_);
  auto st = co_await sendQ_.Send(wait.ctx, std::move(*line));
  if (!st)
    co_return Fail(ctx_->Done() || st.error().Is(QueueClosed()) ? errUnavailable()
                                                                : errNotAnswered());
  co_return Ok();
}

void Channel::setHandlers(handlerSet h) {
  auto p = std::make_shared<const handlerSet>(std::move(h));
  std::lock_guard lock(mu_);
  handlers_ = std::move(p);
}

awaitable<void> Channel::receive(std::string_view line) {
  auto p = decodePacket(line);
  if (!p) co_return;  // not a JSON object of the expected form: ignored
  if (!p->method.empty()) {
    std::shared_ptr<const handlerSet> h;
    {
      std::lock_guard lock(mu_);
      h = handlers_;
    }
    const auto& fn = p->id ? h->request : h->notify;
    if (fn) co_await fn(std::move(*p));
    co_return;
  }
  std::shared_ptr<replySlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(p->idKey());
    if (it != pending_.end()) {
      slot = std::move(it->second);
      pending_.erase(it);
    }
  }
  // One slot per call and one answer per id, so this never has to wait.
  if (slot) slot->TrySend(std::move(*p));
}

void Channel::shut() {
  if (pipesClosed_.exchange(true)) return;
  proc_->CloseStdin();
  proc_->CloseStdout();
}

awaitable<void> Channel::run() {
  auto self = shared_from_this();
  std::weak_ptr<Channel> weak = self;
  // The channel's end closes both pipes: the child sees the end of its input
  // and the reader's pending read returns.
  shutSub_ = ctx_->OnDone([weak] {
    if (auto ch = weak.lock()) asio::post(ch->proc_->Executor(), [ch] { ch->shut(); });
  });
  asio::co_spawn(proc_->Executor(), writer(), asio::detached);
  co_await pump();
  shut();
  ctx_->Cancel();
  co_await waitChild();
  done_.Close();
}

awaitable<void> Channel::pump() {
  auto self = shared_from_this();
  const size_t max = options_.maxLineBufferBytes;
  size_t cap = std::min(options_.firstLineBufferBytes, max);
  auto buf = std::make_unique<char[]>(cap);
  size_t begin = 0, end = 0, scanned = 0;
  for (;;) {
    // Hand over every complete line in the buffer.
    while (true) {
      void* nl = scanned < end ? std::memchr(buf.get() + scanned, '\n', end - scanned) : nullptr;
      if (nl == nullptr) {
        scanned = end;
        break;
      }
      size_t pos = static_cast<char*>(nl) - buf.get();
      size_t len = pos - begin;
      if (len > 0 && buf[pos - 1] == '\r') --len;
      co_await receive(std::string_view(buf.get() + begin, len));
      begin = scanned = pos + 1;
    }
    if (begin == end) begin = end = scanned = 0;
    if (end == cap) {
      if (begin > 0) {  // move the partial line to the front
        std::memmove(buf.get(), buf.get() + begin, end - begin);
        end -= begin;
        scanned -= begin;
        begin = 0;
      } else if (cap < max) {  // the line is longer than the buffer: grow
        size_t bigger = std::min(cap * 2, max);
        auto grown = std::make_unique<char[]>(bigger);
        std::memcpy(grown.get(), buf.get(), end);
        buf = std::move(grown);
        cap = bigger;
      } else {
        co_return;  // longer than the largest buffer: the channel ends
      }
    }
    auto n = co_await proc_->ReadSome(std::span<char>(buf.get() + end, cap - end));
    if (!n) break;
    end += *n;
  }
  // The output ended: a last line without its line feed still counts.
  if (end > begin) {
    size_t len = end - begin;
    if (buf[end - 1] == '\r') --len;
    co_await receive(std::string_view(buf.get() + begin, len));
  }
}

awaitable<void> Channel::writer() {
  auto self = shared_from_this();
  for (;;) {
    if (ctx_->Done()) co_return;
    auto line = co_await sendQ_.Receive(ctx_);
    if (!line || ctx_->Done()) co_return;
    auto st = co_await proc_->WriteAll(*line);
    if (!st) {
      ctx_->Cancel();
      co_return;
    }
  }
}

awaitable<void> Channel::waitChild() {
  // The child's input is closed by now; give it the grace period to leave on
  // its own, then kill it.
  asio::steady_timer grace(proc_->Executor(), options_.killGrace);
  auto first = co_await (proc_->Wait() || grace.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    proc_->Kill();
    co_await proc_->Wait();
  }
}

awaitable<void> Channel::Close() {
  ctx_->Cancel();
  co_await done();
}

awaitable<void> Channel::done() {
  auto self = shared_from_this();
  (void)co_await done_.Receive(Context::Root());
}

}  // namespace pellio::codex
