/*
 * Turns the command line into options and applies them to a stored pairing or a new one. parse
 * fills an options value; prepare then rejects conflicting modes, settles the LAN address, picks
 * the permissions with chooseGrant, resolves their folders with projectPaths, and ends in
 * keepPairing or newPairing. The loaded state is read but not changed: the result is a separate
 * state, and saving it is left to the caller. An absent project list and a list with one empty
 * entry mean different things, so the two must stay distinct along the whole path.
 */
#include "companion/options.h"

#include <algorithm>

#include "base/text.h"
#include "codex/path_forms.h"
#include "companion/console.h"
#include "companion/lan.h"
#include "link/frame.h"
#include "platform/files.h"
#include "platform/identity.h"

#ifndef PELLIO_DEFAULT_RELAY
#error "PELLIO_DEFAULT_RELAY must be set by the build"
#endif

namespace pellio::companion {
namespace {

constexpr std::string_view kProgram = "Pellio · Codex";

// The kind decides how parse finds a value: kText and kList need one, inline or as the next
// argument, while kSwitch takes an optional inline boolean. kList options may be repeated to
// collect values.
enum class flagKind { kText, kSwitch, kList };

struct flagSpec {
  std::string_view name;
  flagKind kind;
  std::string_view help;
};

// In alphabetical order, as the usage text lists them.
constexpr flagSpec kFlags[] = {
    {"direct", flagKind::kText,
     "局域网直连，填写 auto 或电脑的内网 IPv4:端口，例如 192.168.1.23:18859"},
    {"follow-codex", flagKind::kSwitch, "恢复自动跟随本机 Codex 信任的项目"},
    {"lan", flagKind::kSwitch, "首次配对时选择局域网网卡"},
    {"name", flagKind::kText, "手机上显示的设备名"},
    {"project", flagKind::kList, "仅允许指定的项目目录，可重复。单独传空值保持只读"},
    {"read-only", flagKind::kSwitch, "只允许浏览，以后启动也保持只读"},
    {"reset", flagKind::kSwitch, "重新配对，成功核对后替换原配对文件"},
    {"server", flagKind::kText, "外网模式的中继 HTTPS 地址"},
    {"state", flagKind::kText, "本机私密配对文件的位置"},
};

// What an empty value of a text option stands for, shown in the usage.
std::string defaultOf(std::string_view flag) {
  // An empty result makes printUsage leave out the default line, which is also what happens when
  // the default state path cannot be determined.
  if (flag == "server") return PELLIO_DEFAULT_RELAY;
  if (flag == "state") return defaultStatePath().value_or("");
  return "";
}

void printUsage(textSink& out) {
  std::string text = "Usage of " + std::string(kProgram) + ":\n";
  for (const auto& f : kFlags) {
    text += "  -" + std::string(f.name);
    if (f.kind == flagKind::kText) text += " string";
    if (f.kind == flagKind::kList) text += " value";
    text += "\n    \t" + std::string(f.help) + "\n";
    if (std::string d = defaultOf(f.name); !d.empty()) text += "    \t默认 " + d + "\n";
  }
  out.Write(text);
}

// The result points into the static table, so it stays valid; null means an unknown name. The
// match is exact, including case.
const flagSpec* findFlag(std::string_view name) {
  for (const auto& f : kFlags)
    if (f.name == name) return &f;
  return nullptr;
}

// Accepts just the listed spellings; "yes" or "tRUE" gives nothing, which parse reports as
// malformed.
std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Repeating a text option overwrites the earlier value, while each -project adds an entry. A name
// without a branch here is silently dropped, so a new text or list entry in kFlags also needs a
// line here.
void assign(options& o, std::string_view name, std::string value) {
  if (name == "direct") o.direct = std::move(value);
  if (name == "name") o.name = std::move(value);
  if (name == "server") o.server = std::move(value);
  if (name == "state") o.path = std::move(value);
  if (name == "project") {
    // Creating the list on first use records that the option was given, even when its value is
    // empty.
    if (!o.projects) o.projects.emplace();
    o.projects->push_back(std::move(value));
  }
}

// Stores the value and not just the presence, so in "-lan -lan=false" the later argument wins and
// the switch ends up off.
void setSwitch(options& o, std::string_view name, bool on) {
  if (name == "follow-codex") o.follow = on;
  if (name == "lan") o.lan = on;
  if (name == "read-only") o.readOnly = on;
  if (name == "reset") o.reset = on;
}

const Error& errOneModeError() {
  static const Error e = Error::New("-read-only、-follow-codex 和 -project 只能选一种");
  return e;
}
const Error& errProjectError() {
  static const Error e = Error::New("请选择已存在的项目文件夹，不能授权整个磁盘");
  return e;
}

}  // namespace

const Error& errHelpRequested() {
  static const Error e = Error::New("help requested");
  return e;
}

Result<options> parse(const std::vector<std::string>& args, textSink& output) {
  options o;
  auto malformed = [&](const std::string& message) {
    printLine(output, message);
    printUsage(output);
    return Fail(message);
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" also stops the loop and is then refused as a positional argument.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option
    size_t dashes = arg[1] == '-' ? 2 : 1;
    // The marker itself is consumed, so a trailing "--" is accepted, but anything after it counts
    // as positional.
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return malformed("无法识别的选项 " + arg);
    ++i;
    // Splits at the first '=' only, so the value may contain more of them. Without '=', eq is npos
    // and substr returns the whole body; "-name=" gives a present but empty value.
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    // Named in messages as the user wrote it, dashes and all.
    const std::string written = arg.substr(0, dashes + name.size());
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));
    const flagSpec* flag = findFlag(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        printUsage(output);
        return Fail(errHelpRequested());
      }
      return malformed("不支持的选项 " + written);
    }
    if (flag->kind == flagKind::kSwitch) {
      // A switch does not take the next argument: in "-lan false" the word "false" is left over
      // and fails as positional.
      std::optional<bool> on = value ? parseBool(*value) : std::optional<bool>(true);
      if (!on)
        return malformed("选项 " + written + " 只接受 true 或 false，不能是 \"" + *value + "\"");
      setSwitch(o, name, *on);
      continue;
    }
    if (!value) {
      if (i >= args.size()) return malformed("选项 " + written + " 缺少取值");
      // The next argument is taken whatever it looks like, so "-name -reset" sets the name to
      // "-reset" and does not reset.
      value = args[i++];
    }
    assign(o, name, std::move(*value));
  }
  if (i < args.size()) {
    static const Error kPositional = Error::New("不支持位置参数，用 -help 查看用法");
    printLine(output, kPositional.Text());
    return Fail(kPositional);
  }
  return o;
}

