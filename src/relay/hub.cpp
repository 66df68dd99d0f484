#include "relay/hub.h"

#include "base/text.h"
#include "crypto/crypto.h"

namespace pellio::relay {
namespace {

// The device is not the calling phone's (or not this hub's).
const Error& errNotOwn() {
  static const Error e = Error::New("not this phone's device");
  return e;
}

}  // namespace

const Error& errTicketsFull() {
  static const Error e = Error::New(std::string(link::kRefusedTicketsFull));
  return e;
}

const Error& errAddressTickets() {
  static const Error e = Error::New(std::string(link::kRefusedAddressTickets));
  return e;
}

const Error& errRegistryFull() {
  static const Error e = Error::New(std::string(link::kRefusedRegistryFull));
  return e;
}

const Error& errSocketsFull() {
  static const Error e = Error::New("computer sockets full");
  return e;
}

const Error& errAddressSockets() {
  static const Error e = Error::New("too many silent sockets from one address");
  return e;
}

std::optional<phoneId> identify(std::string_view authorization) {
  static constexpr std::string_view kBearer = "Bearer ";
  // Exactly "Bearer " (capital B, one space): anything looser would let two
  // spellings of one token through different code paths.
  if (!authorization.starts_with(kBearer)) return std::nullopt;
  std::string_view token = authorization.substr(kBearer.size());
  if (!token.starts_with(kTokenPrefix)) return std::nullopt;
  if (!link::IsHex64(token.substr(kTokenPrefix.size()))) return std::nullopt;
  std::string digest = crypto::Sha256(token);
  uint64_t first = 0;
  for (int i = 0; i < 8; ++i) first = (first << 8) | static_cast<unsigned char>(digest[i]);
  phoneId who;
  who.owner = static_cast<int64_t>(first >> 12) + 1;
  who.phone = Hex(digest);
  return who;
}

Result<std::shared_ptr<Hub>> Hub::New(const std::string& store, hubTiming timing) {
  auto reg = loadRegistry(store);
  if (!reg) return Fail(reg.error());
  return std::make_shared<Hub>(privateTag{}, std::move(*reg), std::move(timing));
}

Hub::Hub(privateTag, registry reg, hubTiming timing)
    : timing_(std::move(timing)), registry_(std::move(reg)) {
  for (const auto& [id, d] : registry_.devices) byOwner_.emplace(d.Owner, id);
}

std::vector<const device*> Hub::ownerDevices(int64_t owner) const {
  std::vector<const device*> out;
  for (auto it = byOwner_.lower_bound({owner, std::string()});
       it != byOwner_.end() && it->first == owner; ++it) {
    if (auto d = registry_.devices.find(it->second); d != registry_.devices.end())
      out.push_back(&d->second);
  }
  return out;
}

Clock::time_point Hub::now() const { return timing_.now ? timing_.now() : Clock::now(); }

Result<std::unique_ptr<admission>> Hub::admit(std::string from) {
  size_t n = sockets_.load();
  do {
    if (n >= timing_.maxSockets) return Fail(errSocketsFull());
  } while (!sockets_.compare_exchange_weak(n, n + 1));
  {
    std::lock_guard lock(silentMu_);
    // Sockets that say nothing cost a slot each for the first-frame time:
    // one address gets a small share of them, not the whole hub.
    size_t& quiet = silent_[from];
    if (quiet >= timing_.maxSilentPerAddress) {
      if (quiet == 0) silent_.erase(from);
      sockets_.fetch_sub(1);
      return Fail(errAddressSockets());
    }
    ++quiet;
  }
  return std::unique_ptr<admission>(new admission(this, std::move(from)));
}

void admission::heard() {
  if (std::exchange(heard_, true)) return;
  std::lock_guard lock(hub_->silentMu_);
  auto it = hub_->silent_.find(from_);
  if (it != hub_->silent_.end() && --it->second == 0) hub_->silent_.erase(it);
}

admission::~admission() {
  heard();
  hub_->sockets_.fetch_sub(1);
}

bool Hub::registered(const std::string& id) {
  std::shared_lock lock(mu_);
  return registry_.devices.contains(id);
}

std::optional<asio::any_io_executor> Hub::homeOf(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = online_.find(id);
  if (it == online_.end()) return std::nullopt;
  return it->second->ws->executor();
}

bool Hub::canBind(int64_t owner, std::string_view phone) const {
  size_t count = 0;
  for (const device* d : ownerDevices(owner)) {
    // With a local ID the phone can see and forget this computer only:
    // records left by this connector's earlier pairings must not use up a
    // limit the phone could never free again.
    if (!localID_.empty() && d->ID != localID_) continue;
    if (d->belongsTo(owner, phone)) ++count;
  }
  return count < kMaxDevicesPerPhone;
}

const device* Hub::ownDevice(const phoneId& who, const std::string& id) const {
  // In LAN direct mode the hub answers for its own computer only.
  if (!localID_.empty() && id != localID_) return nullptr;
  auto it = registry_.devices.find(id);
  if (it == registry_.devices.end() || !it->second.belongsTo(who.owner, who.phone)) {
    return nullptr;
  }
  return &it->second;
}

// ---------------------------------------------------------------------------
// Pairing.

Result<std::pair<std::string, std::shared_ptr<Hub::ticket>>> Hub::reserve(const link::Frame& f,
                                                                          const std::string& from) {
  static const Error refused = Error::New("pairing refused");
  if (!localID_.empty() && f.ID != localID_) return Fail(refused);
  if (!link::ValidDeviceName(f.Name) || !validOS(f.OS) || !link::IsHex64(f.Secret))
    return Fail(refused);
  // The key must be a real curve point, or the phone would derive garbage.
  if (!link::Public(f.Public)) return Fail(refused);

  std::lock_guard lock(mu_);
  // A registered device must be forgotten by its phone before it pairs again;
  // otherwise anyone knowing its ID could take it over.
  if (registry_.devices.contains(f.ID)) return Fail(refused);
  if (registry_.devices.size() >= timing_.maxDevices) return Fail(errRegistryFull());
  if (pending_.size() >= kMaxPendingTickets) return Fail(errTicketsFull());
  size_t fromHere = 0;
  for (const auto& [code, t] : pending_) {
    if (t->dev.ID == f.ID) return Fail(refused);
    if (t->from == from) ++fromHere;
  }
  // Each address gets a share of the tickets: one client holding all of
  // them would close pairing for every other computer.
  if (fromHere >= timing_.maxTicketsPerAddress) return Fail(errAddressTickets());
  auto t = std::make_shared<ticket>();
  t->from = from;
  t->dev.ID = f.ID;
  t->dev.Name = f.Name;
  t->dev.OS = f.OS;
  t->dev.Hash = tokenHash(f.Secret);
  t->key = f.Public;
  t->until = now() + timing_.ticketLife;
  t->claim = std::make_shared<Queue<ticket::event>>(2);
  std::string code;
  do {
    code = link::NewCode();
  } while (pending_.contains(code));
  pending_[code] = t;
  return std::make_pair(code, t);
}

void Hub::dropTicket(const std::string& code) {
  std::lock_guard lock(mu_);
  pending_.erase(code);
}

reply Hub::claim(const phoneId& who, const link::Frame& f) {
  if (!link::IsCode12(f.Code) || !link::Public(f.Public)) return {400, {}};

  std::lock_guard lock(mu_);
  // Per-phone rate limit: a guessed code space of 10^12 stays out of reach.
  auto t = now();
  auto it = attempts_.find(who.phone);
  limiter lim = it != attempts_.end() ? it->second : limiter{};
  if (t - lim.start > timing_.claimWindow) {
    if (attempts_.size() > kPhonesSweepAbove) {
      std::erase_if(attempts_,
                    [&](const auto& e) { return t - e.second.start > timing_.claimWindow; });
    }
    lim = limiter{t, 0};
  }
  // Tracking is bounded: a flood of new tokens cannot grow memory forever.
  if (!attempts_.contains(who.phone) && attempts_.size() >= kMaxTrackedPhones) return {429, {}};
  if (lim.count >= kClaimsPerPhoneWindow) return {429, {}};
  ++lim.count;
  attempts_[who.phone] = lim;

  auto p = pending_.find(f.Code);
  // A claimed ticket is never claimed again: the first phone keeps it.
  if (p == pending_.end() || t >= p->second->until || p->second->dev.Owner != 0) {
    return {404, {}};
  }
  auto& tk = *p->second;
  if (!canBind(who.owner, who.phone)) return {409, {}};
  tk.dev.Owner = who.owner;
  tk.dev.Phone = who.phone;
  link::Frame toComputer;
  toComputer.Type = std::string(link::kTypeClaim);
  toComputer.Public = f.Public;
  toComputer.Owner = who.owner;
  tk.claim->TrySend({true, false, std::move(toComputer)});

  reply r{200, {}};
  r.frame.Type = std::string(link::kTypeClaim);
  r.frame.ID = tk.dev.ID;
  r.frame.Public = tk.key;
  r.frame.Owner = who.owner;
  return r;
}

awaitable<bool> Hub::handshake(ContextPtr ctx, std::shared_ptr<computer> c, const link::Frame& pair,
                               const std::string& from) {
  auto reserved = reserve(pair, from);
  if (!reserved) {
    // A computer turned away for the hub's own reasons is told so, or its
    // user would take the closed socket for an expired code.
    const Error& e = reserved.error();
    if (e.Is(errTicketsFull()) || e.Is(errAddressTickets()) || e.Is(errRegistryFull())) {
      std::string reason = e.Text();
      co_await c->ws->refuse(std::move(reason));
    }
    co_return false;
  }
  std::string code = reserved->first;
  std::shared_ptr<ticket> t = reserved->second;
  struct dropOnExit {
    Hub* hub;
    std::string code;
    ~dropOnExit() { hub->dropTicket(code); }
  } drop{this, code};

  link::Frame announce;
  announce.Type = std::string(link::kTypeCode);
  announce.Code = code;
  auto sent = co_await c->ws->write(announce, timing_.write);
  if (!sent) co_return false;

  // The one frame the computer may send during pairing arrives on the same
  // queue as the phone's claim, so a single wait sees whichever comes first.
  auto events = t->claim;
  auto ws = c->ws;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [ws, events]() -> awaitable<void> {
        // Ends with the socket at the latest, which closes when connect ends.
        auto f = co_await ws->read();
        ticket::event e;
        if (f) {
          e.frame = std::move(*f);
        } else {
          e.closed = true;
        }
        events->TrySend(std::move(e));
      },
      asio::detached);

