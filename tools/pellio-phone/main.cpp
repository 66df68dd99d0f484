// pellio-phone: a phone stand-in for development and tests. It speaks to a
// hub exactly as the phone app does: claims pairing codes, shows the check
// code, keeps its keys in a private file, makes sealed calls to a paired
// computer, and lists or forgets computers. Not shipped to users.
#include <boost/json.hpp>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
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
                    printed) and print the check code to type on the computer
  devices           list this phone's computers: ID, online/offline, OS, name
  list [-archived] [-search TEXT] [-cursor CURSOR]
                    list the computer's Codex conversations
  read THREAD [-cursor CURSOR]
                    read one conversation
  upload FILE       send a file in chunks and print its upload ID, which a
                    message names as its attachment
  raw JSON          send any request record, sealed, and print the answer
  forget [ID]       unpair a computer at the hub and drop its keys
)";

struct Args {
  std::string keys, hub, origin, ca, computer, attach;
  int timeout_s = 60;
  std::string command;
  std::vector<std::string> rest;
};

int Failed(const Error& e) {
  std::cerr << "pellio-phone: " << e.text() << "\n";
  return kExitFailed;
}

// What a command printed must have reached its reader (the check code above
// all): output that could not be written is a failure, not a success.
int Printed() {
  if (std::cout.flush()) return kExitOk;
  return Failed(Error::New("cannot write to standard output"));
}

// An empty problem is a request for help: the usage goes to standard output
// and the run succeeds, as a reader piping it into a pager expects.
int Usage(std::string_view problem) {
  if (problem.empty()) {
    std::cout << kUsage;
    return Printed();
  }
  std::cerr << "pellio-phone: " << problem << "\n\n" << kUsage;
  return kExitUsage;
}

// Options use one or two dashes and take their value as the next argument
// or after "=".
std::optional<std::string> ParseArgs(int argc, char** argv, Args* a) {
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
          std::from_chars(timeout.data(), timeout.data() + timeout.size(), a->timeout_s);
      if (ec != std::errc() || end != timeout.data() + timeout.size() || a->timeout_s < 1)
        return "-timeout needs a whole number of seconds";
    }
  }
  if (i >= argc) return "no command given";
  a->command = argv[i++];
  for (; i < argc; ++i) a->rest.push_back(argv[i]);
  if (a->keys.empty()) return "-keys FILE is required";
  return std::nullopt;
}

// Builds a "list" or "read" request from the command's own flags.
std::optional<std::string> BuildRequest(const Args& a, std::string* out, std::string* problem) {
  json::object req;
  req["op"] = a.command;
  size_t i = 0;
  if (a.command == "read") {
    if (a.rest.empty() || a.rest[0].starts_with("-")) {
      *problem = "read needs a conversation ID";
      return std::nullopt;
    }
    req["thread"] = a.rest[i++];
  }
  for (; i < a.rest.size(); ++i) {
    const std::string& flag = a.rest[i];
    if (a.command == "list" && flag == "-archived") {
      req["archived"] = true;
    } else if ((flag == "-cursor" || (a.command == "list" && flag == "-search")) &&
               i + 1 < a.rest.size()) {
      req[flag.substr(1)] = a.rest[++i];
    } else {
      *problem = "unexpected argument " + flag + " for " + a.command;
      return std::nullopt;
    }
  }
  auto text = WriteJson(req);
  if (!text) {
    *problem = text.error().text();
    return std::nullopt;
  }
  *out = *text;
  return *out;
}

int Claim(const Args& a, PhoneKeys keys, HubClient& hub) {
  Phone phone(hub, keys);
  std::string origin;
  auto code = ParsePairingText(a.rest[0], &origin);
  if (!code) return Failed(code.error());
  auto outcome = phone.Claim(*code);
  if (!outcome) return Failed(outcome.error());
  // Saved before the code is shown: once the user types it, the computer
  // considers itself paired, and the keys must not be lost.
  if (auto st = SavePhoneKeys(a.keys, keys); !st) return Failed(st.error());
  std::cout << "computer: " << outcome->id << "\n";
  std::cout << "check code: " << outcome->check << "\n";
  std::cout << "Type the check code on the computer to finish pairing.\n";
  return Printed();
}

int Devices(Phone& phone) {
  auto list = phone.Devices();
  if (!list) return Failed(list.error());
  for (const auto& c : *list) {
    std::cout << c.id << "\t" << (c.online ? "online" : "offline") << "\t" << c.os << "\t" << c.name
              << "\n";
  }
  return Printed();
}