// lanChoices is stored as a function, so the interfaces are listed only when prepare needs
// candidates.
prepareEnv defaultPrepareEnv() {
  prepareEnv env;
  env.defaultRelay = PELLIO_DEFAULT_RELAY;
  env.lanChoices = directChoices;
  env.random = link::Random;
  return env;
}

Result<std::vector<std::string>> projectPaths(const std::vector<std::string>& list) {
  // Counts the entries as given, before duplicates are dropped.
  if (list.size() > kMaxProjects) return Fail(errProjectError());
  std::vector<std::string> out;
  // An empty list and a single empty entry both give no folders; chooseGrant is what tells
  // read-only apart. An empty entry among several is an error in the loop below.
  if (list.empty() || (list.size() == 1 && list[0].empty())) return out;  // read-only marker
  for (const auto& entry : list) {
    // "*" would read as "everything" to a person and to some shells.
    if (entry.empty() || !cleanText(entry) || entry == "*") return Fail(errProjectError());
    // Grants hold for the real folder, so a link cannot later be pointed
    // somewhere else to widen them. The system resolves a relative entry
    // against the current folder itself (std::filesystem would garble a
    // Chinese name on Windows on the way).
    auto real = platform::RealPath(entry);
    // The text check is repeated because the resolved path can differ from the entry that passed
    // it.
    if (!real || !cleanText(*real)) return Fail(errProjectError());
    // A root ("/", "C:\") would grant the whole disk.
    if (codex::VolumeRoot(codex::kNativeStyle, *real)) return Fail(errProjectError());
    if (!platform::IsDirectory(*real)) return Fail(errProjectError());
    // Duplicates are compared after resolution, so two links to the same folder leave one grant.
    if (std::find(out.begin(), out.end(), *real) == out.end()) out.push_back(*real);
  }
  return out;
}

