// pellio-phone: a phone stand-in for development and tests. It speaks to a
// hub exactly as the phone app does: claims pairing codes, shows the check
// code, keeps its keys in a private file, makes sealed calls to a paired
// computer, and lists or forgets computers. Not shipped to users.
#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "pellio-phone/hub_client.h"
#include "pellio-phone/keyfile.h"
#include "pellio-phone/phone.h"
#include "pellio-phone/upload.h"
#include "platform/lock.h"

namespace pellio::phone {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// How long a claim waits for the computer to confirm: the hub waits 120 s
// for it after the claim, and the last look comes a little later.
constexpr auto kConfirmWait = std::chrono::seconds(130);
constexpr auto kConfirmPoll = std::chrono::milliseconds(500);

constexpr std::string_view kUsage = R"(Usage: pellio-phone [options] COMMAND [arguments]

A phone stand-in for development and tests.

Options (before the command):
  -keys FILE        the phone's private key file (required; created on the first claim)
  -hub ORIGIN       the hub, e.g. http://127.0.0.1:18860 (stored in the key file)
  -origin ORIGIN    the Origin header to send, when the hub's site differs from -hub
  -ca FILE          extra trusted certificates (PEM) for an https:// hub
  -computer ID      which paired computer to talk to (default: the last one paired)
  -timeout SECONDS  limit for one call to the hub (default 60)
  -attach FILE      upload FILE first and name it as the request's attachment
                    (for a message: "create" or "send")

Commands:
  claim CODE        claim a pairing code (or the connection string the computer
                    printed), print the check code to type on the computer, and
                    keep the pairing once the computer has confirmed it
  devices           list this phone's computers: ID, online/offline, OS, name
  list [-archived] [-search TEXT] [-cursor CURSOR]
                    list the computer's Codex conversations
  read THREAD [-cursor CURSOR]
                    read one conversation: its messages, the running turn and
                    the approvals waiting for an answer
  projects          list the project choices a new conversation may start in
  create TEXT [-project ID]
                    start a conversation in the project choice ID (without
                    -project: the direct chat) with TEXT as its first message
  send THREAD TEXT  send TEXT into a conversation
  stop THREAD TURN  stop the running turn TURN of a conversation
  decide THREAD APPROVAL allow|decline [-turn TURN]
                    answer an approval that read showed
  upload FILE       send a file in chunks and print its upload ID, which a
                    message names as its attachment
  raw JSON          send any request record, sealed, and print the answer
  forget [ID]       unpair a computer at the hub and drop its keys
)";

struct args {
  std::string keys, hub, origin, ca, computer, attach;
  int timeoutS = 60;
  std::string command;
  std::vector<std::string> rest;
};

int failed(const Error& e) {
  std::cerr << "pellio-phone: " << e.Text() << "\n";
  return kExitFailed;
}

// What a command printed must have reached its reader (the check code above
// all): output that could not be written is a failure, not a success.
int printed() {
  if (std::cout.flush()) return kExitOk;
  return failed(Error::New("cannot write to standard output"));
}

// An empty problem is a request for help: the usage goes to standard output
// and the run succeeds, as a reader piping it into a pager expects.
int usage(std::string_view problem) {
  if (problem.empty()) {
    std::cout << kUsage;
    return printed();
  }
  std::cerr << "pellio-phone: " << problem << "\n\n" << kUsage;
  return kExitUsage;
}

