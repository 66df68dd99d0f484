// Link frames: the one JSON record carried on every WebSocket message between
// a computer and a hub, and the body of every phone call to a hub; plus the
// identifiers, pairing codes and public keys that frames carry.
//
// Thread safety: Frame is a plain value. Every function here may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"

namespace pellio::link {

// Frame types.
inline constexpr std::string_view kTypePair = "pair";
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeCode = "code";
inline constexpr std::string_view kTypeClaim = "claim";
inline constexpr std::string_view kTypeConfirm = "confirm";
inline constexpr std::string_view kTypeReady = "ready";
inline constexpr std::string_view kTypeRevoked = "revoked";
inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeResponse = "response";

// One frame. JSON keys, in the order they are written: "type", "id", "name",
// "os", "code", "owner", "public", "secret", "session", "rid", "at", "box".
// "type" is always written; every other field is left out when empty (empty
// text or 0).
struct Frame {
  std::string Type{};     // frame type (kType...)
  std::string ID{};       // the computer's device ID
  std::string Name{};     // the computer's device name
  std::string OS{};       // "windows" from this connector; hubs also accept "linux"
  std::string Code{};     // pairing code
  int64_t Owner = 0;      // owner number of the phone's account
  std::string Public{};   // a P-256 public key, standard Base64 of the point
  std::string Secret{};   // the computer's credential toward the hub
  std::string Session{};  // ID of one computer connection
  std::string RID{};      // request ID
  int64_t At = 0;         // the phone's clock at the request, Unix seconds
  std::string Box{};      // sealed payload

  bool operator==(const Frame&) const = default;
};

// The frame as one compact JSON object. '<', '>' and '&' inside strings are
// written as \u003c, \u003e, \u0026; bytes that are not valid UTF-8 are written
// as U+FFFD, so the output is always valid UTF-8 JSON.
std::string EncodeFrame(const Frame& f);
// The WebSocket message text of the frame: EncodeFrame(f) followed by "\n".
std::string EncodeFrameMessage(const Frame& f);

// Decodes one frame from `text`: exactly one JSON object, optionally followed
// by white space (so a message's trailing line feed is fine). Keys are matched
// exactly or, failing that, without regard to letter case; unknown keys are
// ignored; a null value leaves its field empty. Fails with NotFrame() on
// invalid JSON or UTF-8, a value that is not an object, a text field whose
// value is not a string, or an integer field whose value is not an integer
// that fits in 64 signed bits.
Result<Frame> DecodeFrame(std::string_view text);

// Decodes a frame that an outside party sent as a request body: as
// DecodeFrame, except that every key must be spelt exactly as the frame's,
// an unknown key fails, and so does a key named twice. The box, the one
// member that may be large, is kept in the storage of `text`.
Result<Frame> DecodeStrictFrame(std::string text);

// The message did not decode as a link frame.
const Error& NotFrame();

// ---------------------------------------------------------------------------
// Limits and closing statuses of the computer's WebSocket.

// The path of the hub's computer socket below its origin.
inline constexpr std::string_view kConnectPath = "/mobile/api/connect";

// The largest message either end of the computer's socket reads: a request
// whose box the encoding escapes still fits, and anything larger ends the
// connection.
inline constexpr size_t kMaxMessageBytes = 66 * 1024;

// Close status for a message that is not a link frame ("invalid payload").
inline constexpr uint16_t kCloseInvalidPayload = 1007;
// Close status of a hub that turns a computer away for now ("try again
// later"); the close reason is one of the texts below.
inline constexpr uint16_t kCloseTryAgainLater = 1013;

// The hub's reasons for turning away a computer that asked to pair, as its
// user reads them.
inline constexpr std::string_view kRefusedTicketsFull = "中继上等待配对的电脑太多，请稍后再试";
inline constexpr std::string_view kRefusedAddressTickets = "来自同一地址的配对请求太多，请稍后再试";
inline constexpr std::string_view kRefusedRegistryFull = "中继的设备记录已满，无法配对新电脑";

// ---------------------------------------------------------------------------
// Identifiers and codes.

inline constexpr size_t kIdBytes = 16;      // device, session, request IDs
inline constexpr size_t kSecretBytes = 32;  // the computer's credential
inline constexpr size_t kCodeDigits = 12;   // pairing code

// Lowercase hexadecimal text of `n` bytes from the cryptographic random source
// (2n characters). A failing source aborts the process.
std::string Random(size_t n);

// A pairing code: a number drawn uniformly from 0 to 10^12 - 1, written as 12
// decimal digits with leading zeros. A failing source aborts the process.
std::string NewCode();

// Decodes a public key written as standard padded Base64 of the uncompressed
// P-256 point (88 characters). Fails on bad Base64, a wrong length, a point
// not on the curve or the point at infinity.
Result<crypto::PublicKey> Public(std::string_view text);

// The textual form of a public key (inverse of Public).
std::string PublicText(const crypto::PublicKey& key);

// The shared patterns (whole string):
// "^[a-f0-9]{32}$": device, session, request and approval IDs.
bool IsHexId32(std::string_view s);
// "^[a-f0-9]{64}$": the computer's secret, digests.
bool IsHex64(std::string_view s);
// "^[0-9]{12}$": pairing codes.
bool IsCode12(std::string_view s);

// Longest device name, in code points.
inline constexpr size_t kMaxDeviceNameChars = 64;
// A device name, as a computer gives it and a hub keeps it: valid UTF-8 of at
// most kMaxDeviceNameChars code points, not blank after trimming Unicode white
// space, with no control or format (Cf) characters.
bool ValidDeviceName(std::string_view s);

}  // namespace pellio::link