int Forget(const Args& a, PhoneKeys& keys, Phone& phone) {
  std::string id = a.rest.empty() ? a.computer : a.rest[0];
  if (id.empty()) {
    const Pairing* p = keys.Find("");
    if (!p) return Failed(Error::New("this phone has no paired computer; name one: forget ID"));
    id = p->id;
  }
  auto forgot = phone.Forget(id);
  // Keys for a computer the hub no longer pairs with this phone can never
  // reach it again; they are dropped as well, or every later call would
  // keep choosing a dead pairing.
  bool unknown = !forgot && forgot.error().Is(NotPairedAtHub());
  if (!forgot && !unknown) return Failed(forgot.error());
  bool dropped = keys.Remove(id);
  if (dropped) {
    if (auto st = SavePhoneKeys(a.keys, keys); !st) return Failed(st.error());
  }
  if (unknown && !dropped) return Failed(forgot.error());
  if (unknown) {
    std::cout << "the hub no longer paired computer " << id
              << " with this phone; dropped its keys\n";
  } else {
    std::cout << "forgot computer " << id << "\n";
  }
  return Printed();
}

int Sealed(const Args& a, PhoneKeys& keys, Phone& phone, const std::string& request) {
  const Pairing* p = keys.Find(a.computer);
  if (!p) {
    return Failed(Error::New(a.computer.empty() ? "this phone has not paired a computer yet"
                                                : "this phone holds no keys for " + a.computer));
  }
  std::string sent = request;
  if (!a.attach.empty()) {
    auto id = SendFileUpload(phone, *p, a.attach);
    if (!id) return Failed(id.error());
    boost::system::error_code ec;
    auto v = json::parse(request, ec);
    if (ec || !v.is_object())
      return Failed(Error::New("the request to attach a file to is not a JSON object"));
    v.as_object()["attachment"] = *id;
    auto text = WriteJson(v);
    if (!text) return Failed(text.error());
    sent = *text;
  }
  auto answer = phone.Call(*p, sent);
  if (!answer) return Failed(answer.error());
  std::cout << *answer << "\n";
  return Printed();
}

int UploadFile(const Args& a, PhoneKeys& keys, Phone& phone) {
  const Pairing* p = keys.Find(a.computer);
  if (!p) return Failed(Error::New("this phone has not paired that computer"));
  auto id = SendFileUpload(phone, *p, a.rest[0]);
  if (!id) return Failed(id.error());
  std::cout << *id << "\n";
  return Printed();
}

int Main(int argc, char** argv) {
  Args a;
  if (auto problem = ParseArgs(argc, argv, &a)) return Usage(*problem);
  const std::string& cmd = a.command;
  bool known = cmd == "claim" || cmd == "devices" || cmd == "list" || cmd == "read" ||
               cmd == "raw" || cmd == "forget" || cmd == "upload";
  if (!known) return Usage("unknown command " + cmd);
  if ((cmd == "claim" || cmd == "raw" || cmd == "upload") && a.rest.size() != 1)
    return Usage(cmd + " takes exactly one argument");
  if ((cmd == "devices" && !a.rest.empty()) || (cmd == "forget" && a.rest.size() > 1))
    return Usage("too many arguments for " + cmd);

  // Held for the whole run: two runs that each load the file and save their
  // own claim would otherwise lose one of the two pairings.
  auto lock = platform::FileLock::Acquire(a.keys + ".lock");
  if (!lock) {
    return Failed(Error::New("cannot lock " + a.keys + ".lock (is another pellio-phone run using " +
                             a.keys + "?): " + lock.error().text()));
  }
  auto loaded = LoadPhoneKeys(a.keys);
  if (!loaded) return Failed(loaded.error());
  std::string hub_origin = a.hub;
  if (cmd == "claim") {
    auto code = ParsePairingText(a.rest[0], &hub_origin);
    if (!code && code.error().Is(LanDirectUnsupported())) return Failed(code.error());
    if (!a.hub.empty()) hub_origin = a.hub;
  }
  if (hub_origin.empty() && *loaded) hub_origin = (*loaded)->hub;
  if (hub_origin.empty()) return Usage("no hub known yet: give -hub ORIGIN");
  bool fresh = !*loaded;
  if (fresh && cmd != "claim")
    return Failed(Error::New("no key file at " + a.keys + " yet: pair first with claim CODE"));

  auto hub = HubClient::Open({.origin = hub_origin,
                              .origin_header = a.origin,
                              .ca_file = a.ca,
                              .timeout = std::chrono::seconds(a.timeout_s)});
  if (!hub) return Failed(hub.error());

  PhoneKeys keys;
  if (fresh) {
    auto made = NewPhoneKeys(hub_origin);
    if (!made) return Failed(made.error());
    keys = std::move(*made);
  } else {
    keys = std::move(**loaded);
    keys.hub = hub_origin;
  }
  if (cmd == "claim") return Claim(a, std::move(keys), **hub);

  Phone phone(**hub, keys);
  if (cmd == "devices") return Devices(phone);
  if (cmd == "forget") return Forget(a, keys, phone);
  if (cmd == "upload") return UploadFile(a, keys, phone);
  std::string request;
  if (cmd == "raw") {
    request = a.rest[0];
  } else {
    std::string problem;
    if (!BuildRequest(a, &request, &problem)) return Usage(problem);
  }
  return Sealed(a, keys, phone, request);
}

}  // namespace
}  // namespace pellio::phone

int main(int argc, char** argv) { return pellio::phone::Main(argc, argv); }