// Options use one or two dashes and take their value as the next argument
// or after "=".
std::optional<std::string> parseArgs(int argc, char** argv, args* a) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("-")) break;
    std::string name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return std::string();
    std::string* slot = name == "keys"       ? &a->keys
                        : name == "hub"      ? &a->hub
                        : name == "origin"   ? &a->origin
                        : name == "ca"       ? &a->ca
                        : name == "computer" ? &a->computer
                        : name == "attach"   ? &a->attach
                                             : nullptr;
    std::string timeout;
    if (name == "timeout") slot = &timeout;
    if (!slot) return "unknown option -" + name;
    if (!value) {
      if (i + 1 >= argc) return "option -" + name + " needs a value";
      value = argv[++i];
    }
    *slot = *value;
    if (name == "timeout") {
      auto [end, ec] =
          std::from_chars(timeout.data(), timeout.data() + timeout.size(), a->timeoutS);
      if (ec != std::errc() || end != timeout.data() + timeout.size() || a->timeoutS < 1)
        return "-timeout needs a whole number of seconds";
    }
  }
  if (i >= argc) return "no command given";
  a->command = argv[i++];
  for (; i < argc; ++i) a->rest.push_back(argv[i]);
  if (a->keys.empty()) return "-keys FILE is required";
  return std::nullopt;
}

// How a command that makes one request record is written: the members its
// arguments fill in order, and its options (-NAME VALUE sets the member NAME).
struct requestShape {
  std::string_view command;
  std::vector<std::string_view> arguments;
  std::vector<std::string_view> options;
};

const requestShape kRequestShapes[] = {
    {"list", {}, {"archived", "search", "cursor"}},
    {"read", {"thread"}, {"cursor"}},
    {"projects", {}, {}},
    {"create", {"text"}, {"project"}},
    {"send", {"thread", "text"}, {}},
    {"stop", {"thread", "turn"}, {}},
    {"decide", {"thread", "approval", "allow"}, {"turn"}},
};

const requestShape* shapeOf(std::string_view command) {
  for (const requestShape& s : kRequestShapes)
    if (s.command == command) return &s;
  return nullptr;
}

// What a missing argument is called in the usage.
std::string_view argumentName(std::string_view member) {
  if (member == "thread") return "a conversation ID";
  if (member == "turn") return "a turn ID";
  if (member == "approval") return "an approval ID";
  if (member == "allow") return "allow or decline";
  return "a text";
}

// Sets one member from its argument text. Texts are taken as typed (a
// message may start with a dash); IDs may not, so that a forgotten ID is
// not taken from the option that follows.
std::optional<std::string> setMember(json::object& req, std::string_view member,
                                     const std::string& value) {
  if (member == "allow") {
    if (value != "allow" && value != "decline")
      return "decide takes allow or decline, not " + value;
    req["allow"] = value == "allow";
    return std::nullopt;
  }
  if (member != "text" && value.starts_with("-")) return std::string();
  req[member] = value;
  return std::nullopt;
}

// Builds the request record of a command of kRequestShapes from its
// arguments and options.
std::optional<std::string> buildRequest(const args& a, std::string* out, std::string* problem) {
  const requestShape& shape = *shapeOf(a.command);
  json::object req;
  req["op"] = a.command;
  size_t i = 0;
  for (std::string_view member : shape.arguments) {
    // An empty problem: the argument is missing.
    std::optional<std::string> bad = std::string();
    if (i < a.rest.size()) bad = setMember(req, member, a.rest[i++]);
    if (bad) {
      *problem = bad->empty() ? a.command + " needs " + std::string(argumentName(member)) : *bad;
      return std::nullopt;
    }
  }
  for (; i < a.rest.size(); ++i) {
    const std::string& flag = a.rest[i];
    std::string name = flag.starts_with("-") ? flag.substr(1) : "";
    bool known = std::find(shape.options.begin(), shape.options.end(), name) != shape.options.end();
    if (known && name == "archived") {
      req["archived"] = true;
    } else if (known && i + 1 < a.rest.size()) {
      req[name] = a.rest[++i];
    } else {
      *problem = "unexpected argument " + flag + " for " + a.command;
      return std::nullopt;
    }
  }
  auto text = WriteJson(req);
  if (!text) {
    *problem = text.error().Text();
    return std::nullopt;
  }
  *out = *text;
  return *out;
}

