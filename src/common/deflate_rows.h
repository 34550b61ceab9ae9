#pragma once
// What the PNG and TIFF readers share: libdeflate's decompressor of the calling thread, and
// the undoing of the prediction both formats can apply to a row of 8-bit samples.
#include <cstddef>

struct libdeflate_decompressor;

namespace unroll {

// The calling thread's libdeflate decompressor, kept for the thread's life; null when
// memory ran out.
libdeflate_decompressor* decompressorOfThread();

// Adds to each of the `bytes` bytes of `row`, from the left, the byte `step` before it, as
// already restored (modulo 256): PNG's Sub filter and TIFF's horizontal differencing
// undone, for pixels of `step` bytes. The running sums stay in registers, so that a row
// costs about a cycle a byte rather than a store and a load.
void addLeftNeighbours(unsigned char* row, size_t bytes, int step);

}  // namespace unroll
