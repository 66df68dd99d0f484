// Command line, prepare rules, text rules, project folders and LAN choice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "companion/foundation_util.h"
#include "companion/lan.h"
#include "companion/options.h"
#include "companion/state.h"

namespace pellio::companion {
namespace {

using fixture::FakeConsole;
using fixture::RunSync;
using fixture::TempDir;

// ---------------------------------------------------------------------------
// parse

struct ParseCase {
  // Arguments as parse receives them, without a program name. The row {} therefore stands for a
  // start with no options.
  std::vector<std::string> args;
  bool ok;
  std::string check;  // what the options must show, as "field=value;..."
  // Text that a refused command line must leave in the sink. It is matched as a substring, so a
  // row may give just the start of a message. Accepted rows leave it empty, and there the sink
  // itself must stay empty.
  std::string printed = "";
};

// Flattens the options into one string so that a table row can state the whole expected result.
// The four text fields are written even when empty and a flag only when set, so an option that was
// changed by accident also makes the comparison fail.
std::string Describe(const options& o) {
  std::string s =
      "server=" + o.server + ";name=" + o.name + ";state=" + o.path + ";direct=" + o.direct + ";";
  if (o.reset) s += "reset;";
  if (o.readOnly) s += "ro;";
  if (o.follow) s += "follow;";
  if (o.lan) s += "lan;";
  // An absent list and a list holding one empty value mean different things to prepare, so they
  // must look different here. Without -project nothing is written, while "-project=" gives
  // "projects=[];". The brackets make the empty entry visible.
  if (o.projects) {
    s += "projects=";
    for (const auto& p : *o.projects) s += "[" + p + "]";
    s += ";";
  }
  return s;
}

TEST(Parse, Table) {
  // The result when no option has an effect. Rows append flags in the order Describe writes them,
  // not in command-line order: "--reset=true -lan=1" gives "reset;lan;", and "-read-only
  // -read-only=false" ends up back at this text because the later value wins.
  const std::string none = "server=;name=;state=;direct=;";
  std::vector<ParseCase> cases = {
      {{}, true, none},
      {{"-server", "r.example"}, true, "server=r.example;name=;state=;direct=;"},
      {{"--server=r.example"}, true, "server=r.example;name=;state=;direct=;"},
      {{"-name="}, true, none},
      {{"-read-only"}, true, none + "ro;"},
      {{"-read-only", "-read-only=false"}, true, none},
      {{"--reset=true", "-lan=1"}, true, none + "reset;lan;"},
      {{"-follow-codex=T"}, true, none + "follow;"},
      {{"-project", "/a", "-project="}, true, none + "projects=[/a][];"},
      {{"-project="}, true, none + "projects=[];"},
      {{"-state", "-x"}, true, "server=;name=;state=-x;direct=;"},  // a value may start with '-'
      {{"-read-only", "--", "-lan"}, false, "", "不支持位置参数，用 -help 查看用法\n"},
      {{"extra"}, false, "", "不支持位置参数，用 -help 查看用法\n"},
      {{"-reset", "-"}, false, "", "不支持位置参数"},
      {{"-read-only", "yes"}, false, "", "不支持位置参数"},
      // Options are named as the user wrote them, one dash or two.
      {{"-nope"}, false, "", "不支持的选项 -nope\nUsage of Pellio · Codex:\n"},
      {{"--bogus=1"}, false, "", "不支持的选项 --bogus\nUsage of Pellio · Codex:\n"},
      {{"-server"}, false, "", "选项 -server 缺少取值\n"},
      {{"--reset=maybe"}, false, "", "选项 --reset 只接受 true 或 false，不能是 \"maybe\"\n"},
      {{"---x"}, false, "", "无法识别的选项 ---x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh sink for each row, so text printed for an earlier command line cannot satisfy or
    // spoil the checks below.
    memorySink out;
    auto o = parse(c.args, out);
    // Must be an ASSERT: the branches below read either the value or the error, and the wrong one
    // would be read if parse disagreed with the row. What parse printed is shown on failure, since
    // that holds the reason.
    ASSERT_EQ(o.has_value(), c.ok) << out.Text();
    if (c.ok) {
      EXPECT_EQ(Describe(*o), c.check);
      EXPECT_EQ(out.Text(), "");
    } else {
      // A bad option also prints the usage, so the printed text alone does not tell it from a help
      // request. The error kind has to.
      EXPECT_FALSE(o.error().Is(errHelpRequested()));
      EXPECT_NE(out.Text().find(c.printed), std::string::npos) << out.Text();
    }
  }
}

TEST(Parse, HelpPrintsUsageInAlphabeticalOrder) {
  for (std::string flag : {"-h", "-help", "--help"}) {
    memorySink out;
    auto o = parse({flag}, out);
    ASSERT_FALSE(o);
    EXPECT_TRUE(o.error().Is(errHelpRequested()));
    std::string text = out.Text();
    EXPECT_TRUE(text.starts_with("Usage of Pellio · Codex:\n")) << text;
    std::vector<std::string> order = {"-direct",    "-follow-codex", "-lan",    "-name", "-project",
                                      "-read-only", "-reset",        "-server", "-state"};
    // Each search starts where the previous name was found. A name listed too early is therefore
    // not found, which checks the alphabetical order as well as the presence of the options.
    size_t at = 0;
    for (const auto& name : order) {
      // The two leading spaces tie the match to the start of an option's entry, so a name
      // mentioned inside a description after a single space does not count.
      size_t pos = text.find("  " + name, at);
      ASSERT_NE(pos, std::string::npos) << name;
      at = pos;
    }
    EXPECT_NE(text.find("仅允许指定的项目目录，可重复。单独传空值保持只读"), std::string::npos);
    // The defaults of the relay and of the state file are shown.
    EXPECT_NE(text.find("  -server string\n    \t外网模式的中继 HTTPS 地址\n    \t默认 " +
                        defaultPrepareEnv().defaultRelay + "\n"),
              std::string::npos)
        << text;
    // The expected path comes from defaultStatePath in this same process, so the check holds
    // whatever home or configuration folder the test runs under.
    EXPECT_NE(text.find("    \t默认 " + defaultStatePath().value() + "\n"), std::string::npos)
        << text;
  }
}

// ---------------------------------------------------------------------------
// Text rules

TEST(Origin, Table) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  };
  std::vector<Case> cases = {
      {"relay.example.com", "https://relay.example.com"},
      {"  HTTPS://Relay.Example.COM/  ", "https://relay.example.com"},
      {"https://relay.example.com:8443", "https://relay.example.com:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:1", "http://localhost:1"},
      {"http://LOCALHOST", "http://localhost"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://127.9.9.9", "http://127.9.9.9"},
      {"http://relay.example.com", ""},
      {"http://10.0.0.1", ""},
      {"ftp://relay.example.com", ""},
      {"https://relay.example.com/path", ""},
      {"https://relay.example.com?x=1", ""},
      {"https://relay.example.com#x", ""},
      {"https://relay%2eexample.com", ""},
      {"https://user@relay.example.com", ""},
      {"https://relay.example.com:", ""},
      {"https://relay.example.com:0", ""},
      {"https://relay.example.com:65536", ""},
      {"https://relay.example.com:12a", ""},
      {"https://:443", ""},
      {"https:relay.example.com", ""},
      {"mailto:x@y", ""},
      {"https://a b", ""},
      {"https://relay\\example.com", ""},
      {"", ""},
      {"   ", ""},
      {"https://relay.example.com\x01", ""},
      {std::string(2049, 'a'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto o = origin(c.in);
    // An accepted origin is never empty in this table, so an empty expected value can mark
    // refusal. The refusals share one message, whichever rule was broken.
    if (c.out.empty()) {
      ASSERT_FALSE(o) << *o;
      EXPECT_EQ(o.error().Text(),
                "请填写中继域名或 HTTPS 地址，不要带路径或参数。本机测试可用回环 HTTP 地址");
    } else {
      ASSERT_TRUE(o) << o.error().Text();
      EXPECT_EQ(*o, c.out);
    }
  }
}

TEST(TextRules, NamesAndCleanText) {
  std::string chinese64, chinese65;
  // This character takes three bytes in UTF-8, so the 64-character name is 192 bytes long. Its
  // acceptance shows that the limit counts characters and not bytes; one more character makes 65
  // and is refused.
  for (int i = 0; i < 64; ++i) chinese64 += "电";
  chinese65 = chinese64 + "脑";
  // Outer spaces are allowed around visible text, but a name of nothing but spaces is refused,
  // including the ideographic space. Also refused are invisible or control characters inside a
  // name and malformed UTF-8, such as the lead byte C3 followed by an ordinary "(".
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Windows 电脑", true}, {chinese64, true},       {chinese65, false},   {"", false},
      {"   ", false},         {"\xE3\x80\x80", false},  // U+3000 only
      {"a\u200Bb", false},    {"a\u2028b", false},     {"tab\there", false}, {"\xC3\x28", false},
      {"a\xC2\x85", false},   {" padded ", true},      {"a\u00ADb", false},  {"emoji 😀", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validName(c.name), c.valid);
  }
  EXPECT_TRUE(cleanText("/home/u/项目"));
  // U+202E reverses the display order of the text after it, so a path holding it could look like a
  // different one. The next check uses the bytes of U+FEFF, which shows as nothing at all.
  EXPECT_FALSE(cleanText("/home/u/\u202Eevil"));
  EXPECT_FALSE(cleanText("/home/u/\xEF\xBB\xBF"));
}

// ---------------------------------------------------------------------------
// projectPaths

TEST(ProjectPaths, ResolvesAndRefuses) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path() / "a" / "sub");
  std::filesystem::create_directory_symlink(dir.Path() / "a", dir.Path() / "link");
  std::ofstream(dir / "file.txt") << "x";
  // The temporary folder may itself be reached through a link, so the expected path has to be
  // resolved before it can be compared with what projectPaths returns.
  std::string a = std::filesystem::canonical(dir.Path() / "a").string();