// Waits until the hub lists the computer `id` as this phone's: it registers
// the pairing only when the computer confirms the check code.
Status waitConfirmed(Phone& phone, const std::string& id) {
  for (auto until = std::chrono::steady_clock::now() + kConfirmWait;;) {
    auto list = phone.Devices();
    if (!list) return Fail(list.error());
    for (const auto& c : *list)
      if (c.id == id) return Ok();
    if (std::chrono::steady_clock::now() >= until) {
      return Fail(
          Error::New("the computer did not confirm the pairing (check code refused, or "
                     "not typed in time); nothing was kept"));
    }
    std::this_thread::sleep_for(kConfirmPoll);
  }
}

int claim(const args& a, PhoneKeys keys, HubClient& hub) {
  Phone phone(hub, keys);
  std::string origin;
  auto code = parsePairingText(a.rest[0], &origin);
  if (!code) return failed(code.error());
  auto outcome = phone.claim(*code);
  if (!outcome) return failed(outcome.error());
  std::cout << "computer: " << outcome->id << "\n";
  std::cout << "check code: " << outcome->check << "\n";
  std::cout << "Type the check code on the computer to finish pairing; waiting for it.\n";
  if (!std::cout.flush()) return printed();
  // Kept only once the computer has confirmed: a pairing whose check code
  // it refused can never carry a call, and as the last one paired it would
  // become the default computer of every later command.
  if (auto st = waitConfirmed(phone, outcome->id); !st) return failed(st.error());
  if (auto st = savePhoneKeys(a.keys, keys); !st) return failed(st.error());
  std::cout << "paired with computer " << outcome->id << "\n";
  return printed();
}

int devices(Phone& phone) {
  auto list = phone.Devices();
  if (!list) return failed(list.error());
  for (const auto& c : *list) {
    std::cout << c.id << "\t" << (c.online ? "online" : "offline") << "\t" << c.os << "\t" << c.name
              << "\n";
  }
  return printed();
}

int forget(const args& a, PhoneKeys& keys, Phone& phone) {
  std::string id = a.rest.empty() ? a.computer : a.rest[0];
  if (id.empty()) {
    const Pairing* p = keys.Find("");
    if (!p) return failed(Error::New("this phone has no paired computer; name one: forget ID"));
    id = p->id;
  }
  auto forgot = phone.forget(id);
  // Keys for a computer the hub no longer pairs with this phone can never
  // reach it again; they are dropped as well, or every later call would
  // keep choosing a dead pairing.
  bool unknown = !forgot && forgot.error().Is(errNotPairedAtHub());
  if (!forgot && !unknown) return failed(forgot.error());
  bool dropped = keys.remove(id);
  if (dropped) {
    if (auto st = savePhoneKeys(a.keys, keys); !st) return failed(st.error());
  }
  if (unknown && !dropped) return failed(forgot.error());
  if (unknown) {
    std::cout << "the hub no longer paired computer " << id
              << " with this phone; dropped its keys\n";
  } else {
    std::cout << "forgot computer " << id << "\n";
  }
  return printed();
}

int sealed(const args& a, PhoneKeys& keys, Phone& phone, const std::string& request) {
  const Pairing* p = keys.Find(a.computer);
  if (!p) {
    return failed(Error::New(a.computer.empty() ? "this phone has not paired a computer yet"
                                                : "this phone holds no keys for " + a.computer));
  }
  std::string sent = request;
  if (!a.attach.empty()) {
    auto id = sendFileUpload(phone, *p, a.attach);
    if (!id) return failed(id.error());
    boost::system::error_code ec;
    auto v = json::parse(request, ec);
    if (ec || !v.is_object())
      return failed(Error::New("the request to attach a file to is not a JSON object"));
    v.as_object()["attachment"] = *id;
    auto text = WriteJson(v);
    if (!text) return failed(text.error());
    sent = *text;
  }
  auto answer = phone.Call(*p, sent);
  if (!answer) return failed(answer.error());
  std::cout << *answer << "\n";
  return printed();
}

