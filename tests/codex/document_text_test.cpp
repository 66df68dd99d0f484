// The text of an upload: plain text, and Word documents both sound and
// built to hurt (a bomb, damage, malformed XML, entities).
#include <gtest/gtest.h>

#include "codex/upload.h"
#include "codex/zip_fixture.h"

namespace pellio::codex {
namespace {

using fixture::docx;
using fixture::kClose;
using fixture::kOpen;
using fixture::paragraph;
using fixture::zipOf;

std::string textOf(std::string name, std::string data) {
  upload u;
  u.name = std::move(name);
  u.size = static_cast<int64_t>(data.size());
  u.data = std::move(data);
  return u.text();
}

TEST(UploadText, PlainTextAndSoundDocuments) {
  struct Case {
    const char* what;
    std::string name;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"UTF-8 text, whole", "a.bin", "  第一行\n第二行  ", "  第一行\n第二行  "},
      {"byte order mark dropped", "a.txt", "\xEF\xBB\xBFhello", "hello"},
      {"a zero byte is not text", "a.txt", std::string("a\0b", 3), ""},
      {"not UTF-8", "a.txt", "caf\xE9", ""},
      {"paragraphs and runs", "Report.DOCX",
       docx(paragraph("Hello") +
            "<w:p><w:r><w:t>Wor</w:t></w:r><w:r><w:t>ld &amp; more</w:t>"
            "</w:r></w:p>" +
            paragraph("  ")),
       "Hello\nWorld & more"},
      {"a document without the .docx name", "report.zip", docx(paragraph("x")), ""},
      {"no document member", "a.docx", zipOf({{"word/other.xml", "<x/>"}}), ""},
      {"damaged archive", "a.docx", std::string("PK\x03\x04\x00\xFF not a zip", 16), ""},
      {"an archive cut short", "a.docx", docx(paragraph("x")).substr(0, 60), ""},
      {"malformed XML keeps what came before", "a.docx",
       docx(paragraph("kept") + "<w:p><w:t>lost</w:x></w:p>" + paragraph("after")), "kept"},
      {"a t element cut by damage is dropped", "a.docx",
       zipOf({{"word/document.xml", std::string(kOpen) + paragraph("kept") + "<w:p><w:t>half"}}),
       "kept"},
  };
  for (const Case& c : cases) EXPECT_EQ(textOf(c.name, c.data), c.want) << c.what;
}

TEST(UploadText, EntitiesAreNeverExpandedNorFetched) {
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY a "lol">)"
      R"(<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>)"
      R"(<w:document xmlns:w="w"><w:body><w:p><w:t>&c;</w:t></w:p></w:body></w:document>)";
  const std::string external =
      R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY x SYSTEM "file:///etc/hostname">]>)"
      R"(<w:document xmlns:w="w"><w:body><w:p><w:t>&x;</w:t></w:p></w:body></w:document>)";
  for (const std::string& xml : {laughs, external}) {
    std::string got = textOf("a.docx", zipOf({{"word/document.xml", xml}}));
    EXPECT_EQ(got, "") << xml;
  }
}

TEST(UploadText, ReadingStopsAtTheTextAndXmlLimits) {
  // Enough text: reading stops just past 48 KiB, however long the document.
  std::string body;
  for (int i = 0; i < 20000; ++i) body += paragraph("some words of text");
  std::string got = textOf("a.docx", docx(body));
  // Reading stopped just past 48 KiB (the trailing line end is trimmed).
  EXPECT_GE(got.size(), 49152u - 20);
  EXPECT_LT(got.size(), 49152u + 20);

  // A bomb: a small archive whose member inflates to 64 MiB. Only its
  // first 4 MiB are read: the words behind them never appear.
  std::string filler;
  filler.reserve(64u << 20);
  filler += kOpen;
  filler += paragraph("early");
  while (filler.size() < (64u << 20)) filler += "<w:x/>";
  filler += paragraph("late");
  filler += kClose;
  std::string bomb = zipOf({{"word/document.xml", filler}});
  filler.clear();
  filler.shrink_to_fit();
  EXPECT_LT(bomb.size(), 1u << 20);
  EXPECT_EQ(textOf("bomb.docx", bomb), "early");
}

}  // namespace
}  // namespace pellio::codex
