/*
 * Checks the JSON form of requests and responses, and the table of operations. Responses are
 * compared with exact strings, which fixes the key order, the empty fields left out and the
 * escaping; some are also decoded again to show that nothing is lost. Requests go through a round
 * trip and then a table of texts, each paired with the request it must yield or marked as refused.
 * The tests share two small helpers and no state, so they can run in any order.
 */
#include "rpc/records.h"

#include <gtest/gtest.h>

#include <set>

#include "base/text.h"

namespace pellio::rpc {
namespace {

// A failed encoding is recorded here and comes back as an empty string, so the caller's comparison
// fails as well instead of reading a missing value.
std::string Enc(const Response& r) {
  auto s = Encode(r);
  EXPECT_TRUE(s);
  return s ? *s : "";
}

TEST(ResponseJson, KeysInOrderEmptyOnesLeftOutCanSendAlways) {
  Response empty;  // e.g. a "stop" that succeeded
  EXPECT_EQ(Enc(empty), R"({"canSend":false})");
  EXPECT_EQ(Enc(ErrorResponse("请求无效，请刷新后重试")),
            R"({"error":"请求无效，请刷新后重试","canSend":false})");

  Response list;  // a list without conversations, but with a next page
  list.Next = "c2";
  EXPECT_EQ(Enc(list), R"({"next":"c2","canSend":false})");

  Response full;
  full.Received = 5;
  full.Projects = {{"p1", "/w"}};
  full.Error = "e";
  full.Threads = {{"t1", "T", "/w", 17, false, false}};
  full.Next = "n";
  // Inside a nested record nothing is left out: the empty title, the zero and the false flags are
  // all written. Leaving out empty values applies to the top level only, with canSend as the
  // exception there.
  full.Thread = Thread{"t1", "", "", 0, true, false};
  full.Messages = {{"m1", "assistant", ""}};
  full.Turn = "u1";
  full.Approvals = {{"a1", "command", "ls"}};
  full.CanSend = true;
  EXPECT_EQ(Enc(full),
            R"({"received":5,"projects":[{"id":"p1","path":"/w"}],"error":"e",)"
            R"("threads":[{"id":"t1","title":"T","project":"/w","updated":17,"running":false,)"
            R"("archived":false}],"next":"n","thread":{"id":"t1","title":"","project":"",)"
            R"("updated":0,"running":true,"archived":false},"messages":[{"id":"m1",)"
            R"("role":"assistant","text":""}],"turn":"u1","approvals":[{"id":"a1",)"
            R"("kind":"command","detail":"ls"}],"canSend":true})");
}

TEST(ResponseJson, MarkupCharactersAreEscapedInsideStrings) {
  Response r;
  r.Messages = {{"m", "user", "<b>a & b</b>"}};
  EXPECT_EQ(
      Enc(r),
      R"({"messages":[{"id":"m","role":"user","text":"\u003cb\u003ea \u0026 b\u003c/b\u003e"}],)"
      R"("canSend":false})");
  auto back = DecodeResponse(Enc(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

// One malformed byte in a field must not make the phone refuse the whole
// record: each is sent as U+FFFD and the rest arrives as it was.
TEST(ResponseJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  Response r;
  r.Projects = {{"p", "/home/u/caf\xe9"}};
  // Each bad byte gets a replacement of its own, so ff fe becomes two U+FFFD, while the valid
  // Chinese character after them passes unchanged.
  r.Threads = {{"t", "ti\xff\xfetle 好"}};
  auto text = Enc(r);
  EXPECT_TRUE(ValidUtf8(text)) << text;
  auto back = DecodeResponse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Projects[0].Path, "/home/u/caf\uFFFD");
  EXPECT_EQ(back->Threads[0].Title, "ti\uFFFD\uFFFDtle 好");
  Request q;
  q.Op = "send";
  // The byte c3 opens a two-byte sequence that the end of the string cuts off, and it too becomes
  // one U+FFFD. Encoding a request repairs such bytes, whereas DecodeRequest refuses a text that
  // contains them.
  q.Text = "a\xc3";
  auto sent = Encode(q);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, "{\"op\":\"send\",\"text\":\"a\uFFFD\"}");
}

// The values are matched to fields by position, so they must follow the order in which Request
// declares them. Each one differs from its default, because a field left at its default is not
// written and its loss in the round trip would go unnoticed.
Request Full() {
  return Request{"upload", "p",    "t",     "c", true, "s",  "x",    "u",  "a",
                 true,     "0123", "f.txt", 10,  4,    "ab", "QQ==", "att"};
}

TEST(RequestJson, EncodesOnlyWhatIsSetAndDecodesBack) {
  Request r;
  r.Op = "list";
  EXPECT_EQ(*Encode(r), R"({"op":"list"})");
  // An empty op is still written, unlike the other fields.
  EXPECT_EQ(*Encode(Request{}), R"({"op":""})");
  auto s = Encode(Full());
  ASSERT_TRUE(s);
  EXPECT_EQ(
      *s, R"({"op":"upload","project":"p","thread":"t","cursor":"c","archived":true,)"
          R"("search":"s","text":"x","turn":"u","approval":"a","allow":true,"upload":"0123",)"
          R"("name":"f.txt","size":10,"offset":4,"sha256":"ab","data":"QQ==","attachment":"att"})");
  auto back = DecodeRequest(*s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Full());
}

TEST(RequestDecoder, AcceptsOnlyOneObjectOfKnownKeysAndRightTypes) {
  struct Case {
    std::string text;
    bool ok;
    Request want;  // when ok
  };
  auto op = [](std::string o) {
    Request r;
    r.Op = std::move(o);
    return r;
  };
  Request search = op("list");
  search.Search = "x";
  Request sized = op("upload");
  // A negative size decodes: the decoder checks the type of a number, not whether it makes sense
  // as a size.
  sized.Size = -1;
  Request big = op("upload");
  // This is 2^63 - 1, the largest signed 64-bit value. The table also holds 2^63, one more, which
  // must be refused and not wrapped or rounded.
  big.Offset = 9223372036854775807;
  // The third value counts only for rows that decode. A null leaves the field at its default but
  // still uses up its key, so "text":null followed by "text":"x" is a duplicate. Integers must be
  // written plainly: 1e2 is refused although it equals 100. The U+017F row is split into two
  // literals because the e and a after \xBF are hex digits and would otherwise be read as part of
  // the escape.
  const std::vector<Case> cases = {
      {R"({"op":"list"})", true, op("list")},
      {" \t\r\n{\"op\":\"list\"}\n ", true, op("list")},
      {R"({})", true, op("")},
      {R"({"op":null,"text":null})", true, op("")},
      {R"({"OP":"read"})", true, op("read")},  // case-insensitive key
      {R"({"op":"LIST"})", true, op("LIST")},  // values keep their case
      // A key named twice, exactly or in another letter case, even inside
      // a value or spelled with an escape: the copy that counts would
      // depend on the reader.
      {R"({"op":"a","OP":"b"})", false, {}},
      {R"({"op":"list","op":"send"})", false, {}},
      {R"({"op":"list","\u006fp":"send"})", false, {}},
      {R"({"op":"list","text":null,"text":"x"})", false, {}},
      {"{\"op\":\"list\",\"\xC5\xBF"
       "earch\":\"x\"}",
       true, search},  // U+017F folds to s
      {R"({"op":"upload","size":-1})", true, sized},
      {R"({"op":"upload","offset":9223372036854775807})", true, big},
      {R"({"op":"list","extra":1})", false, {}},          // unknown key
      {R"({"op":"list"}{"op":"list"})", false, {}},       // two objects
      {R"({"op":"list"} x)", false, {}},                  // trailing data
      {"{\"op\":\"li\xFFst\"}", false, {}},               // invalid UTF-8 in a string
      {"{\"op\":\"list\"}\xC0", false, {}},               // invalid UTF-8 after it
      {R"({"op":"list","archived":"true"})", false, {}},  // wrong types
      {R"({"op":"list","archived":1})", false, {}},
      {R"({"op":1})", false, {}},
      {R"({"op":"upload","size":1.5})", false, {}},
      {R"({"op":"upload","size":1e2})", false, {}},
      {R"({"op":"upload","size":9223372036854775808})", false, {}},
      {R"({"op":"list","text":{"a":1}})", false, {}},
      {R"({"op":"list","thread":["t"]})", false, {}},
      {R"(null)", false, {}},
      {R"([{"op":"list"}])", false, {}},
      {R"("list")", false, {}},
      {"", false, {}},
      {R"({"op":"list")", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = DecodeRequest(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, c.want);
    } else {
      // Bad JSON, bad UTF-8, an unknown key and a wrong type all give the same kind of error, so a
      // caller cannot tell them apart by kind.
      EXPECT_TRUE(r.error().Is(FormatError()));
    }
  }
}

TEST(Operations, TableNamesEveryOperationAndTheReadOnlyOnes) {
  std::set<std::string> read_only, all;
  for (const auto& o : kOperations) {
    all.insert(std::string(o.op));
    if (o.allowedReadOnly) read_only.insert(std::string(o.op));
    // The lookup must return the address of this very entry, which is why the loop takes
    // references. If two entries shared a name, one of them would fail here.
    EXPECT_EQ(FindOperation(o.op), &o);
  }
  // Adding an operation means raising this count, and one allowed in read-only mode must also join
  // the set below.
  EXPECT_EQ(all.size(), 9u);
  EXPECT_EQ(read_only, (std::set<std::string>{"list", "read"}));
  // Names are matched with their case. A request with the op "LIST" decodes, as the table above
  // shows, but finds no operation here.
  EXPECT_EQ(FindOperation("LIST"), nullptr);
  EXPECT_EQ(FindOperation(""), nullptr);
  const Operation* upload = FindOperation("upload");
  ASSERT_NE(upload, nullptr);
  // The fields value is a set of bits, tested here both ways: offset belongs to upload but not to
  // read, and attachment to send but not to stop.
  EXPECT_TRUE(upload->fields & kFieldOffset);
  EXPECT_FALSE(FindOperation("read")->fields & kFieldOffset);
  EXPECT_TRUE(FindOperation("send")->fields & kFieldAttachment);
  EXPECT_FALSE(FindOperation("stop")->fields & kFieldAttachment);
}

}  // namespace
}  // namespace pellio::rpc
