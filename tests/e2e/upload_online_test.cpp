// A file sent from the phone stand-in end to end: a 10 MiB log uploaded
// chunk by chunk through pellio-relay and the connector, attached to a new
// conversation, and found by the real Codex CLI in its turn: the scripted
// model's request names the file, carries the start of its text and the
// path of the connector's copy, which holds every byte the phone sent.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/online_fixture.h"

namespace pellio::e2e {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBigLogBytes = 10 * 1024 * 1024;
constexpr std::string_view kBigLogFirstLine = "big log line 0: the build started";
constexpr std::string_view kUploadReply = "the log was read";
constexpr std::string_view kSavedPathMarker = "本轮附件的电脑临时路径为 ";

// Text lines up to exactly `size` bytes, each one different.
std::string BigLog(size_t size) {
  std::string out(kBigLogFirstLine);
  out += "\n";
  for (size_t i = 1; out.size() < size; ++i)
    out += "big log line " + std::to_string(i) + ": still building\n";
  out.resize(size);
  return out;
}

// Every text in `v` that holds `needle`.
void TextsHolding(const json::value& v, std::string_view needle, std::vector<std::string>* out) {
  if (v.is_string()) {
    std::string_view s = v.as_string();
    if (s.find(needle) != std::string_view::npos) out->emplace_back(s);
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) TextsHolding(e, needle, out);
  } else if (v.is_object()) {
    for (const auto& kv : v.as_object()) TextsHolding(kv.value(), needle, out);
  }
}

class OnlineUpload : public Online {
 protected:
  std::string Replies() const override {
    return R"([{"kind": "text", "when": "user", "text": ")" + std::string(kModelReply) +
           R"("}, {"kind": "text", "when": "user", "text": ")" + std::string(kUploadReply) +
           R"("}])";
  }

  // The texts of the model's requests so far that hold `needle`.
  std::vector<std::string> ModelTexts(std::string_view needle) {
    std::vector<std::string> out;
    std::ifstream log(dir_.Path() / "model.jsonl");
    for (std::string line; std::getline(log, line);) {
      boost::system::error_code ec;
      json::value v = json::parse(line, ec);
      if (!ec) TextsHolding(v, needle, &out);
    }
    return out;
  }
};

TEST_F(OnlineUpload, TenMebibyteLogAttachedToAMessageReachesTheTurn) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  json::value choices = Sealed({"projects"});
  const json::value* projects = choices.as_object().if_contains("projects");
  ASSERT_TRUE(projects && projects->is_array() && !projects->as_array().empty()) << choices;
  std::string project(projects->as_array()[0].as_object().at("id").as_string());

  const std::string log = BigLog(kBigLogBytes);
  fs::path file = dir_.Path() / "big.log";
  std::ofstream(file, std::ios::binary) << log;
  json::value created =
      Sealed({"-attach", file.string(), "create", "please read the log", "-project", project});
  ASSERT_TRUE(created.is_object() && !created.as_object().contains("error")) << created;
  std::string thread(created.as_object().at("thread").as_object().at("id").as_string());

  // The turn ends with the model's answer once the model has had the input.
  json::object r;
  for (auto until = Clock::now() + kEventWait; Clock::now() < until;) {
    json::value v = Sealed({"read", thread});
    if (v.is_object()) r = v.as_object();
    const json::value* t = r.if_contains("thread");
    bool running = t && t->is_object() && t->as_object().at("running").as_bool();
    if (!running && r.contains("messages") &&
        json::serialize(r.at("messages")).find(kUploadReply) != std::string::npos)
      break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(json::serialize(r).find(kUploadReply), std::string::npos) << r;

  std::vector<std::string> texts = ModelTexts("[Pellio附件] \"big.log\"（10485760 字节）");
  ASSERT_FALSE(texts.empty()) << "the model never saw the attachment's header";
  const std::string& input = texts.back();
  EXPECT_NE(input.find("please read the log"), std::string::npos) << input.substr(0, 400);
  EXPECT_NE(input.find(kBigLogFirstLine), std::string::npos) << input.substr(0, 400);
  // Only the start of the text is inlined; the whole file is on disk.
  EXPECT_LT(input.size(), 64u * 1024) << "the whole 10 MiB was inlined";

  size_t at = input.find(kSavedPathMarker);
  ASSERT_NE(at, std::string::npos) << input.substr(0, 400);
  boost::system::error_code ec;
  std::string rest = input.substr(at + kSavedPathMarker.size());
  json::value path = json::parse(rest.substr(0, rest.find('\n')), ec);
  ASSERT_TRUE(!ec && path.is_string()) << rest.substr(0, 200);
  std::ifstream saved(std::string(path.as_string()), std::ios::binary);
  ASSERT_TRUE(saved) << path;
  std::string copy((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(copy.size(), log.size());
  EXPECT_TRUE(copy == log) << "the connector's copy differs from what the phone sent";
}

}  // namespace
}  // namespace pellio::e2e
