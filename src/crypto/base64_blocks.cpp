#include "crypto/base64_blocks.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PELLIO_BASE64_SSSE3 1
#include <immintrin.h>
#endif

namespace pellio::crypto::detail {

#if defined(PELLIO_BASE64_SSSE3)
namespace {

constexpr size_t kBlockChars = 16;
constexpr size_t kBlockBytes = 12;

// The shuffles are not part of the baseline instruction set: every build
// runs on any x86-64, and asks the processor once.
bool haveShuffles() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return have;
}

// The 6-bit values of sixteen characters in each byte of the result, from
// twelve input bytes spread over four lanes of 32 bits.
__attribute__((target("ssse3"))) __m128i sextets(__m128i in) {
  // Each lane gets bytes 1, 0, 2, 1 of its group of three.
  in = _mm_shuffle_epi8(in, _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  // Values 0 and 2 moved into place by multiplying the 16-bit halves by
  // powers of two (the high half of the product), 1 and 3 by the low half.
  const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
  const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
  const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
  const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
  return _mm_or_si128(t1, t3);
}

// The characters of sixteen 6-bit values: each value's range (A-Z, a-z,
// 0-9, and the two last symbols one by one) picks the offset that is added.
__attribute__((target("ssse3"))) __m128i characters(__m128i v, bool url) {
  // 0 for a-z, 1..10 for the digits, 11 and 12 for the last two symbols...
  __m128i range = _mm_subs_epu8(v, _mm_set1_epi8(51));
  // ...and 13 for A-Z.
  const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), v);
  range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
  const char plus = url ? '-' : '+', slash = url ? '_' : '/';
  const __m128i offsets = _mm_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, static_cast<char>(plus - 62), static_cast<char>(slash - 63), 'A', 0, 0);
  return _mm_add_epi8(_mm_shuffle_epi8(offsets, range), v);
}

__attribute__((target("ssse3"))) size_t encodeShuffled(const unsigned char* in, size_t n, char* out,
                                                       bool url) {
  size_t i = 0;
  for (; i + kBlockChars <= n; i += kBlockBytes, out += kBlockChars) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), characters(sextets(bytes), url));
  }
  return i;
}

// Sixteen characters to their 6-bit values, or false when any of them is
// outside the standard alphabet. Each character's low and high nibble look up
// a bit set; the two sets share a bit only for characters outside it.
__attribute__((target("ssse3"))) bool values(__m128i& text) {
  const __m128i lowBits = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                        0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i highBits = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What each range ('/', '+', digits, A-O, P-Z, a-o, p-z) adds to a
  // character to make its value; '/' is told apart from '+' by its own test.
  const __m128i shifts = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // 0x2F also clears each byte's top bit, which would zero a shuffle's result.
  const __m128i nibble = _mm_set1_epi8(0x2F);
  const __m128i high = _mm_and_si128(_mm_srli_epi32(text, 4), nibble);
  const __m128i low = _mm_and_si128(text, nibble);
  const __m128i shared =
      _mm_and_si128(_mm_shuffle_epi8(lowBits, low), _mm_shuffle_epi8(highBits, high));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(shared, _mm_setzero_si128())) != 0xFFFF) return false;
  const __m128i slash = _mm_cmpeq_epi8(text, _mm_set1_epi8('/'));
  text = _mm_add_epi8(text, _mm_shuffle_epi8(shifts, _mm_add_epi8(slash, high)));
  return true;
}

__attribute__((target("ssse3"))) size_t decodeShuffled(const unsigned char* in, size_t n,
                                                       char* out) {
  size_t i = 0;
  for (; i + kBlockChars <= n; i += kBlockChars, out += kBlockBytes) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    if (!values(v)) break;
    // Pairs of values into 12 bits, pairs of those into 24, then the three
    // bytes of each lane in output order, the lane's fourth byte dropped.
    const __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    const __m128i bytes = _mm_shuffle_epi8(
        groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
  }
  return i;
}

}  // namespace

size_t encodeBlocks(const unsigned char* in, size_t n, char* out, bool url) {
  return haveShuffles() ? encodeShuffled(in, n, out, url) : 0;
}

size_t decodeBlocks(const unsigned char* in, size_t n, char* out) {
  return haveShuffles() ? decodeShuffled(in, n, out) : 0;
}

#else

size_t encodeBlocks(const unsigned char*, size_t, char*, bool) { return 0; }
size_t decodeBlocks(const unsigned char*, size_t, char*) { return 0; }

#endif

}  // namespace pellio::crypto::detail
