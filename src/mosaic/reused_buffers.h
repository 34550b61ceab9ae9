#pragma once
// Large image buffers kept for reuse while an assembly runs. Every tile makes the same
// large matrices again (the scale spaces of SIFT, hundreds of megabytes for a window;
// the maps of a blend), and a buffer fresh from the system costs a page fault, and the
// zeroing of a page, for every 4 KiB it is first written to. While a ReusedBuffers
// lives, OpenCV's default matrix allocator keeps freed buffers of at least minBytes and
// hands them out again for matrices of the same size in bytes; contents are never
// relied on, since every matrix is written before it is read.
#include <cstddef>

namespace unroll {

class ReusedBuffers {
public:
    static constexpr size_t kMinBytes = size_t{1} << 20;    // smaller ones go straight back
    // At most this much lies unused; past it the buffers kept longest are freed.
    static constexpr size_t kMaxKeptBytes = size_t{3} << 29;  // 1.5 GiB

    // Installs the reusing allocator as OpenCV's default; only one may live at a time
    // (a second one installs nothing).
    ReusedBuffers();
    // Puts back the allocator found at construction and frees every kept buffer.
    // Matrices made meanwhile may outlive it; they are freed normally.
    ~ReusedBuffers();
    ReusedBuffers(const ReusedBuffers&) = delete;
    ReusedBuffers& operator=(const ReusedBuffers&) = delete;

    // Buffers handed out again, and buffers taken fresh, since construction (of at
    // least kMinBytes).
    static size_t reused();
    static size_t fresh();
    // Gives the buffers kept for reuse back to the system (when memory runs short).
    static void releaseKept();

private:
    bool installed_ = false;
};

}  // namespace unroll
