/*
 * Keeps one libdeflate decompressor per thread and undoes left-neighbour prediction in place, with
 * pixel widths of 1 to 4 bytes compiled as fixed-size loops and other widths handled by a plain
 * loop.
 */
#include "common/deflate_rows.h"

#include <libdeflate.h>

namespace unroll {

libdeflate_decompressor* decompressorOfThread() {
    struct Held {
        libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
        ~Held() { libdeflate_free_decompressor(decompressor); }
    };
    thread_local Held held;
    return held.decompressor;
}

namespace {

// One pixel of `Step` bytes at a time, the last pixel's bytes held.
template <int Step>
void addLeftPixels(unsigned char* row, size_t bytes) {
    unsigned char left[Step] = {};
    size_t i = 0;
    for (; i + Step <= bytes; i += Step)
        for (int c = 0; c < Step; ++c) row[i + c] = left[c] = static_cast<unsigned char>(row[i + c] + left[c]);
    // A row may end mid-pixel: 5 bytes at Step 3 leave bytes 3 and 4, which add left[0] and
    // left[1].
    for (int c = 0; i < bytes; ++i, ++c) row[i] = static_cast<unsigned char>(row[i] + left[c]);
}

}  // namespace

void addLeftNeighbours(unsigned char* row, size_t bytes, int step) {
    switch (step) {
    case 1: return addLeftPixels<1>(row, bytes);
    case 2: return addLeftPixels<2>(row, bytes);
    case 3: return addLeftPixels<3>(row, bytes);
    case 4: return addLeftPixels<4>(row, bytes);
    default:
        // A step of zero or less starts at the end, so the row stays unchanged.
        for (size_t i = step > 0 ? static_cast<size_t>(step) : bytes; i < bytes; ++i)
            row[i] = static_cast<unsigned char>(row[i] + row[i - static_cast<size_t>(step)]);
    }
}

}  // namespace unroll
