// The QR code of the pairing link, as a module matrix and as terminal text.
//
// Thread safety: plain functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellio::companion {

// Light modules around the code on each side.
inline constexpr int kQuietZoneModules = 4;
// Widest matrix (quiet zone included) a terminal can show: version 13.
inline constexpr size_t kMaxQrModules = 78;

// [row][column], true for a dark module; square, quiet zone included.
using qrMatrix = std::vector<std::vector<bool>>;

// The standard QR code of `text` at error-correction level M (never raised),
// in the smallest version that holds it; nothing when it does not fit.
std::optional<qrMatrix> encodeQR(std::string_view text);

// Whether COLORFGBG says the terminal's background is light.
bool lightBackground(const std::optional<std::string>& colorfgbg);

// The matrix two rows per text line with half blocks; `dark_is_ink` draws the
// dark modules in the terminal's foreground colour.
std::string renderQR(const qrMatrix& m, bool dark_is_ink);

}  // namespace pellio::companion
