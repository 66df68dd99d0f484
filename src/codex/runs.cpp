// The runs of the conversations the phone drives, under the bridge's lock.
#include "codex/runs.h"

#include <algorithm>

namespace pellio::codex {

namespace {

bool sameChange(const change& a, const change& b) {
  return a.Path == b.Path && a.Diff == b.Diff && a.Kind.Type == b.Kind.Type &&
         a.Kind.MovePath == b.Kind.MovePath;
}

bool sameChanges(const std::vector<change>& a, const std::vector<change>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameChange);
}

}  // namespace

std::shared_ptr<run> runs::add(const std::string& thread) {
  std::lock_guard lock(mu_);
  // One turn at a time per conversation: a second request is refused before
  // it asks Codex anything.
  if (active_.count(thread)) return nullptr;
  auto r = std::make_shared<run>();
  active_[thread] = r;
  return r;
}

void runs::release(const std::string& thread, const std::shared_ptr<run>& r) {
  std::lock_guard lock(mu_);
  auto it = active_.find(thread);
  // A committed run lives until Codex reports its turn or thread ended.
  if (it != active_.end() && it->second == r && !r->committed) active_.erase(it);
}

bool runs::prepare(const std::string& thread, const std::shared_ptr<run>& r, const turnSetup& s) {
  std::lock_guard lock(mu_);
  auto it = active_.find(thread);
  if (it == active_.end() || it->second != r) return false;
  r->grant = s.grant;
  r->cwd = s.grant.path;
  r->local = s.local;
  r->desktop = s.desktop;
  r->chatOnly = s.chatOnly;
  r->starting = true;
  return true;
}

runs::commitResult runs::commit(const std::string& thread, const std::shared_ptr<run>& r,
                                const turn& started, std::string_view previous, bool chatNote) {
  std::lock_guard lock(mu_);
  // An id Codex already used, or one that contradicts the turn it announced,
  // is not this request's turn: committing it would let the phone stop or
  // approve someone else's work.
  if (started.ID.empty() || started.ID == previous || (!r->turn.empty() && r->turn != started.ID))
    return commitResult::kRefused;
  if (chatNote) {
    chatTurns_[thread] = started.ID;
  } else {
    chatTurns_.erase(thread);
  }
  auto it = active_.find(thread);
  if (it == active_.end() || it->second != r || started.Status != "inProgress")
    return commitResult::kNotRunning;
  r->turn = started.ID;
  r->committed = true;
  return commitResult::kCommitted;
}

std::shared_ptr<run> runs::beginStop(const std::string& thread, std::string_view turn) {
  std::lock_guard lock(mu_);
  auto it = active_.find(thread);
  if (it == active_.end()) return nullptr;
  const auto& r = it->second;
  if (!r->committed || r->turn != turn || r->stopping) return nullptr;
  r->stopping = true;
  return r;
}

void runs::stopFailed(const std::shared_ptr<run>& r) {
  std::lock_guard lock(mu_);
  r->stopping = false;
}

std::optional<runs::recordBasis> runs::recordable(const event& e) {
  std::lock_guard lock(mu_);
  auto it = active_.find(e.ThreadID);
  if (it == active_.end()) return std::nullopt;
  const auto& r = it->second;
  // A read-only conversation has nothing to approve: whatever asks to leave
  // its sandbox there is declined.
  if (!r->starting || r->stopping || r->chatOnly) return std::nullopt;
  if (e.ItemID.empty() || e.TurnID.empty() || e.TurnID != r->turn) return std::nullopt;
  if (r->pending.size() >= kMaxPending) return std::nullopt;
  recordBasis b{r, r->grant, r->cwd, r->local, r->desktop, {}};
  auto c = r->changes.find(e.ItemID);
  if (c != r->changes.end()) b.changes = c->second;
  return b;
}

bool runs::store(const std::string& thread, const std::shared_ptr<run>& r, const std::string& id,
                 approval a) {
  std::lock_guard lock(mu_);
  auto it = active_.find(thread);
  // The checks ran without the lock: the turn may have ended or be stopping
  // by now, and its approvals must not outlive it.
  if (it == active_.end() || it->second != r || r->turn != a.turn || r->stopping) return false;
  if (r->pending.size() >= kMaxPending) return false;
  r->pending[id] = std::move(a);
  return true;
}

runs::decision runs::take(const std::string& thread, std::string_view turn, const std::string& id,
                          bool late) {
  std::lock_guard lock(mu_);
  decision d;
  auto it = active_.find(thread);
  if (it == active_.end()) return d;
  const auto& r = it->second;
  if (!r->committed || r->stopping || (!turn.empty() && turn != r->turn)) return d;
  auto p = r->pending.find(id);
  if (p == r->pending.end() || p->second.turn != r->turn) {
    d.result = decision::outcome::kStale;
    return d;
  }
  if (late) {
    d.result = decision::outcome::kLate;
    return d;
  }
  d.unchanged = true;
  if (p->second.record.Kind == "file") {
    auto c = r->changes.find(p->second.item);
    const std::vector<change> none;
    d.unchanged = sameChanges(c == r->changes.end() ? none : c->second, p->second.changes);
  }
  d.a = std::move(p->second);
  d.grant = r->grant;
  r->pending.erase(p);
  d.result = decision::outcome::kTaken;
  return d;
}

void runs::restore(const std::string& thread, const std::string& id, approval a) {
  std::lock_guard lock(mu_);
  auto it = active_.find(thread);
  if (it == active_.end()) return;
  const auto& r = it->second;
  if (r->turn != a.turn || r->stopping) return;
  r->pending.emplace(id, std::move(a));
}

runs::view runs::look(const std::string& thread) const {
  std::lock_guard lock(mu_);
  view v;
  auto chat = chatTurns_.find(thread);
  if (chat != chatTurns_.end()) v.chatTurn = chat->second;
  auto it = active_.find(thread);
  if (it == active_.end()) return v;
  const run& r = *it->second;
  v.running = true;
  if (!r.committed) return v;
  v.turn = r.turn;
  v.recent = r.recent;
  for (const auto& [id, a] : r.pending)
    if (a.turn == r.turn) v.approvals.push_back(a.record);
  std::sort(v.approvals.begin(), v.approvals.end(),
            [](const rpc::Approval& x, const rpc::Approval& y) { return x.ID < y.ID; });
  return v;
}

bool runs::running(const std::string& thread) const {
  std::lock_guard lock(mu_);
  return active_.count(thread) > 0;
}

}  // namespace pellio::codex
