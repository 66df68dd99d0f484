#include "companion/qr.h"

#include <qrcodegen.h>

#include <cstdint>
#include <cstdlib>

#include "companion/console.h"
#include "crypto/crypto.h"

namespace pellio::companion {
namespace {

constexpr std::string_view kPairScheme = "pellio://pair/";
constexpr std::string_view kScanLine = "打开Pellio App，点「扫一扫连接电脑」，对准下方二维码。";
constexpr std::string_view kFull = "█", kUpper = "▀", kLower = "▄";

}  // namespace

std::optional<qrMatrix> encodeQR(std::string_view text) {
  std::vector<uint8_t> qr(qrcodegen_BUFFER_LEN_MAX), scratch(qrcodegen_BUFFER_LEN_MAX);
  // Automatic raising of the error-correction level is off: scanners and the
  // window expect level M exactly.
  if (!qrcodegen_encodeText(std::string(text).c_str(), scratch.data(), qr.data(),
                            qrcodegen_Ecc_MEDIUM, qrcodegen_VERSION_MIN, qrcodegen_VERSION_MAX,
                            qrcodegen_Mask_AUTO, false)) {
    return std::nullopt;  // too long for any version
  }
  int size = qrcodegen_getSize(qr.data());
  int n = size + 2 * kQuietZoneModules;
  qrMatrix m(n, std::vector<bool>(n, false));
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      m[y + kQuietZoneModules][x + kQuietZoneModules] = qrcodegen_getModule(qr.data(), x, y);
  return m;
}

bool lightBackground(const std::optional<std::string>& colorfgbg) {
  if (!colorfgbg) return false;
  return colorfgbg->ends_with(";15") || colorfgbg->ends_with(";7");
}

std::string renderQR(const qrMatrix& m, bool dark_is_ink) {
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

std::string pairingLink(std::string_view connection) {
  return std::string(kPairScheme) + crypto::Base64UrlEncode(connection);
}

void printQR(textSink& out, std::string_view connection, std::optional<std::string> colorfgbg) {
  // Into a pipe, a file or the window's line splitter the blocks would only be
  // noise; the connection string printed before still lets the user paste it.
  if (!out.isTerminal()) return;
  auto m = encodeQR(pairingLink(connection));
  if (!m || m->size() > kMaxQrModules) return;
  // A code wider than the terminal wraps into noise that no scanner reads:
  // say so instead, and leave the user the connection string printed after.
  if (auto columns = out.columns(); columns && m->size() > *columns) {
    printLine(out, "终端只有 " + std::to_string(*columns) + " 列，放不下 " +
                       std::to_string(m->size()) +
                       " 列宽的二维码。请加宽窗口后重新启动，或在手机上手动粘贴下方的连接串。");
    return;
  }
  // On a dark background the light modules are drawn, so the code shows dark
  // on light as scanners expect.
  std::string text(kScanLine);
  text += '\n';
  text += renderQR(*m, lightBackground(colorfgbg));
  out.Write(text);
}

void printQR(textSink& out, std::string_view connection) {
  const char* v = std::getenv("COLORFGBG");
  printQR(out, connection, v ? std::optional<std::string>(v) : std::nullopt);
}

}  // namespace pellio::companion