namespace {

// The permissions a run grants: the stored ones, or those of the options.
struct grant {
  std::vector<std::string> projects;
  bool readOnly = false;
  bool follow = false;
  bool kept = false;
};

// Stored permissions are kept only when none of the three permission options is set. Otherwise the
// options replace them as a whole: -project on a pairing that followed Codex also turns following
// off.
grant chooseGrant(const state* S, const options& opts) {
  grant g;
  if (S && !opts.projects && !opts.readOnly && !opts.follow) {
    g = {S->Projects, S->ReadOnly, S->followsCodex(), true};
  } else {
    g = {opts.projects.value_or(std::vector<std::string>{}), opts.readOnly, opts.follow, false};
  }
  // Here the single empty entry of -project "" becomes the read-only flag; projectPaths later
  // reduces the list to nothing, and the distinction would be lost.
  if (g.projects.size() == 1 && g.projects[0].empty()) g.readOnly = true;
  return g;
}

// The rules for an existing pairing: neither mode, address nor name may
// change without a new pairing.
Result<state> keepPairing(const state& S, const options& opts, const std::string& address,
                          const prepareEnv& env, std::vector<std::string> projects,
                          const grant& g) {
  if (!opts.server.empty() || !address.empty()) {
    // For an existing pairing "auto" stands for the stored server and lists no interfaces, so a
    // change in the network does not count as a new address.
    Result<std::string> target = !opts.server.empty() ? origin(opts.server)
                                 : address == "auto"  ? Result<std::string>(S.Server)
                                                      : directSite(address, env.lanChoices);
    if (!target) return Fail(target.error());
    // The mode is compared as well as the address. With "auto" on a relay pairing the target
    // equals S.Server, but S.Direct is false while an address was given, so the request is
    // refused.
    if (S.Direct != !address.empty() || *target != S.Server) {
      static const Error kMode = Error::New("更换连接模式或地址请使用 -reset 重新配对");
      return Fail(kMode);
    }
  }
  if (!opts.name.empty() && opts.name != S.Name) {
    static const Error kName = Error::New("修改设备名称请使用 -reset 重新配对");
    return Fail(kName);
  }
  // Starts from a full copy and replaces just the three permission fields, so the identity and
  // secret of the pairing carry over.
  state s = S;
  s.Projects = std::move(projects);
  s.ReadOnly = g.readOnly;
  s.FollowCodex = g.follow;
  return s;
}

Result<state> newPairing(const options& opts, const std::string& address, const prepareEnv& env,
                         std::vector<std::string> projects, const grant& g) {
  // The order sets the precedence: a direct address, then -server, then the default relay.
  Result<std::string> server;
  if (!address.empty()) {
    server = directSite(address, env.lanChoices);
  } else if (!opts.server.empty()) {
    server = origin(opts.server);
  } else if (!env.defaultRelay.starts_with("https://")) {
    server = origin("");  // the origin message
  } else {
    server = origin(env.defaultRelay);
  }
  if (!server) return Fail(server.error());
  // The device's own name goes through the same check as a typed one, so an unsuitable default
  // fails here and the user has to pass -name.
  std::string name = opts.name.empty() ? std::string(platform::DefaultDeviceName()) : opts.name;
  if (!validName(name)) {
    static const Error kBadName = Error::New("请使用 1 到 64 个可见字符作为设备名");
    return Fail(kBadName);
  }
  state s;
  s.Version = 2;
  s.Server = *server;
  s.Direct = !address.empty();
  s.Name = name;
  s.ReadOnly = g.readOnly;
  // A new pairing follows Codex unless it is read-only or lists projects.
  s.FollowCodex = projects.empty() && !g.readOnly;
  // The move must follow the test of projects.empty() above; a moved-from vector could look empty
  // and turn following on.
  s.Projects = std::move(projects);
  // Fresh values for each new pairing, so a reset shares neither ID nor secret with the pairing it
  // replaces.
  s.ID = env.random(link::kIdBytes);
  s.Secret = env.random(link::kSecretBytes);
  return s;
}

}  // namespace

// The reference parameters are used after the suspension in chooseLAN, and S points into loaded,
// so the caller must keep them alive until the coroutine finishes.
awaitable<Result<state>> prepare(ContextPtr ctx, const std::optional<state>& loaded, console& con,
                                 const options& opts, const prepareEnv& env) {
  // Conflicting options are refused before the console is asked or a folder is resolved. -project
  // counts as given even with an empty value.
  if (opts.follow && opts.readOnly) co_return Fail(errOneModeError());
  if ((opts.follow || opts.readOnly) && opts.projects) co_return Fail(errOneModeError());
  if (opts.lan && (!opts.server.empty() || !opts.direct.empty())) {
    static const Error kLan = Error::New("-lan、-direct 和 -server 只能选一种");
    co_return Fail(kLan);
  }
  if (!opts.server.empty() && !opts.direct.empty()) {
    static const Error kBoth = Error::New("-server 与 -direct 只能选一个");
    co_return Fail(kBoth);
  }
  // With -reset the old pairing is forgotten here; its file stays until the
  // new pairing is confirmed and saved.
  const state* S = loaded && !opts.reset ? &*loaded : nullptr;
  std::string address = opts.direct;
  if (opts.lan) {
    // S is null for a first pairing and under -reset, the two cases where the address may still be
    // chosen. Testing this first spares the user a prompt whose answer would be refused.
    if (S) {
      static const Error kLanReset = Error::New("选择局域网网卡请用 -reset -lan 重新配对");
      co_return Fail(kLanReset);
    }
    auto chosen = co_await chooseLAN(ctx, con, env.lanChoices());
    if (!chosen) co_return Fail(chosen.error());
    address = *chosen;
  }
  grant g = chooseGrant(S, opts);
  auto projects = projectPaths(g.projects);
  if (!projects) co_return Fail(errProjectError());
  // A stored folder that was removed, moved or now resolves elsewhere must not
  // silently change what the phone may touch.
  if (g.kept && *projects != S->Projects) co_return Fail(errProjectError());
  if (S) co_return keepPairing(*S, opts, address, env, std::move(*projects), g);
  co_return newPairing(opts, address, env, std::move(*projects), g);
}

}  // namespace pellio::companion
