// The parsed command line, its parser, the rules that apply it to the pairing
// state, and the resolution of project folders.
//
// Thread safety: plain values and functions; prepare() runs on one task.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/state.h"

namespace pellio::companion {

class console;
class textSink;

struct options {
  bool graphical = false;  // set by the window face only
  std::string server;      // -server
  std::string name;        // -name
  std::string path;        // -state
  std::string direct;      // -direct: "auto" or "<ipv4>:<port>"
  bool reset = false;      // -reset
  bool readOnly = false;   // -read-only
  bool follow = false;     // -follow-codex
  bool lan = false;        // -lan
  // -project, in the order given. Nothing: never given (distinct from given
  // once with an empty value).
  std::optional<std::vector<std::string>> projects;
};

// Distinguished result of parse(): help was requested (the usage text was
// printed).
const Error& errHelpRequested();

// Parses the arguments after the program path. Messages of the parser and the
// usage text go to `output`. Errors: errHelpRequested(), or a malformed command
// line (already reported on `output`).
Result<options> parse(const std::vector<std::string>& arguments, textSink& output);

// What prepare() needs from outside, replaceable in tests.
struct prepareEnv {
  // The relay a new pairing uses when no -server or -direct is given.
  std::string defaultRelay;
  // The LAN candidates (see lan.h); defaults to directChoices.
  std::function<std::vector<std::string>()> lanChoices;
  // `n` random bytes as lowercase hex; defaults to link's Random.
  std::function<std::string(size_t)> random;
};
// The environment of the real program.
prepareEnv defaultPrepareEnv();

// Applies the options to the loaded state `loaded` (nothing: no pairing yet)
// and returns the state to run with. Only the -lan choice talks to `con`.
awaitable<Result<state>> prepare(ContextPtr ctx, const std::optional<state>& loaded, console& con,
                                 const options& opts, const prepareEnv& env);

// Resolves project folders: absolute, links resolved, existing directories,
// no roots, duplicates dropped (first wins). One empty entry means none.
Result<std::vector<std::string>> projectPaths(const std::vector<std::string>& list);

}  // namespace pellio::companion