  auto remaining = t->until - now();
  auto first = co_await events->Receive(ctx, remaining);
  // Anything but the phone's claim, in particular a frame from the computer
  // before it, ends the pairing.
  if (!first || !first->fromPhone) co_return false;
  int64_t owner = first->frame.Owner;
  auto relayed = co_await c->ws->write(first->frame, timing_.write);
  if (!relayed) co_return false;

  auto confirm = co_await events->Receive(ctx, timing_.confirmWait);
  if (!confirm || confirm->fromPhone || confirm->closed) co_return false;
  // The confirmation must name the claim's owner: the computer agreed to
  // this phone, not to whoever else might have raced for the code.
  if (confirm->frame.Type != link::kTypeConfirm || confirm->frame.Owner != owner) co_return false;

  device d = t->dev;
  d.ID = c->id;
  co_return bindDevice(d);
}

bool Hub::bindDevice(const device& d) {
  std::lock_guard saving(saveMu_);
  std::string bytes;
  {
    // Shared: the registry only changes under saveMu_, which is ours, and
    // every call goes on reading it while the file is written.
    std::shared_lock lock(mu_);
    // The phone may have reached its limit, or the ID been taken, meanwhile.
    if (!canBind(d.Owner, d.Phone) || registry_.devices.contains(d.ID)) return false;
    if (registry_.devices.size() >= timing_.maxDevices) return false;
    auto next = registry_.devices;
    next.emplace(d.ID, d);
    bytes = encodeRegistry(next);
  }
  // The file first, then memory: a device is never served before it is on
  // disk, and a failed save leaves nothing to undo.
  if (!writeRegistry(registry_.path, bytes)) return false;
  std::lock_guard lock(mu_);
  registry_.devices.emplace(d.ID, d);
  byOwner_.emplace(d.Owner, d.ID);
  return true;
}

