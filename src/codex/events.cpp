// What Codex tells the bridge while a turn runs: notifications keep the
// conversation's run up to date; its own requests are answered at once,
// except the approvals that pass every check and wait for the phone.
#include <boost/json/serialize.hpp>

#include "codex/client.h"

namespace pellio::codex {

namespace {

// Stores the changes announced for an item, or forgets them when there are
// too many to show: a file approval for an item without stored changes is
// declined.
void storeChanges(run& r, const std::string& item, const std::vector<change>& changes,
                  size_t paramsBytes) {
  if (r.changes.size() >= runs::kMaxChangedItems || changes.size() > runs::kMaxChangesPerItem ||
      paramsBytes >= runs::kMaxChangeParamsBytes) {
    r.changes.erase(item);
    return;
  }
  r.changes[item] = changes;
}

bool isApprovalRequest(std::string_view method) {
  return method == "item/commandExecution/requestApproval" ||
         method == "item/fileChange/requestApproval";
}

}  // namespace

void runs::apply(std::string_view method, const event& e, size_t paramsBytes) {
  std::lock_guard lock(mu_);
  auto it = active_.find(e.ThreadID);
  // Events of a conversation that has no turn starting from here belong to
  // another client (or to a turn already given up on).
  if (it == active_.end() || !it->second->starting) return;
  run& r = *it->second;
  const bool ours = !e.TurnID.empty() && e.TurnID == r.turn;
  if (method == "turn/started") {
    if (r.turn.empty()) r.turn = e.Turn.ID;
  } else if (method == "turn/completed") {
    // Removing the run drops its pending approvals unanswered: Codex has
    // ended the turn they belonged to.
    if (e.Turn.ID == r.turn || r.turn.empty()) active_.erase(it);
  } else if (method == "thread/closed") {
    active_.erase(it);
  } else if (method == "item/started") {
    if (!ours) return;
    r.remember(false, e.Item);
    if (e.Item.Type == "fileChange") storeChanges(r, e.Item.ID, e.Item.Changes, paramsBytes);
  } else if (method == "item/fileChange/patchUpdated") {
    if (ours) storeChanges(r, e.ItemID, e.Changes, paramsBytes);
  } else if (method == "item/completed") {
    if (e.TurnID != r.turn) return;
    r.remember(true, e.Item);
    r.changes.erase(e.Item.ID);
  } else if (method == "serverRequest/resolved") {
    // Codex settled the request itself: the phone can no longer answer it.
    if (!e.RequestID) return;
    std::string key = json::serialize(*e.RequestID);
    std::erase_if(r.pending, [&](const auto& p) { return p.second.requestKey == key; });
  }
}

void Client::notify(std::string_view method, const std::optional<json::value>& params) {
  static constexpr std::string_view kHandled[] = {"turn/started",
                                                  "turn/completed",
                                                  "item/started",
                                                  "item/completed",
                                                  "item/fileChange/patchUpdated",
                                                  "serverRequest/resolved",
                                                  "thread/closed"};
  if (std::find(std::begin(kHandled), std::end(kHandled), method) == std::end(kHandled)) return;
  if (!params) return;
  event e;
  if (!decode(*params, e)) return;
  // The size of what Codex sent bounds what is kept of it.
  size_t bytes = method == "item/started" || method == "item/fileChange/patchUpdated"
                     ? json::serialize(*params).size()
                     : 0;
  runs_.apply(method, e, bytes);
}

awaitable<void> Client::request(json::value id, std::string method,
                                std::optional<json::value> params) {
  json::object reply;
  if (isApprovalRequest(method)) {
    event e;
    bool decoded = params && decode(*params, e);
    // Recorded: the phone answers it later, or Codex settles it itself.
    if (decoded && record(id, method, e)) co_return;
    // Whatever fails a check is declined at once and never reaches the
    // phone: Codex must not wait for an answer nobody will give.
    json::object result;
    result["decision"] = "decline";
    reply["result"] = std::move(result);
  } else {
    json::object err;
    err["code"] = -32601;
    err["message"] = "Unsupported request";
    reply["error"] = std::move(err);
  }
  reply["id"] = std::move(id);
  auto sent = co_await answer(std::move(reply), kReplyQueueTimeout);
  // Codex waits for every answer; one that cannot be sent would leave it
  // hanging while the bridge looked healthy. A child that takes no input
  // is given up on: the bridge ends and says so to every later request.
  if (!sent) caller_->abandon();
}

awaitable<Status> Client::answer(json::object message, Clock::duration limit) {
  // Bounded by the bridge's life, not by a phone request's: an answer owed
  // to Codex is sent even when the request that led to it has given up.
  auto limited = Context::WithTimeout(Context::Root(), ex_, limit);
  co_return co_await caller_->write(limited, std::move(message));
}

}  // namespace pellio::codex
