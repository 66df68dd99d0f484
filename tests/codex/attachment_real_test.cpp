// Files sent with a message to the real Codex app-server: what the scripted
// model is asked shows the text of a text file, the picture, and the words
// of a Word document in the turn's input.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "codex/client.h"
#include "codex/zip_fixture.h"
#include "codex_fixture.h"
#include "crypto/crypto.h"
#include "upload_request.h"

namespace pellio::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A whole 1 x 1 PNG picture.
constexpr std::string_view kTinyPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

class RealAttachment : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = fixture::MockModel::Start(io_, tmp_.Path());
    ASSERT_NE(model_, nullptr) << "the scripted model did not start";
    proj_ = tmp_.Make("proj");
    tmp_.Make("proj/.git");
    home_ = fixture::WriteCodexHome(io_, tmp_.Make("home"), model_->port(), {proj_});
    ASSERT_FALSE(home_.empty());
    Client::Options o;
    o.dirs = pseudoDirs::from(tmp_ / "cfg", tmp_ / "cache");
    o.channel = fixture::RealCodexOptions(home_);
    std::vector<std::string> projects{proj_};
    auto c = io_.Await(Client::New(io_.executor(), Context::Root(), projects, false, o));
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
  }
  void TearDown() override {
    if (client_) io_.Await(client_->Close());
  }

  rpc::Response handle(rpc::Request r) {
    return io_.Await(client_->Handle(Context::Root(), std::move(r)));
  }

  std::string upload(const std::string& name, std::string_view bytes) {
    rpc::Request r = fixture::WholeUpload(name, bytes);
    EXPECT_EQ(handle(r).Received, r.Size);
    return r.Upload;
  }

  // True when a text inside `v` holds `needle`.
  static bool holds(const json::value& v, std::string_view needle) {
    if (v.is_string()) return std::string_view(v.as_string()).find(needle) != std::string::npos;
    if (v.is_array()) {
      for (const auto& e : v.as_array())
        if (holds(e, needle)) return true;
    }
    if (v.is_object()) {
      for (const auto& kv : v.as_object())
        if (holds(kv.value(), needle)) return true;
    }
    return false;
  }

  // True once a request to the model holds `needle` in one of its texts
  // (bounded wait; the model logs each request as it arrives).
  bool modelSaw(std::string_view needle) {
    for (int i = 0; i < 2400; ++i) {
      std::ifstream log(tmp_ / "mock-model.jsonl");
      std::string line;
      while (std::getline(log, line)) {
        boost::system::error_code ec;
        json::value v = json::parse(line, ec);
        if (!ec && holds(v, needle)) return true;
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  fixture::IoThreads io_;
  fixture::TempDir tmp_;
  std::unique_ptr<fixture::MockModel> model_;
  std::string proj_, home_;
  std::shared_ptr<Client> client_;
};

TEST_F(RealAttachment, TextPictureAndWordDocumentReachTheModel) {
  struct Case {
    const char* what;
    std::string name;
    std::string bytes;
    std::string seen;  // what the model's request must hold
  };
  const Case cases[] = {
      {"text file", "notes.txt", "the build failed at step seven",
       "the build failed at step seven"},
      {"picture", "dot.png", *crypto::Base64Decode(kTinyPng),
       "data:image/png;base64," + std::string(kTinyPng)},
      {"Word document", "report.docx", fixture::docx(fixture::paragraph("quarterly figures rose")),
       "quarterly figures rose"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(model_->Enqueue(R"([{"kind":"text","text":"seen"}])")) << c.what;
    rpc::Request create;
    create.Op = "create";
    create.Project = projectId(proj_);
    create.Text = "please look";
    create.Attachment = upload(c.name, c.bytes);
    auto r = handle(create);
    ASSERT_EQ(r.Error, "") << c.what;
    EXPECT_NE(r.Turn, "") << c.what;
    EXPECT_TRUE(modelSaw(c.seen)) << c.what;
    EXPECT_TRUE(modelSaw("please look\n\n[Pellio附件] \"" + c.name + "\"")) << c.what;
  }
}

}  // namespace
}  // namespace pellio::codex