Status Hub::revokeDevice(const phoneId& who, const std::string& id,
                         std::shared_ptr<computer>& gone) {
  std::lock_guard saving(saveMu_);
  std::string bytes;
  {
    std::shared_lock lock(mu_);
    if (ownDevice(who, id) == nullptr) return Fail(errNotOwn());
    auto next = registry_.devices;
    next.erase(id);
    bytes = encodeRegistry(next);
  }
  if (auto st = writeRegistry(registry_.path, bytes); !st) return st;  // the device is kept
  std::lock_guard lock(mu_);
  byOwner_.erase({registry_.devices.at(id).Owner, id});
  registry_.devices.erase(id);
  if (auto it = online_.find(id); it != online_.end()) {
    gone = std::move(it->second);
    online_.erase(it);
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Computer sockets.

awaitable<void> Hub::connect(ContextPtr ctx, std::shared_ptr<computerSocket> ws, admission& place) {
  auto first = co_await ws->read(timing_.firstFrame);
  place.heard();
  if (!first) co_return;
  if (!localID_.empty() && first->ID != localID_) co_return;
  if (!link::IsHexId32(first->ID) || !link::IsHexId32(first->Session)) co_return;

  auto c = std::make_shared<computer>();
  c->ws = ws;
  c->id = first->ID;
  c->session = first->Session;
  c->done = Context::Root();
  // A computer that stops answering pings must not keep its slot and calls;
  // the pings end with the socket, which closes when this handler ends.
  ws->keepAlive(timing_.pingEvery, timing_.pingWait);

  struct endOnExit {
    Hub* hub;
    std::shared_ptr<computer> c;
    ~endOnExit() {
      {
        std::lock_guard lock(hub->mu_);
        auto it = hub->online_.find(c->id);
        if (it != hub->online_.end() && it->second == c) hub->online_.erase(it);
      }
      c->done->Cancel();  // wakes every call still waiting on this socket
    }
  } end{this, c};

  if (first->Type == link::kTypePair) {
    auto paired = co_await handshake(ctx, c, *first, place.from());
    if (!paired) co_return;
  } else if (first->Type != link::kTypeHello) {
    co_return;
  }

  int64_t owner = 0;
  std::shared_ptr<computer> replaced;
  {
    std::unique_lock lock(mu_);
    auto it = registry_.devices.find(c->id);
    // The secret is the computer's only proof of identity.
    if (it == registry_.devices.end() || !it->second.matches(first->Secret)) {
      lock.unlock();
      link::Frame revoked;
      revoked.Type = std::string(link::kTypeRevoked);
      co_await ws->write(revoked, timing_.write);
      co_return;
    }
    owner = it->second.Owner;
    auto& slot = online_[c->id];
    replaced = std::exchange(slot, c);
  }
  // Only one socket per computer: the newer one wins and the older one's
  // calls end with 409.
  if (replaced) replaced->ws->close();
  co_await serveReady(c, owner);
}

awaitable<void> Hub::serveReady(std::shared_ptr<computer> c, int64_t owner) {
  c->ws->setReadLimit(kReadyFrameMaxBytes);
  link::Frame ready;
  ready.Type = std::string(link::kTypeReady);
  ready.Owner = owner;
  auto readySent = co_await c->ws->write(ready, timing_.write);
  if (!readySent) co_return;
  for (;;) {
    auto f = co_await c->ws->read();
    if (!f) co_return;
    // A computer speaks only in responses for its own device and session.
    if (f->Type != link::kTypeResponse || f->ID != c->id || f->Session != c->session ||
        !link::IsHexId32(f->RID)) {
      co_return;
    }
    deliver(c, std::move(*f));
  }
}

void Hub::deliver(const std::shared_ptr<computer>& c, link::Frame&& f) {
  link::Frame out;
  out.Type = std::string(link::kTypeResponse);
  out.ID = c->id;
  out.Session = c->session;
  out.RID = f.RID;
  out.At = f.At;
  out.Box = std::move(f.Box);  // up to 3 MiB: moved, not copied
  {
    std::shared_lock lock(mu_);
    auto it = online_.find(c->id);
    // A replaced socket's late answer must not be taken for the current one's
    // (the call checks again once it has the answer).
    if (it == online_.end() || it->second != c) return;
  }
  std::shared_ptr<Queue<link::Frame>> q;
  {
    std::lock_guard lock(c->mu);
    auto w = c->waiting.find(f.RID);
    if (w == c->waiting.end()) return;  // nobody waits: dropped silently
    q = w->second;
  }
  q->TrySend(std::move(out));  // never blocks; a second answer is dropped
}

// ---------------------------------------------------------------------------
// Phone operations.

std::vector<summary> Hub::list(const phoneId& who) {
  std::vector<summary> out;
  std::shared_lock lock(mu_);
  for (const device* dp : ownerDevices(who.owner)) {
    const device& d = *dp;
    if (!localID_.empty() && d.ID != localID_) continue;
    if (!d.belongsTo(who.owner, who.phone)) continue;
    summary s{d.ID, d.OS, d.Name, false, {}};
    if (auto it = online_.find(d.ID); it != online_.end()) {
      s.Online = true;
      s.Session = it->second->session;
    }
    out.push_back(std::move(s));
  }
  return out;
}

awaitable<int> Hub::forget(ContextPtr ctx, phoneId who, std::string id) {
  (void)ctx;
  std::shared_ptr<computer> gone;
  auto revoked = revokeDevice(who, id, gone);
  if (!revoked) co_return revoked.error().Is(errNotOwn()) ? 404 : 503;
  if (gone) {
    link::Frame revoked;
    revoked.Type = std::string(link::kTypeRevoked);
    co_await gone->ws->write(revoked, timing_.write);
    gone->ws->close();
  }
  co_return 200;
}

awaitable<reply> Hub::call(ContextPtr ctx, phoneId who, link::Frame f) {
  if (f.Type != link::kTypeRequest || !link::IsHexId32(f.ID) || !link::IsHexId32(f.Session) ||
      !link::IsHexId32(f.RID) || f.Box.size() < kMinBoxBytes || f.Box.size() > kMaxBoxBytes) {
    co_return reply{400, {}};
  }
  link::Frame request;
  request.Type = std::string(link::kTypeRequest);
  request.ID = f.ID;
  request.Session = f.Session;
  request.RID = f.RID;
  request.At = f.At;
  request.Box = std::move(f.Box);
  std::string message = link::EncodeFrameMessage(request);
  // The box now lives in `message` alone, for as long as the call waits.
  request.Box = std::string();
  // A request larger than the computer reads (its box written with
  // characters the encoding escapes) would end the computer's connection,
  // and every other call waiting on it.
  if (message.size() > link::kMaxMessageBytes) co_return reply{400, {}};

  std::shared_ptr<computer> c;
  auto q = std::make_shared<Queue<link::Frame>>(1);
  {
    std::shared_lock lock(mu_);
    if (ownDevice(who, f.ID) == nullptr) co_return reply{404, {}};
    auto it = online_.find(f.ID);
    // Only the current session is routed: a box sealed for an old connection
    // is never delivered to a new one.
    if (it == online_.end() || it->second->session != f.Session) co_return reply{409, {}};
    c = it->second;
  }
  {
    // The socket may end or be replaced from here on; its `done` and the
    // check after the answer turn that into 409.
    std::lock_guard lock(c->mu);
    if (c->waiting.size() >= kMaxCallsPerSocket || c->waiting.contains(f.RID)) {
      co_return reply{429, {}};
    }
    c->waiting[f.RID] = q;
  }
  struct unregisterOnExit {
    std::shared_ptr<computer> c;
    std::string rid;
    ~unregisterOnExit() {
      std::lock_guard lock(c->mu);
      c->waiting.erase(rid);
    }
  } unregister{c, f.RID};

  // A send that fails or runs out of time closes the socket, which ends its
  // handler and with it `done`: the wait below then answers 409.
  // The message is wanted for as long as this call waits for its answer,
  // which `q` lives for.
  c->ws->send(std::move(message), timing_.write, q);

  // The wait ends with the response, the socket's end, the phone's end or
  // the time limit; the socket's end is told apart by `done`.
  auto wait = Context::WithCancel(ctx);
  auto sub = c->done->OnDone([wait] { wait->Cancel(); });
  auto r = co_await q->Receive(wait, timing_.callWait);
  if (r) {
    std::shared_lock lock(mu_);
    auto it = online_.find(c->id);
    if (it == online_.end() || it->second != c) co_return reply{409, {}};
    co_return reply{200, std::move(*r)};
  }
  if (!r.error().Is(TimedOut()) && c->done->Done()) co_return reply{409, {}};
  co_return reply{504, {}};
}

}  // namespace pellio::relay
