// Listing and reading conversations: "list", "read", and the look-ups that
// the turn handling uses.
#include "codex/history.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cctype>
#include <string>
#include <vector>

#include "base/text.h"
#include "codex/client.h"

namespace pellio::codex {

namespace {

// Every listing asks for the newest first, from every model provider.
json::object listParams(bool archived, size_t limit) {
  json::object p;
  p["limit"] = limit;
  p["sortKey"] = "updated_at";
  p["sortDirection"] = "desc";
  p["archived"] = archived;
  p["modelProviders"] = json::array();
  p["sourceKinds"] = sourceKinds();
  return p;
}

json::object lookupParams(std::string_view id, bool archived) {
  json::object p = listParams(archived, 1);
  json::array ids;
  ids.emplace_back(id);
  p["includedThreadIds"] = std::move(ids);
  return p;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// " · 未完成" and the like; the command, file names and output never show.
std::string statusSuffix(std::string_view status) {
  if (status == "failed" || status == "declined") return " · 未完成";
  if (status == "completed") return " · 已完成";
  if (status == "inProgress") return " · 进行中";
  return "";
}

std::optional<std::string> actionLabel(std::string_view type) {
  static const std::pair<std::string_view, std::string_view> kActions[] = {
      {"commandExecution", "执行命令"}, {"fileChange", "修改文件"},
      {"webSearch", "搜索网页"},        {"mcpToolCall", "调用工具"},
      {"dynamicToolCall", "调用工具"},  {"collabAgentToolCall", "协作任务"},
      {"imageGeneration", "生成图片"},
  };
  for (const auto& [t, label] : kActions)
    if (t == type) return std::string(label);
  return std::nullopt;
}

// Codex's moderation may ask to hide an agent message; absent means shown.
bool moderationShows(const std::optional<moderation>& m) {
  if (!m) return true;
  if (m->Display) return m->Display->Mode == "show";
  return !m->Moderated;
}

// The remembered messages of a running turn update stale "in progress"
// entries of Codex's own list and add what it does not list yet.
void mergeRecent(std::vector<rpc::Message>& messages, const std::vector<rpc::Message>& recent) {
  for (const rpc::Message& m : recent) {
    auto it = std::find_if(messages.begin(), messages.end(),
                           [&](const rpc::Message& x) { return x.ID == m.ID; });
    if (it == messages.end()) {
      messages.push_back(m);
    } else if (it->Role == "action" && endsWith(it->Text, "进行中")) {
      *it = m;
    }
  }
}

}  // namespace

bool settled(const turn& t) {
  return (t.ID.empty() && t.Status.empty()) || t.Status == "completed" || t.Status == "failed" ||
         t.Status == "interrupted";
}

// After a failed turn Codex keeps a loaded thread at "systemError" and still
// takes the next turn; reading that as busy would keep the phone from
// sending until the connector restarts.
bool idleThread(const thread& t, const turn& last) {
  return (!t.CanAcceptDirectInput || *t.CanAcceptDirectInput) &&
         (t.Status.Type == "idle" || t.Status.Type == "notLoaded" ||
          (t.Status.Type == "systemError" && last.Status == "failed"));
}

const Error& errThreadNotFound() {
  static const Error e = Error::New("未找到可访问的会话，请刷新列表");
  return e;
}

json::array sourceKinds() { return {"cli", "vscode", "appServer", "exec", "unknown"}; }

bool visible(const thread& t) {
  if (t.ID.empty() || !t.ParentThreadID.empty() || t.Ephemeral) return false;
  std::string source = lower(t.ThreadSource);
  return source != "subagent" && source != "guardianreview" && source != "guardian_review";
}

std::string attachmentSummary(std::string_view text) {
  size_t at = text.find(kAttachmentMarker);
  if (at == std::string_view::npos) return std::string(text);
  size_t nl = text.find('\n', at + kAttachmentMarker.size());
  if (nl == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, nl));
}

std::string threadTitle(const thread& t) {
  std::string title(TrimUnicodeSpace(t.Name));
  if (title.empty()) title = std::string(TrimUnicodeSpace(attachmentSummary(t.Preview)));
  if (title.empty()) title = std::string(kUntitled);
  return Shorten(title, kMaxTitleBytes);
}

std::optional<std::string> userText(const std::optional<json::value>& content) {
  std::vector<contentPart> parts;
  if (content && !decode(*content, parts)) return std::nullopt;
  std::string out;
  bool first = true;
  for (const contentPart& p : parts) {
    std::string piece;
    if (p.Type == "text") {
      piece = attachmentSummary(p.Text);
    } else if (p.Type == "image" || p.Type == "localImage") {
      piece = "[图片]";
    } else if (p.Type == "audio" || p.Type == "localAudio") {
      piece = "[音频]";
    } else if (p.Type == "skill" || p.Type == "mention") {
      piece = p.Name;
    } else {
      continue;
    }
    if (!first) out += '\n';
    out += piece;
    first = false;
  }
  return out;
}

std::optional<rendered> message(const item& it) {
  rendered r;
  if (it.Type == "userMessage") {
    auto text = userText(it.Content);
    if (!text) return std::nullopt;
    r = {"user", std::move(*text)};
  } else if (it.Type == "agentMessage") {
    if (!moderationShows(it.Moderation)) return std::nullopt;
    r = {it.Phase == "commentary" ? "progress" : "assistant", it.Text};
  } else if (it.Type == "plan") {
    r = {"progress", it.Text};
  } else if (auto label = actionLabel(it.Type)) {
    r = {"action", *label + statusSuffix(it.Status)};
  } else {
    return std::nullopt;  // reasoning and the like stay on the computer
  }
  r.text = Shorten(r.text, kMaxItemTextBytes);
  if (it.ID.empty() || TrimUnicodeSpace(r.text).empty()) return std::nullopt;
  return r;
}

bool shortenLargeAnswer(rpc::Response& r) {
  auto encoded = rpc::Encode(r);
  if (encoded && encoded->size() <= kMaxReadAnswerBytes) return false;
  for (rpc::Message& m : r.Messages) m.Text = Shorten(m.Text, kReadCutTextBytes);
  return true;
}

void run::remember(bool includeProgress, const item& it) {
  auto r = message(it);
  if (!r || !(r->role == "action" || (r->role == "progress" && includeProgress))) return;
  rpc::Message m{turn + "/" + it.ID, r->role, Shorten(r->text, kMaxRecentTextBytes)};
  for (rpc::Message& old : recent) {
    if (old.ID == m.ID) {
      old = std::move(m);
      return;
    }
  }
  if (recent.size() >= kMaxRecent) recent.erase(recent.begin());
  recent.push_back(std::move(m));
}

// ---- Client: listing --------------------------------------------------

rpc::Thread Client::summary(bool archived, const thread& t) {
  rpc::Thread out;
  out.ID = t.ID;
  out.Title = threadTitle(t);
  out.Running = runs_.running(t.ID) || t.Status.Type == "active";
  out.Project = projectLabel(options_.dirs, t.Cwd);
  out.Updated = t.UpdatedAt;
  out.Archived = archived;
  return out;
}

awaitable<rpc::Response> Client::list(ContextPtr ctx, const rpc::Request& req) {
  json::object params = listParams(req.Archived, kListPageThreads);
  if (!req.Cursor.empty()) params["cursor"] = req.Cursor;
  std::string_view search = TrimUnicodeSpace(req.Search);
  if (!search.empty()) params["searchTerm"] = search;
  auto v = co_await call(ctx, "thread/list", std::move(params));
  if (!v) co_return rpc::ErrorResponse(v.error().Text());
  auto p = decodeResult<page>(*v);
  if (!p) co_return rpc::ErrorResponse(p.error().Text());
  rpc::Response r;
  for (const thread& t : p->Data)
    if (visible(t)) r.Threads.push_back(summary(req.Archived, t));
  r.Next = p->NextCursor;
  co_return r;
}

// The answer to a lookup's "thread/list" with "includedThreadIds": the wanted
// thread alone (or nothing) from a Codex that honours the filter. Any other
// thread in it shows the filter was ignored.
namespace {
bool filterIgnored(const page& p, std::string_view id) {
  return std::any_of(p.Data.begin(), p.Data.end(), [&](const thread& t) { return t.ID != id; });
}
}  // namespace

// A Codex that honours "includedThreadIds" answers the one wanted thread (or
// none), and that answer is taken as it stands. One that ignores the
// parameter answers its newest thread instead; then the wanted one is
// searched page by page, narrowed to its directory when "thread/read" tells
// it, and accepted only as it appears in the list of this pass, so the
// archived flag is the list's and never a guess. Once a pass has shown the
// filter ignored (hint->asked), the next pass goes to that search at once.
awaitable<Result<Client::seen>> Client::lookupPass(ContextPtr ctx, std::string_view id,
                                                   bool archived, readHint* hint, thread* out) {
  if (!hint->asked) {
    auto v = co_await call(ctx, "thread/list", lookupParams(id, archived));
    if (!v && (v.error().Is(errNotAnswered()) || v.error().Is(errUnavailable())))
      co_return Fail(v.error());
    // A Codex that honours the filter refuses an id it cannot parse as a bad
    // request; "thread/read" below then tells, as for one that ignores it.
    if (v) {
      auto p = decodeResult<page>(*v);
      if (!p) co_return Fail(p.error());
      if (!filterIgnored(*p, id)) {
        if (p->Data.size() != 1) co_return seen::kAbsent;
        if (!visible(p->Data[0])) co_return seen::kHidden;
        *out = std::move(p->Data[0]);
        co_return seen::kFound;
      }
    }
    hint->asked = true;
    json::object rp;
    rp["threadId"] = id;
    auto rv = co_await call(ctx, "thread/read", std::move(rp));
    if (!rv) {
      // An unknown id is an error answer; only the end of the time limit or
      // of the bridge is worth reporting as such.
      if (rv.error().Is(errNotAnswered()) || rv.error().Is(errUnavailable()))
        co_return Fail(rv.error());
      co_return seen::kAbsent;
    }
    thread t;
    const json::object* o = rv->if_object();
    const json::value* tv = nullptr;
    if (o)
      for (const auto& kv : *o)
        if (lower(kv.key()) == "thread") tv = &kv.value();
    if (!tv || !decode(*tv, t) || t.ID != id) co_return seen::kAbsent;
    hint->t = std::move(t);
  }
  if (!hint->t) co_return seen::kAbsent;  // Codex does not know the id at all
  co_return co_await pageFor(ctx, id, archived, hint->t->Cwd, out);
}

awaitable<Result<Client::seen>> Client::pageFor(ContextPtr ctx, std::string_view id, bool archived,
                                                const std::string& cwd, thread* out) {
  constexpr size_t kSearchPageThreads = 100;
  std::string cursor;
  std::vector<std::string> seenCursors;
  for (;;) {
    json::object params = listParams(archived, kSearchPageThreads);
    if (!cwd.empty()) params["cwd"] = cwd;
    if (!cursor.empty()) params["cursor"] = cursor;
    auto v = co_await call(ctx, "thread/list", std::move(params));
    if (!v) co_return Fail(v.error());
    auto p = decodeResult<page>(*v);
    if (!p) co_return Fail(p.error());
    for (thread& t : p->Data) {
      if (t.ID != id) continue;
      if (!visible(t)) co_return seen::kHidden;
      *out = std::move(t);
      co_return seen::kFound;
    }
    // A cursor seen before would loop for the whole time limit.
    if (p->NextCursor.empty() ||
        std::find(seenCursors.begin(), seenCursors.end(), p->NextCursor) != seenCursors.end())
      co_return seen::kAbsent;
    cursor = p->NextCursor;
    seenCursors.push_back(cursor);
  }
}

awaitable<Result<Client::found>> Client::lookup(ContextPtr ctx, std::string_view id) {
  readHint hint;
  bool hidden = false;
  for (bool archived : {false, true}) {
    found f;
    auto s = co_await lookupPass(ctx, id, archived, &hint, &f.t);
    if (!s) co_return Fail(s.error());
    if (*s == seen::kFound) {
      f.archived = archived;
      co_return f;
    }
    hidden = hidden || *s == seen::kHidden;
  }
  // The list's directory filter matches where a conversation started, while
  // "thread/read" names where its latest turn ran: one resumed in another
  // directory is found only in the whole list. Searched last, as it reads
  // every page.
  if (hidden || !hint.t || hint.t->Cwd.empty()) co_return Fail(errThreadNotFound());
  for (bool archived : {false, true}) {
    found f;
    auto s = co_await pageFor(ctx, id, archived, "", &f.t);
    if (!s) co_return Fail(s.error());
    if (*s == seen::kFound) {
      f.archived = archived;
      co_return f;
    }
    if (*s == seen::kHidden) break;
  }
  co_return Fail(errThreadNotFound());
}

awaitable<void> Client::waitUntilListed(ContextPtr ctx, std::string_view id) {
  auto limited = Context::WithTimeout(ctx, ex_, options_.listWait);
  Clock::duration delay = options_.listFirstDelay;
  bool ignored = false;
  for (;;) {
    // A Codex that ignores the id filter answers its newest thread; once it
    // has shown that, only its first page is looked at, where a
    // conversation that just had a turn appears.
    json::object params = ignored ? listParams(false, kListPageThreads) : lookupParams(id, false);
    auto v = co_await call(limited, "thread/list", std::move(params));
    if (!v) co_return;
    auto p = decodeResult<page>(*v);
    if (!p) co_return;
    if (std::any_of(p->Data.begin(), p->Data.end(), [&](const thread& t) { return t.ID == id; }) &&
        (ignored || p->Data.size() == 1))
      co_return;
    if (!ignored && filterIgnored(*p, id)) {
      ignored = true;
      continue;
    }
    // Named before testing: g++ 12 miscompiles `if (!co_await ...)`.
    auto slept = co_await Sleep(limited, delay);
    if (!slept) co_return;
    delay = std::min(delay * 2, options_.listMaxDelay);
  }
}

// ---- Client: reading --------------------------------------------------

awaitable<Result<turn>> Client::latest(ContextPtr ctx, std::string_view id) {
  json::object params;
  params["threadId"] = id;
  params["limit"] = 1;
  params["sortDirection"] = "desc";
  params["itemsView"] = "notLoaded";
  auto v = co_await call(ctx, "thread/turns/list", std::move(params));
  if (!v) co_return Fail(v.error());
  auto p = decodeResult<turnsPage>(*v);
  if (!p) co_return Fail(p.error());
  if (p->Data.empty()) co_return turn{};
  co_return p->Data.front();
}

awaitable<rpc::Response> Client::read(ContextPtr ctx, const rpc::Request& req) {
  auto f = co_await lookup(ctx, req.Thread);
  if (!f) co_return rpc::ErrorResponse(f.error().Text());
  const thread& t = f->t;
  auto last = co_await latest(ctx, t.ID);
  if (!last) co_return rpc::ErrorResponse(last.error().Text());

  json::object params;
  params["threadId"] = t.ID;
  params["sortDirection"] = "desc";
  params["limit"] = kReadPageItems;
  if (!req.Cursor.empty()) params["cursor"] = req.Cursor;
  auto v = co_await call(ctx, "thread/items/list", std::move(params));
  if (!v) co_return rpc::ErrorResponse(v.error().Text());
  auto items = decodeResult<itemsPage>(*v);
  if (!items) co_return rpc::ErrorResponse(items.error().Text());

  rpc::Response r;
  r.Thread = summary(f->archived, t);
  r.Next = items->NextCursor;
  for (const itemEntry& e : items->Data)
    if (auto m = message(e.Item))
      r.Messages.push_back({e.TurnID + "/" + e.Item.ID, std::move(m->role), std::move(m->text)});
  std::reverse(r.Messages.begin(), r.Messages.end());

  const bool newest = req.Cursor.empty();
  if (newest && last->Status == "failed")
    r.Messages.push_back({last->ID + "/status", "error", "本次任务失败，请在电脑上查看详情"});
  if (newest && last->Status == "interrupted")
    r.Messages.push_back({last->ID + "/status", "error", "本次任务已停止"});
  if (last->Status == "inProgress") r.Thread->Running = true;

  // Everything of the run is taken in one step, after the calls.
  runs::view ru = runs_.look(t.ID);
  if (newest && !ru.chatTurn.empty() && ru.chatTurn == last->ID)
    r.Messages.push_back({ru.chatTurn + "/sandbox", "action",
                          "电脑上的 Codex 仅提供只读沙箱，这一轮可以聊天，不能改文件。"
                          "请在电脑端设置好沙箱后重启连接器。"});
  if (ru.running) r.Thread->Running = true;
  r.Turn = ru.turn;
  if (newest) mergeRecent(r.Messages, ru.recent);
  r.Approvals = std::move(ru.approvals);

  bool may = !r.Thread->Running && !f->archived && idleThread(t, *last) && settled(*last);
  if (may) {
    auto g = co_await conversationGrant(ctx, t.Cwd);
    may = g.granted;
  }
  r.CanSend = may;
  shortenLargeAnswer(r);
  co_return r;
}

}  // namespace pellio::codex
