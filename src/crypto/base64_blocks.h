// Base64 in blocks of sixteen characters (twelve bytes) with the processor's
// byte shuffles, where it has them: an upload chunk is Base64 twice over
// (its data, then the sealed box around the request), about 95 KB of text
// per chunk on each side. The byte-group loops of crypto.cpp do the rest of
// the text, and all of it on processors without the shuffles.
//
// Internal to the crypto module. Every function may be called from any
// thread; none keeps state.
#pragma once

#include <cstddef>

namespace pellio::crypto::detail {

// Encodes the leading whole blocks of `n` bytes at `in` into `out` with the
// standard alphabet, or the URL-safe one when `url` is set, and returns how
// many bytes it took: a multiple of 12, leaving at least 4 bytes, since each
// block reads 16. Writes 4 characters for every 3 bytes taken.
size_t encodeBlocks(const unsigned char* in, size_t n, char* out, bool url);

// Decodes leading blocks of standard-alphabet text (no padding) from the `n`
// characters at `in` into `out`, and returns how many characters it took: a
// multiple of 16. It stops before the first block holding a character outside
// the alphabet, which the caller's own loop then refuses. Writes 3 bytes for
// every 4 characters taken, and up to 4 bytes of scratch past them, so `out`
// needs room for 3 * n / 4 + 4 bytes.
size_t decodeBlocks(const unsigned char* in, size_t n, char* out);

}  // namespace pellio::crypto::detail
