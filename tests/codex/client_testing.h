// The bridge's internals, reached by name from its own tests. The connector
// never includes this file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codex/client.h"

namespace pellio::codex {

// Stateless forwarders to Client's own members: a test passes its client in and gets that client's
// live state or the awaitable of the real method. The alias and the functions add no logic, so
// what a test sees here is what the client itself does.
struct clientTesting {
  using found = Client::found;

  static const pseudoDirs& dirs(Client& c) { return c.dirs(); }
  // Dereferences caller_, so the client must hold a caller. The reference is good only while the
  // client keeps it.
  static Caller& caller(Client& c) { return *c.caller_; }
  // Hands out the client's own table by reference: a run added or an event applied here is seen by
  // that client's next read.
  static runs& runsOf(Client& c) { return c.runs_; }

  // Grants.
  static awaitable<grant> conversationGrant(Client& c, ContextPtr ctx, std::string_view cwd) {
    return c.conversationGrant(std::move(ctx), cwd);
  }
  static awaitable<bool> authorized(Client& c, ContextPtr ctx, std::string_view path,
                                    std::optional<platform::FileId> info) {
    return c.authorized(std::move(ctx), path, info);
  }
  static grant directGrant(Client& c, bool create) { return c.directGrant(create); }
  static grant desktopGrant(Client& c, bool create) { return c.desktopGrant(create); }
  static awaitable<Result<std::vector<rpc::Project>>> projectChoices(Client& c, ContextPtr ctx) {
    return c.projectChoices(std::move(ctx));
  }

  // Listing and reading.
  static awaitable<Result<found>> lookup(Client& c, ContextPtr ctx, std::string_view id) {
    // The awaitable starts only when awaited, so the text behind `id` must live until it finishes.
    return c.lookup(std::move(ctx), id);
  }
  static awaitable<void> waitUntilListed(Client& c, ContextPtr ctx, std::string_view id) {
    return c.waitUntilListed(std::move(ctx), id);
  }
  static awaitable<Result<turn>> latest(Client& c, ContextPtr ctx, std::string_view id) {
    return c.latest(std::move(ctx), id);
  }

  // Turns.
  static std::string resumeProblem(Client& c, std::string_view id, std::string_view cwd,
                                   const resumed& r) {
    return c.resumeProblem(id, cwd, r);
  }

  // What the channel's reader hands over (params may be absent).
  static void notify(Client& c, std::string_view method, const std::optional<json::value>& params) {
    c.notify(method, params);
  }
  // Takes its arguments by value and moves them on, so a caller need not keep them alive.
  static awaitable<void> request(Client& c, json::value id, std::string method,
                                 std::optional<json::value> params) {
    return c.request(std::move(id), std::move(method), std::move(params));
  }
};

}  // namespace pellio::codex
