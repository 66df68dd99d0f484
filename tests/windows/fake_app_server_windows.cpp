// A stand-in for the Codex app-server, built for Windows: the real one does
// not run under Wine. Installed as "codex.exe" on the PATH of a connector
// under test. It reads JSON-RPC lines on standard input and answers every
// request: "initialize" as Codex does, "thread/list" with no conversations,
// anything else with an empty object. Notifications and answers to its own
// (never sent) requests are ignored. It ends at the end of its input.
#include <windows.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/src.hpp>
#include <string>

namespace json = boost::json;

namespace {

void Send(const json::object& o) {
  std::string line = json::serialize(o) + "\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &n,
            nullptr);
}

void Answer(const std::string& line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return;
  const json::object& msg = v.get_object();
  const json::value* id = msg.if_contains("id");
  const json::value* method = msg.if_contains("method");
  if (id == nullptr || method == nullptr || !method->is_string()) return;
  json::object result;
  if (method->get_string() == "initialize") {
    result["codexHome"] = "C:\\codex-home";
    result["userAgent"] = "fake-app-server";
  } else if (method->get_string() == "thread/list") {
    result["data"] = json::array();
    result["nextCursor"] = nullptr;
  }
  Send(json::object{{"id", *id}, {"result", std::move(result)}});
}

}  // namespace

int wmain() {
  std::string pending;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
    pending.append(buf, n);
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      Answer(pending.substr(0, eol));
      pending.erase(0, eol + 1);
    }
  }
  return 0;
}
