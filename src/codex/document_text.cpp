// The text of an upload: plain UTF-8 text, or the words of a Word document.
//
// A Word document is a ZIP archive whose "word/document.xml" holds the body.
// Both layers come from the phone and may be built to hurt: a few kilobytes
// of archive can inflate to gigabytes, and XML can declare entities that
// expand without end or point outside. So the member is inflated as a
// stream and the XML reader never sees more than 4 MiB of it; the reading
// stops as soon as enough text for Codex has been collected; and a document
// that declares any entity stops being read there.
#include <expat.h>
#include <zip.h>

#include <array>
#include <memory>

#include "base/text.h"
#include "codex/attachment.h"
#include "codex/upload.h"

namespace pellio::codex {

namespace {

// Bytes of "word/document.xml" the XML reader may see.
constexpr size_t kMaxDocumentXmlBytes = 4 * 1024 * 1024;
constexpr size_t kReadChunkBytes = 64 * 1024;
constexpr char kNamespaceSeparator = '\x01';
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool isPlainText(std::string_view data) {
  return data.find('\0') == std::string_view::npos && ValidUtf8(data);
}

// The local part of an expat name ("namespace\x01local" or "local").
std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  size_t sep = n.rfind(kNamespaceSeparator);
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

// Collects the text of "t" elements, a line per "p" paragraph.
struct collector {
  XML_Parser parser = nullptr;
  std::string text;     // complete "t" elements and paragraph ends
  std::string current;  // the "t" element being read
  int depthInT = 0;     // 0 outside a "t"; 1 directly inside it
  bool done = false;    // enough text, or the document may not be read on

  void stop() {
    done = true;
    XML_StopParser(parser, XML_FALSE);
  }
  void checkFull() {
    if (text.size() > kMaxInlineTextBytes) stop();
  }

  static void onStart(void* self, const XML_Char* name, const XML_Char**) {
    auto* c = static_cast<collector*>(self);
    if (c->depthInT > 0) {
      ++c->depthInT;  // an element inside a "t": its text is not the t's own
    } else if (localName(name) == "t") {
      c->depthInT = 1;
      c->current.clear();
    }
  }
  static void onEnd(void* self, const XML_Char* name) {
    auto* c = static_cast<collector*>(self);
    if (c->depthInT > 0) {
      if (--c->depthInT == 0) {
        c->text += c->current;
        c->checkFull();
      }
      return;
    }
    if (localName(name) == "p") {
      c->text += '\n';
      c->checkFull();
    }
  }
  static void onText(void* self, const XML_Char* s, int len) {
    auto* c = static_cast<collector*>(self);
    if (c->depthInT == 1) c->current.append(s, static_cast<size_t>(len));
  }
  // Entities are where XML bombs and references to outside files live; a
  // document body has no use for them.
  static void onEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<collector*>(self)->stop();
  }
};

struct zipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct zipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct parserFree {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// The open member "word/document.xml" of the archive in `data`, or nothing.
// The archive keeps a view of `data`, which must outlive it.
struct openMember {
  std::unique_ptr<zip_t, zipCloser> archive;
  std::unique_ptr<zip_file_t, zipFileCloser> file;
};

std::optional<openMember> openDocumentXml(std::string_view data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  zip_error_fini(&err);
  if (src == nullptr) return std::nullopt;
  zip_error_init(&err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (z == nullptr) {
    zip_source_free(src);
    return std::nullopt;
  }
  openMember m;
  m.archive.reset(z);
  m.file.reset(zip_fopen(z, "word/document.xml", 0));
  if (!m.file) return std::nullopt;
  return m;
}

std::string documentText(std::string_view data) {
  auto member = openDocumentXml(data);
  if (!member) return {};
  std::unique_ptr<XML_ParserStruct, parserFree> parser(
      XML_ParserCreateNS(nullptr, kNamespaceSeparator));
  if (!parser) return {};
  collector c;
  c.parser = parser.get();
  XML_SetUserData(parser.get(), &c);
  XML_SetElementHandler(parser.get(), collector::onStart, collector::onEnd);
  XML_SetCharacterDataHandler(parser.get(), collector::onText);
  XML_SetEntityDeclHandler(parser.get(), collector::onEntity);
  // Never read an external DTD or entity, whatever the document asks for.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  std::array<char, kReadChunkBytes> buf;
  size_t fed = 0;
  // Inflated piece by piece: a bomb is cut off at the limit, whatever size
  // its header claims.
  while (!c.done && fed < kMaxDocumentXmlBytes) {
    size_t want = std::min(buf.size(), kMaxDocumentXmlBytes - fed);
    zip_int64_t n = zip_fread(member->file.get(), buf.data(), want);
    if (n <= 0) break;  // the end of the member, or damage: the text so far stands
    fed += static_cast<size_t>(n);
    if (XML_Parse(parser.get(), buf.data(), static_cast<int>(n), XML_FALSE) != XML_STATUS_OK)
      break;  // malformed XML (or stopped by a handler) ends the reading
  }
  // A "t" element left open by the end of the data or an error is dropped;
  // what was complete before it is kept.
  return std::string(TrimUnicodeSpace(c.text));
}

}  // namespace

std::string upload::text() const {
  if (isPlainText(data)) {
    std::string_view t = data;
    if (t.starts_with(kUtf8Bom)) t.remove_prefix(kUtf8Bom.size());
    return std::string(t);
  }
  if (lowerExtension(name) == ".docx") return documentText(data);
  return {};
}

}  // namespace pellio::codex