int uploadFile(const args& a, PhoneKeys& keys, Phone& phone) {
  const Pairing* p = keys.Find(a.computer);
  if (!p) return failed(Error::New("this phone has not paired that computer"));
  auto id = sendFileUpload(phone, *p, a.rest[0]);
  if (!id) return failed(id.error());
  std::cout << *id << "\n";
  return printed();
}

int phoneMain(int argc, char** argv) {
  args a;
  if (auto problem = parseArgs(argc, argv, &a)) return usage(*problem);
  const std::string& cmd = a.command;
  bool known = cmd == "claim" || cmd == "devices" || cmd == "raw" || cmd == "forget" ||
               cmd == "upload" || shapeOf(cmd) != nullptr;
  if (!known) return usage("unknown command " + cmd);
  if ((cmd == "claim" || cmd == "raw" || cmd == "upload") && a.rest.size() != 1)
    return usage(cmd + " takes exactly one argument");
  if ((cmd == "devices" && !a.rest.empty()) || (cmd == "forget" && a.rest.size() > 1))
    return usage("too many arguments for " + cmd);
  // A mistyped request is a usage error before any key or hub is touched.
  std::string request;
  if (cmd == "raw") {
    request = a.rest[0];
  } else if (shapeOf(cmd)) {
    std::string problem;
    if (!buildRequest(a, &request, &problem)) return usage(problem);
  }

  // Held for the whole run: two runs that each load the file and save their
  // own claim would otherwise lose one of the two pairings.
  auto lock = platform::FileLock::Acquire(a.keys + ".lock");
  if (!lock) {
    return failed(Error::New("cannot lock " + a.keys + ".lock (is another pellio-phone run using " +
                             a.keys + "?): " + lock.error().Text()));
  }
  auto loaded = LoadPhoneKeys(a.keys);
  if (!loaded) return failed(loaded.error());
  std::string hub_origin = a.hub;
  // A LAN hub's certificate is pinned by the connection string it was paired
  // with, and stays pinned for that hub.
  std::string pin;
  if (cmd == "claim") {
    parsePairingText(a.rest[0], &hub_origin, &pin);
    if (!a.hub.empty() && a.hub != hub_origin) pin.clear();
    if (!a.hub.empty()) hub_origin = a.hub;
  }
  if (hub_origin.empty() && *loaded) hub_origin = (*loaded)->hub;
  if (cmd != "claim" && *loaded && (*loaded)->hub == hub_origin) pin = (*loaded)->pin;
  if (hub_origin.empty()) return usage("no hub known yet: give -hub ORIGIN");
  bool fresh = !*loaded;
  if (fresh && cmd != "claim")
    return failed(Error::New("no key file at " + a.keys + " yet: pair first with claim CODE"));

  auto hub = HubClient::Open({.origin = hub_origin,
                              .originHeader = a.origin,
                              .caFile = a.ca,
                              .pinSha256 = pin,
                              .timeout = std::chrono::seconds(a.timeoutS)});
  if (!hub) return failed(hub.error());

  PhoneKeys keys;
  if (fresh) {
    auto made = newPhoneKeys(hub_origin);
    if (!made) return failed(made.error());
    keys = std::move(*made);
  } else {
    keys = std::move(**loaded);
    keys.hub = hub_origin;
  }
  keys.pin = pin;
  if (cmd == "claim") return claim(a, std::move(keys), **hub);

  Phone phone(**hub, keys);
  if (cmd == "devices") return devices(phone);
  if (cmd == "forget") return forget(a, keys, phone);
  if (cmd == "upload") return uploadFile(a, keys, phone);
  return sealed(a, keys, phone, request);
}

}  // namespace
}  // namespace pellio::phone

int main(int argc, char** argv) { return pellio::phone::phoneMain(argc, argv); }
