// Word documents built in memory for tests: ZIP archives of chosen
// members, deflated, as a word processor would write them.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellio::codex::fixture {

// Builds the smallest archive that passes for a Word document here: a content-types member and
// word/document.xml, whose body sits between this opening and kClose. Tests join paragraph()
// results into a body and pass it to docx(), which leaves the packing to zipOf(). Text goes into
// the XML as given, so callers must escape markup themselves.
inline constexpr std::string_view kOpen =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    "<w:body>";
inline constexpr std::string_view kClose = "</w:body></w:document>";

// A ZIP archive of the given members, deflated, built in memory.
inline std::string zipOf(const std::vector<std::pair<std::string, std::string>>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_close() gives up the archive's hold on this source, so a second reference is needed to
  // read the finished bytes afterwards. zip_source_free() below releases it. The members' bytes
  // are only borrowed and must last until zip_close().
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, content] : members) {
    zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 1);
  }
  EXPECT_EQ(zip_close(z), 0);
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(size), '\0');
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

inline std::string docx(std::string_view body) {
  return zipOf(
      {{"[Content_Types].xml", "<Types/>"},
       {"word/document.xml", std::string(kOpen) + std::string(body) + std::string(kClose)}});
}

inline std::string paragraph(std::string_view text) {
  return "<w:p><w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r></w:p>";
}

}  // namespace pellio::codex::fixture
