#include "companion/qr.h"

#include <cstdlib>
#include <qrcodegen.hpp>

#include "companion/console.h"
#include "crypto/crypto.h"

namespace pellio::companion {
namespace {

constexpr std::string_view kPairScheme = "pellio://pair/";
constexpr std::string_view kScanLine = "打开Pellio App，点「扫一扫连接电脑」，对准下方二维码。";
constexpr std::string_view kFull = "█", kUpper = "▀", kLower = "▄";

}  // namespace

std::optional<QrMatrix> EncodeQR(std::string_view text) {
  try {
    auto segs = qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
    // encodeText would raise the error-correction level when there is room;
    // scanners and the window expect level M, so ask for exactly that.
    auto qr = qrcodegen::QrCode::encodeSegments(segs, qrcodegen::QrCode::Ecc::MEDIUM,
                                                qrcodegen::QrCode::MIN_VERSION,
                                                qrcodegen::QrCode::MAX_VERSION, -1, false);
    int size = qr.getSize();
    int n = size + 2 * kQuietZoneModules;
    QrMatrix m(n, std::vector<bool>(n, false));
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        m[y + kQuietZoneModules][x + kQuietZoneModules] = qr.getModule(x, y);
    return m;
  } catch (const std::exception&) {
    return std::nullopt;  // too long for any version
  }
}

bool LightBackground(const std::optional<std::string>& colorfgbg) {
  if (!colorfgbg) return false;
  return colorfgbg->ends_with(";15") || colorfgbg->ends_with(";7");
}

std::string RenderQR(const QrMatrix& m, bool dark_is_ink) {
  std::string out;
  auto ink = [&](size_t row, size_t col) { return m[row][col] == dark_is_ink; };
  for (size_t row = 0; row < m.size(); row += 2) {
    bool pair = row + 1 < m.size();
    for (size_t col = 0; col < m[row].size(); ++col) {
      bool up = ink(row, col), down = pair && ink(row + 1, col);
      out += up && down ? kFull : up ? kUpper : down ? kLower : " ";
    }
    out += '\n';
  }
  return out;
}

std::string PairingLink(std::string_view connection) {
  return std::string(kPairScheme) + crypto::Base64UrlEncode(connection);
}

void printQR(TextSink& out, std::string_view connection, std::optional<std::string> colorfgbg) {
  // Into a pipe, a file or the window's line splitter the blocks would only be
  // noise; the connection string printed before still lets the user paste it.
  if (!out.IsTerminal()) return;
  auto m = EncodeQR(PairingLink(connection));
  if (!m || m->size() > kMaxQrModules) return;
  // On a dark background the light modules are drawn, so the code shows dark
  // on light as scanners expect.
  std::string text(kScanLine);
  text += '\n';
  text += RenderQR(*m, LightBackground(colorfgbg));
  out.Write(text);
}

void printQR(TextSink& out, std::string_view connection) {
  const char* v = std::getenv("COLORFGBG");
  printQR(out, connection, v ? std::optional<std::string>(v) : std::nullopt);
}

}  // namespace pellio::companion