  // The first three inputs name the same folder, directly, through the link and through "..", and
  // collapse into one entry. The subfolder is kept as an entry of its own although it lies inside
  // the first.
  auto ok = projectPaths({dir / "a", dir / "link", dir / "a/sub/..", dir / "a/sub"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, (std::vector<std::string>{a, a + "/sub"}));  // link stored as its target, once

  // No value and a single empty value both give an empty list. An empty value next to a real
  // folder is refused instead, as the first row below shows.
  EXPECT_EQ(projectPaths({}).value(), std::vector<std::string>{});
  EXPECT_EQ(projectPaths({""}).value(), std::vector<std::string>{});

  // The path with many ".." steps climbs from the temporary folder to the root, where further
  // steps stay put, so it is refused like "/". The last row repeats one valid folder 65 times: it
  // would shrink to a single entry, yet it is refused, so the limit applies to the list as given.
  std::vector<std::vector<std::string>> refused = {
      {dir / "a", ""},
      {"*"},
      {"/"},
      {dir / "missing"},
      {dir / "file.txt"},
      {dir / "a/\u200B"},
      {dir / "a/../../../../../../../.."},
      std::vector<std::string>(65, dir / "a"),
  };
  for (const auto& list : refused) {
    // Cut to 200 characters because the row with 65 entries would otherwise flood the failure
    // output.
    SCOPED_TRACE(::testing::PrintToString(list).substr(0, 200));
    auto r = projectPaths(list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "请选择已存在的项目文件夹，不能授权整个磁盘");
  }
}

// ---------------------------------------------------------------------------
// prepare

state Paired(bool direct = false) {
  state s;
  s.Version = 2;
  s.Server = direct ? "https://192.168.1.23:18859" : "https://relay.example.com";
  s.Name = "家里的电脑";
  s.ID = std::string(32, 'a');
  s.Secret = std::string(64, 'b');
  s.Direct = direct;
  if (direct) {
    s.Certificate = "cert";
    s.PrivateKey = "key";
  }
  // A non-zero owner serves as a marker in the prepare tests: a result with 7 was carried over
  // from this record, while a newly built one has 0.
  s.Owner = 7;
  s.Keys.Up = crypto::Secret(std::string(32, 'u'));
  s.Keys.Down = crypto::Secret(std::string(32, 'd'));
  s.FollowCodex = true;
  return s;
}

// Fixes the inputs that would otherwise differ between computers and runs: the default relay, the
// LAN addresses and the random text. Results can then be compared exactly.
prepareEnv TestEnv(std::vector<std::string> lan = {"192.168.1.5:18859"}) {
  prepareEnv env;
  env.defaultRelay = "https://default.example";
  // Captures the list by value, because the returned environment outlives this function's
  // parameter.
  env.lanChoices = [lan] { return lan; };
  // Returns two characters per requested byte, as hex text would. A request for 16 bytes gives the
  // 32 characters expected of ID, and one for 32 bytes the 64 expected of Secret.
  env.random = [](size_t n) { return std::string(2 * n, 'f'); };
  return env;
}

// Takes the route from command line to record: parse first, then prepare with the parsed options.
// Passing nullopt for loaded means there is no earlier pairing. A parse failure comes back as the
// error, so callers handle a single result.
Result<state> Prepare(const std::optional<state>& loaded, const std::vector<std::string>& args,
                      const prepareEnv& env = TestEnv(), FakeConsole* fc = nullptr) {
  memorySink out;
  auto o = parse(args, out);
  if (!o) return Fail(o.error());
  // Used when the caller passes no console of its own. It is declared here so that it lives until
  // RunSync has finished with the coroutine's console.
  FakeConsole local;
  FakeConsole& c = fc ? *fc : local;
  return RunSync(prepare(Context::Root(), loaded, c.con, *o, env));
}

TEST(Prepare, RulesTable) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path() / "p");
  std::string p = std::filesystem::canonical(dir.Path() / "p").string();
  const std::string kOne = "-read-only、-follow-codex 和 -project 只能选一种";
  const std::string kMode = "更换连接模式或地址请使用 -reset 重新配对";
  struct Case {
    const char* what;
    std::optional<state> loaded;
    std::vector<std::string> args;
    std::string error;  // empty: success
    // Optional look at the resulting record. A row without it, such as the one that repeats the
    // stored name, just requires success.
    std::function<void(const state&)> check = nullptr;
  };
  state listed = Paired();
  listed.FollowCodex = false;
  listed.Projects = {p};
  state vanished = listed;
  // This folder is never created. Starting with the stored list unchanged must fail, since saved
  // projects are checked again, while -follow-codex succeeds because the list is then given up.
  vanished.Projects = {dir / "gone"};
  std::vector<Case> cases = {
      {"one mode: follow+ro", std::nullopt, {"-follow-codex", "-read-only"}, kOne},
      {"one mode: ro+project", std::nullopt, {"-read-only", "-project", p}, kOne},
      {"one mode: follow+empty project", std::nullopt, {"-follow-codex", "-project="}, kOne},
      {"lan+server",
       std::nullopt,
       {"-lan", "-server", "x.example"},
       "-lan、-direct 和 -server 只能选一种"},
      {"server+direct",
       std::nullopt,
       {"-server", "x.example", "-direct", "auto"},
       "-server 与 -direct 只能选一个"},
      {"lan on existing", Paired(), {"-lan"}, "选择局域网网卡请用 -reset -lan 重新配对"},
      {"new follows codex",
       std::nullopt,
       {},
       "",
       [](const state& s) {
         EXPECT_EQ(s.Server, "https://default.example");
         EXPECT_EQ(s.Name, "Linux 电脑");
         EXPECT_TRUE(s.followsCodex());
         EXPECT_EQ(s.Version, 2);
         EXPECT_EQ(s.Owner, 0);
         EXPECT_EQ(s.ID, std::string(32, 'f'));
         EXPECT_EQ(s.Secret, std::string(64, 'f'));
         EXPECT_FALSE(s.Direct);
       }},
      {"single empty project is read-only",
       std::nullopt,
       {"-project="},
       "",
       [](const state& s) {
         // A lone "-project=" is how a user asks for read-only through the project option. It must
         // switch off following, which a new pairing otherwise gets by default.
         EXPECT_TRUE(s.ReadOnly);
         EXPECT_FALSE(s.FollowCodex);
         EXPECT_TRUE(s.Projects.empty());
       }},
      {"folder then empty",
       std::nullopt,
       {"-project", p, "-project="},
       "请选择已存在的项目文件夹，不能授权整个磁盘"},
      {"projects deduplicated",
       std::nullopt,
       {"-project", p, "-project", p + "/."},
       "",
       [&](const state& s) {
         // The second value is the same folder written with a trailing "/.", so resolving both
         // leaves one entry.
         EXPECT_EQ(s.Projects, std::vector<std::string>{p});
         EXPECT_FALSE(s.FollowCodex);
       }},
      {"new direct",
       std::nullopt,
       {"-direct", "192.168.1.23:18859"},
       "",
       [](const state& s) {
         EXPECT_EQ(s.Server, "https://192.168.1.23:18859");
         EXPECT_TRUE(s.Direct);
       }},
      {"new direct auto",
       std::nullopt,
       {"-direct", "auto"},
       "",
       [](const state& s) { EXPECT_EQ(s.Server, "https://192.168.1.5:18859"); }},
      {"new lan single candidate",
       std::nullopt,
       {"-lan"},
       "",
       [](const state& s) { EXPECT_EQ(s.Server, "https://192.168.1.5:18859"); }},
      {"bad direct",
       std::nullopt,
       {"-direct", "8.8.8.8:443"},
       "请指定电脑的内网 IPv4 和端口，例如 -direct 192.168.1.23:18859"},
      {"bad name", std::nullopt, {"-name", "a\u200Bb"}, "请使用 1 到 64 个可见字符作为设备名"},
      {"bad server",
       std::nullopt,
       {"-server", "http://relay.example.com"},
       "请填写中继域名或 HTTPS 地址，不要带路径或参数。本机测试可用回环 HTTP 地址"},
      {"existing same origin other case",
       Paired(),
       {"-server", "HTTPS://RELAY.example.com/"},
       "",
       [](const state& s) { EXPECT_EQ(s.Owner, 7); }},
      {"existing other port", Paired(), {"-server", "relay.example.com:444"}, kMode},
      {"existing relay, direct auto", Paired(), {"-direct", "auto"}, kMode},
      {"existing direct, direct auto keeps",
       Paired(true),
       {"-direct", "auto"},
       "",
       [](const state& s) { EXPECT_EQ(s.Server, "https://192.168.1.23:18859"); }},
      {"existing direct, other address", Paired(true), {"-direct", "192.168.1.24:18859"}, kMode},
      {"existing direct, server", Paired(true), {"-server", "relay.example.com"}, kMode},
      {"existing rename", Paired(), {"-name", "别的名字"}, "修改设备名称请使用 -reset 重新配对"},
      {"existing same name", Paired(), {"-name", "家里的电脑"}, ""},
      {"existing to read-only",
       Paired(),
       {"-read-only"},
       "",
       [](const state& s) {
         // Choosing a mode on an existing pairing replaces the old one. Both flags are checked
         // because a record with the two set together is not valid.
         EXPECT_TRUE(s.ReadOnly);
         EXPECT_FALSE(s.FollowCodex);
       }},
      {"existing keeps listed",
       listed,
       {},
       "",
       [&](const state& s) { EXPECT_EQ(s.Projects, std::vector<std::string>{p}); }},
      {"existing listed folder vanished",
       vanished,
       {},
       "请选择已存在的项目文件夹，不能授权整个磁盘"},
      {"existing listed, -follow-codex switches back",
       vanished,
       {"-follow-codex"},
       "",
       [](const state& s) { EXPECT_TRUE(s.followsCodex()); }},
      {"reset forgets the old pairing",
       Paired(),
       {"-reset", "-name", "新名字"},
       "",
       [](const state& s) {
         // Owner 0 instead of 7 shows that -reset built a new record and did not just rename the
         // loaded one.
         EXPECT_EQ(s.Owner, 0);
         EXPECT_EQ(s.Name, "新名字");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Prepare(c.loaded, c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      // Calling an empty std::function throws, so rows without a check have to be skipped here.
      if (c.check) c.check(*r);
    }
  }
}

TEST(Prepare, DefaultRelayMustBeHttps) {
  auto env = TestEnv();
  // A loopback HTTP address is accepted by origin when it is typed in, but not as the built-in
  // default, which must be HTTPS.
  env.defaultRelay = "http://127.0.0.1:1";
  auto r = Prepare(std::nullopt, {}, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "请填写中继域名或 HTTPS 地址，不要带路径或参数。本机测试可用回环 HTTP 地址");
}

// ---------------------------------------------------------------------------
// LAN choice

platform::NetInterface Nic(int index, std::string name,
                           std::string hw = "\x11\x22\x33\x44\x55\x66") {
  platform::NetInterface n;
  n.index = index;
  n.name = std::move(name);
  n.hardware = std::move(hw);
  // Starts from an adapter that is fit for use. Tests then change one property at a time, so a
  // drop in rank can be traced to that property.
  n.up = n.broadcast = n.running = true;
  return n;
}

TEST(Lan, Priority) {
  struct Case {
    platform::NetInterface nic;
    int rank;
  };
  auto down = Nic(1, "eth0");
  down.running = false;
  auto p2p = Nic(1, "eth0");
  p2p.pointToPoint = true;
  auto lo = Nic(1, "lo");
  lo.loopback = true;
  // A higher rank is offered earlier and 0 is left out altogether. Wireless names give 4, wired
  // names 3 and an unknown name such as bond0 2. Certain hardware prefixes lower the rank to 1
  // whatever the name says, as with wlan0. The hardware strings carry an explicit length of 6
  // because a zero byte would otherwise end the literal early.
  std::vector<Case> cases = {
      {Nic(1, "Wi-Fi"), 4},
      {Nic(1, "wlp2s0"), 4},
      {Nic(1, "无线网络连接"), 4},
      {Nic(1, "以太网"), 3},
      {Nic(1, " Ethernet "), 3},
      {Nic(1, "enp3s0"), 3},
      {Nic(1, "vEthernet (WSL)"), 0},
      {Nic(1, "docker0"), 0},
      {Nic(1, "br-1234"), 0},
      {Nic(1, "tailscale0"), 0},
      {Nic(1, "本地连接* 2"), 0},
      {Nic(1, "VMware Network Adapter"), 0},
      {Nic(1, "eth0", std::string("\x00\x15\x5D\x01\x02\x03", 6)), 1},
      {Nic(1, "wlan0", std::string("\x52\x54\x00\x01\x02\x03", 6)), 1},
      {Nic(1, "bond0"), 2},
      {down, 0},
      {p2p, 0},
      {lo, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nic.name);
    EXPECT_EQ(lanPriority(c.nic), c.rank);
  }
}

// Packs an address as four raw bytes in written order, the form in which the adapter data holds
// it. The casts are needed because a braced list does not accept an int that may not fit in a
// char.
std::string V4(int a, int b, int c, int d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
}

TEST(Lan, ChoicesRankFilterAndDeduplicate) {
  std::vector<platform::NetInterface> nics = {
      Nic(1, "vEthernet (WSL)"),
      Nic(2, "以太网"),
      Nic(3, "Wi-Fi"),
      Nic(4, "eth9", std::string("\x00\x15\x5D\x01\x02\x03", 6)),
      Nic(5, "eth1"),
      Nic(6, "broken")};
  // An IPv4 address in its 16-byte IPv6-mapped form: ten zero bytes, two of FF, then the four
  // address bytes. It must be offered as plain 10.1.2.3.
  std::string mapped = std::string(10, '\0') + "\xff\xff" + V4(10, 1, 2, 3);
  std::map<int, std::vector<platform::InterfaceAddress>> addrs = {
      {1, {{V4(172, 20, 0, 1), V4(255, 255, 0, 0)}}},
      {2, {{V4(192, 168, 1, 9), V4(255, 255, 255, 0)}, {mapped, std::string(16, '\xff')}}},
      {3,
       {{V4(169, 254, 1, 1), V4(255, 255, 0, 0)},
        {V4(192, 168, 1, 20), V4(255, 255, 255, 0)},
        {std::string("\xfd\x00", 2) + std::string(14, '\x01'), std::string(16, '\xff')}}},
      {4, {{V4(172, 16, 5, 5), V4(255, 255, 0, 0)}}},
      {5,
       {{V4(192, 168, 1, 9), V4(255, 255, 255, 0)},
        {V4(8, 8, 8, 8), V4(255, 0, 0, 0)},
        {V4(172, 32, 0, 1), V4(255, 255, 0, 0)}}},
  };
  auto lookup =
      [&](const platform::NetInterface& n) -> Result<std::vector<platform::InterfaceAddress>> {
    // An adapter whose addresses cannot be read is passed over; it must not cost the user the
    // addresses of the others.
    if (n.index == 6) return Fail("cannot list");
    return addrs[n.index];
  };
  EXPECT_EQ(lanChoices(nics, lookup),
            (std::vector<std::string>{"192.168.1.20:18859", "192.168.1.9:18859", "10.1.2.3:18859",
                                      "172.16.5.5:18859"}));
}

TEST(Lan, DirectAddressAndSite) {
  struct Case {
    std::string value;
    std::string site;  // empty: refused
  };
  // The spelling is strict: no outer space, no leading zero in an octet or in the port, and a port
  // from 1 to 65535. Loopback and private IPv4 pass. IPv6 is refused even in the mapped form that
  // lanChoices accepts from an adapter.
  std::vector<Case> cases = {
      {"192.168.1.23:18859", "https://192.168.1.23:18859"},
      {"127.0.0.1:18859", "https://127.0.0.1:18859"},
      {"10.0.0.1:1", "https://10.0.0.1:1"},
      {"172.31.255.255:65535", "https://172.31.255.255:65535"},
      {"8.8.8.8:443", ""},
      {"192.168.1.23", ""},
      {"192.168.1.23:0", ""},
      {"[fd00::1]:18859", ""},
      {"[::ffff:192.168.1.2]:1", ""},
      {"192.168.01.23:18859", ""},
      {"192.168.1.23:018859", ""},
      {"192.168.1.23:18859x", ""},
      {"172.32.0.1:80", ""},
      {"192.168.1.256:80", ""},
      {"192.168.1:80", ""},
      {" 192.168.1.23:18859", ""},
      {"192.168.1.23:65536", ""},
  };
  // Offers no LAN candidates, so a result for a written address cannot have come from the list.
  // The word "auto" is what needs one.
  auto none = [] { return std::vector<std::string>{}; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto site = directSite(c.value, none);
    if (c.site.empty()) {
      ASSERT_FALSE(site) << *site;
      EXPECT_TRUE(site.error().Is(errDirectAddressError()));
    } else {
      ASSERT_TRUE(site) << site.error().Text();
      EXPECT_EQ(*site, c.site);
      // What directSite produces must be readable by directAddress, since the site is the form
      // stored as the server.
      EXPECT_TRUE(directAddress(*site));
    }
  }
  EXPECT_FALSE(directAddress("192.168.1.23:18859"));  // the scheme is part of a site
  auto ep = directAddress("https://192.168.1.23:18859");
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->port, 18859);
  EXPECT_EQ(ep->ip, (std::array<uint8_t, 4>{192, 168, 1, 23}));
  // With nothing to pick from, "auto" gets a message about the network connection, not the one
  // about how to write an address.
  auto auto_none = directSite("auto", none);
  ASSERT_FALSE(auto_none);
  EXPECT_EQ(auto_none.error().Text(), "未找到可用的局域网 IPv4。请连接 Wi-Fi 或网线，或改用中继");
}

TEST(Lan, ChooseAsksUntilValid) {
  auto ctx = Context::Root();
  {
    FakeConsole fc;
    // With no candidates the call must fail at once. No input line is queued, so a prompt here
    // would have nothing to read.
    auto r = RunSync(chooseLAN(ctx, fc.con, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "没有找到可用的局域网地址，请使用默认中继，或连接 Wi-Fi 后再试");
  }
  {
    FakeConsole fc;
    EXPECT_EQ(RunSync(chooseLAN(ctx, fc.con, {"10.0.0.2:18859"})).value(), "10.0.0.2:18859");
    EXPECT_EQ(fc.Text(), "");  // no menu for one candidate
  }
  std::vector<std::string> three = {"10.0.0.1:18859", "10.0.0.2:18859", "10.0.0.3:18859"};
  {
    FakeConsole fc;
    // Answers are queued before the call because RunSync returns only when the choice is finished.
    // "4" is beyond the three entries and "x" is no number, so both lead to another prompt; " 3 "
    // is accepted with its spaces.
    fc.lines->push("4");
    fc.lines->push("x");
    fc.lines->push(" 3 ");
    EXPECT_EQ(RunSync(chooseLAN(ctx, fc.con, three)).value(), "10.0.0.3:18859");
    // The menu appears once and the prompt three times, once for each line read. A wrong answer
    // brings no extra message.
    EXPECT_EQ(fc.Text(),
              "选择手机可访问的电脑网卡地址\n  1. 10.0.0.1:18859\n  2. 10.0.0.2:18859\n  3. "
              "10.0.0.3:18859\n"
              "输入序号，回车选择 1 > 输入序号，回车选择 1 > 输入序号，回车选择 1 > ");
  }
  {
    FakeConsole fc;
    // An empty line is the Enter key alone and takes the first entry, which is the best-ranked one
    // when the list comes from lanChoices.
    fc.lines->push("");
    EXPECT_EQ(RunSync(chooseLAN(ctx, fc.con, three)).value(), "10.0.0.1:18859");
  }
  {
    FakeConsole fc;
    // Closed input must end the loop with an error of its own kind. Treated as a wrong answer it
    // would be asked for again without end, and treated as an empty line it would silently pick
    // the first address.
    fc.lines->Close();
    auto r = RunSync(chooseLAN(ctx, fc.con, three));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errNoInput()));
  }
}

}  // namespace
}  // namespace pellio::companion
