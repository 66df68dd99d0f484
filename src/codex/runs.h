// The conversations the phone is driving: one `run` per conversation whose
// turn is being started or is running, with the approvals that wait for the
// phone, and the turns that Codex ran with a read-only sandbox.
//
// `runs` owns the bridge's one lock and everything it guards. Nothing of it
// is handed out: each operation below takes the lock, does one step of a
// turn's life and returns copies. The lock is never held while the
// app-server is asked anything or a line is queued, so every decision that
// depends on a run is taken again here after such a wait.
//
// Thread safety: every member of `runs` may be called from any thread; the
// notification handler (the channel's reader) and the phone's request tasks
// use it at once.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/appserver.h"
#include "codex/trust.h"
#include "rpc/records.h"

namespace pellio::codex {

// An approval Codex asked for and the phone has not answered yet.
struct approval {
  rpc::Approval record;        // what the phone sees
  json::value requestID;       // the app-server request's id, for the answer
  std::string requestKey;      // its JSON text, to match "serverRequest/resolved"
  std::string turn;            // the request's turn
  std::string item;            // the request's item
  std::string cwd;             // a command's directory in local form, or empty
  std::vector<change> changes;  // the item's changes as shown to the user
};

// One conversation with a turn being started or running.
struct run {
  static constexpr size_t kMaxRecent = 6;
  static constexpr size_t kMaxRecentTextBytes = 2048;

  project grant;     // the granted directory of this turn
  std::string cwd;   // the same directory's path; root of approval checks
  std::string turn;  // the turn id, once known
  bool starting = false;   // "turn/start" is being sent: events apply
  bool committed = false;  // Codex accepted the turn
  bool stopping = false;   // "turn/interrupt" sent and not failed
  bool chatOnly = false;   // read-only sandbox outside the desktop
  bool local = false;      // runs only in the local environment, in cwd
  bool desktop = false;    // the desktop pseudo-project
  std::map<std::string, approval> pending;             // by approval id
  std::map<std::string, std::vector<change>> changes;  // by item id
  std::vector<rpc::Message> recent;                    // oldest first

  // Keeps `it` among the recent action (and, with includeProgress, progress)
  // messages so "read" can show a running command before Codex lists it.
  // REQUIRES: the lock of the `runs` that holds this run.
  void remember(bool includeProgress, const item& it);
};

// The settings a turn runs with, fixed just before "turn/start" is sent.
struct turnSetup {
  project grant;
  bool local = false;
  bool desktop = false;
  bool chatOnly = false;
};

class runs {
 public:
  static constexpr size_t kMaxPending = 8;
  static constexpr size_t kMaxChangedItems = 8;
  static constexpr size_t kMaxChangesPerItem = 64;
  // A notification this long or longer stores no changes.
  static constexpr size_t kMaxChangeParamsBytes = 12288;

  runs() = default;
  runs(const runs&) = delete;
  runs& operator=(const runs&) = delete;

  // ---- The life of a turn ----------------------------------------------

  // A new run for `thread`, or null when the thread already has one.
  std::shared_ptr<run> add(const std::string& thread);
  // Removes `r` unless it was committed or is no longer the thread's run.
  void release(const std::string& thread, const std::shared_ptr<run>& r);
  // Fixes the turn's settings and lets events apply. False when `r` is no
  // longer the thread's run.
  bool prepare(const std::string& thread, const std::shared_ptr<run>& r, const turnSetup& s);

  enum class commitResult {
    kRefused,     // no id, the previous turn's id, or another turn than Codex announced
    kCommitted,   // the run now belongs to `turn`
    kNotRunning,  // gone meanwhile, or Codex did not report the turn running
  };
  // After "turn/start" answered `turn` with `status`. Also notes or clears
  // the read-only note of the thread (`chatNote`).
  commitResult commit(const std::string& thread, const std::shared_ptr<run>& r,
                      const turn& started, std::string_view previous, bool chatNote);

  // Marks the committed, running `turn` of `thread` as stopping; null when
  // it is not the running turn or is already stopping.
  std::shared_ptr<run> beginStop(const std::string& thread, std::string_view turn);
  // The interrupt failed: the phone may try again.
  void stopFailed(const std::shared_ptr<run>& r);

  // ---- Events ----------------------------------------------------------

  // Applies one notification (`paramsBytes`: the length of its params).
  void apply(std::string_view method, const event& e, size_t paramsBytes);

  // What an approval request is checked against, taken in one step.
  struct recordBasis {
    std::shared_ptr<run> r;
    project grant;
    std::string cwd;
    bool local = false;
    bool desktop = false;
    std::vector<change> changes;  // stored for the request's item
  };
  // Nothing when no starting run of the thread may take the request.
  std::optional<recordBasis> recordable(const event& e);
  // Stores `a` under `id` when `r` is still the thread's run, still on
  // `a.turn` and not stopping.
  bool store(const std::string& thread, const std::shared_ptr<run>& r, const std::string& id,
             approval a);

  // ---- Decisions -------------------------------------------------------

  struct decision {
    enum class outcome { kTaken, kNoRun, kStale, kLate } result = outcome::kNoRun;
    approval a;
    project grant;
    bool unchanged = false;  // the item's changes are still those shown
  };
  // Takes approval `id` of the running turn out of `pending` (so it is
  // answered at most once). `late`: the phone's time limit has passed; the
  // approval then stays.
  decision take(const std::string& thread, std::string_view turn, const std::string& id,
                bool late);
  // Puts back an approval whose answer could not be queued, while its turn
  // still runs.
  void restore(const std::string& thread, const std::string& id, approval a);

  // ---- Reading ---------------------------------------------------------

  struct view {
    bool running = false;
    std::string turn;                     // set only for a committed run
    std::vector<rpc::Message> recent;     // idem
    std::vector<rpc::Approval> approvals;  // idem, sorted by id
    std::string chatTurn;                 // the read-only turn, if any
  };
  view look(const std::string& thread) const;
  bool running(const std::string& thread) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<run>> active_;  // guarded by mu_
  std::map<std::string, std::string> chatTurns_;        // guarded by mu_
};

}  // namespace pellio::codex
