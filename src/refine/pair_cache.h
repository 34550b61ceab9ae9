#pragma once
// The journal of measured pairs: every pair the refined method registers is appended to
// kPairJournalFile in the output directory, keyed by what its result depends on (the bytes
// of both snapshot files, their recorded positions and the predicted offset, the tile size,
// the bound, the pair method and every registration setting). A later run of the same
// snapshots and settings takes the pairs it finds there, or in the journals of other runs
// it is pointed at, instead of measuring them again: a killed run goes on from what it had
// measured, and the pairs of one survey can be measured in shards on several machines and
// solved once.
//
// The file is text, one line per record:
//
//     unroll pair journal 1                                  (the header)
//     KEY METHOD FIELD ... CHECKSUM                          (one per measured pair)
//
// KEY is the pair's 128-bit digest in 32 hex digits, METHOD `F` (features) or `P` (pixels),
// the fields those of the method's registration result in a fixed order (numbers as C hex
// floats, which read back to the same double, integers in decimal, texts with every byte
// outside '!'..'~' and '%' written as %XX behind a leading 's'), and CHECKSUM the 64-bit
// FNV-1a of everything before its space, in 16 hex digits. A line that does not read back
// whole, or whose checksum differs, is ignored and counted, never half used.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/run_context.h"
#include "refine/pair_registration.h"
#include "refine/pixel_registration.h"
#include "refine/refine.h"

namespace unroll {

// The journal's format; raised whenever a record's fields, the settings in the key or what
// a registration gives for the same input change, so that no older record is taken.
inline constexpr int kPairJournalFormat = 4;
// Largest journal read, bytes: far above the records of any survey's pairs.
inline constexpr std::uint64_t kMostPairJournalBytes = std::uint64_t{1} << 30;
// A record reaches the file at the latest after this many more, or this many seconds.
inline constexpr size_t kPairJournalBatch = 16;
inline constexpr double kPairJournalBatchSeconds = 1.0;

// A 128-bit digest (FNV-1a or MurmurHash3).
struct Digest128 {
    std::uint64_t high = 0, low = 0;
    bool operator==(const Digest128& other) const { return high == other.high && low == other.low; }
    bool operator<(const Digest128& other) const {
        return high != other.high ? high < other.high : low < other.low;
    }
    std::string hex() const;  // 32 lowercase hex digits, high first
};

// FNV-1a's offset basis for 128 bits.
inline constexpr Digest128 kFnv128Basis{0x6c62272e07bb0142ULL, 0x62b821756295c58dULL};

// FNV-1a over `size` bytes, continuing from `digest`.
Digest128 fnv1a128(const void* data, size_t size, Digest128 digest = kFnv128Basis);
Digest128 fnv1a128(const std::string& text, Digest128 digest = kFnv128Basis);
std::uint64_t fnv1a64(const std::string& text);

// A snapshot file's digest: MurmurHash3's x64 128-bit function (seed 0) of its bytes,
// sixteen at a time, many times quicker than FNV-1a's byte by byte.
Digest128 murmur3x64_128(const void* data, size_t size);

// The canonical text of everything besides the snapshots that changes a pair's result:
// the format, a digest of the code that measures pairs (made by the build from its
// sources), the image library's version, the method, the tile size and bound (pixels) and
// that method's registration settings. Two runs share pairs only when their texts agree.
std::string pairSettingsText(const RefineOptions& options, cv::Size tile, cv::Point2d bound);

// One record line (without its newline) and its reading. `decodePairRecord` gives false,
// touching nothing, for a line that is not one whole record with its checksum.
std::string encodePairRecord(const Digest128& key, PairMethod method,
                             const PairRegistration& features, const PixelPairRegistration& pixels);
bool decodePairRecord(const std::string& line, Digest128& key, PairMethod& method,
                      PairRegistration& features, PixelPairRegistration& pixels);

// Pairs [first, last) of `count` pairs for shard `shard` (1-based) of `shards`: contiguous,
// in the order given, sizes differing by one at most.
void shardRange(size_t count, int shard, int shards, size_t& first, size_t& last);

// A pair as the journal keys it: indices into the snapshot lists and the offset that the
// recorded positions predict (pixels).
struct JournalPair {
    int a = 0, b = 0;
    cv::Point2d expected;
};

// The journals of one run of the refined method. With nothing to keep, take from or share
// out (options.journal all off) it does nothing: every pair is measured.
class PairJournal {
public:
    // Digests the snapshot files (`images`, recorded positions beside them), reads the
    // journals and writes the output directory's journal afresh: its header and every
    // record this run will use. Problems give one line each through the context's trace.
    PairJournal(const RunContext& context, const RefineOptions& options, cv::Size tile,
                cv::Point2d bound, const std::vector<std::string>& images,
                const std::vector<cv::Point2d>& recorded, const std::vector<JournalPair>& pairs);
    ~PairJournal();
    PairJournal(const PairJournal&) = delete;
    PairJournal& operator=(const PairJournal&) = delete;

    // Whether pair k needs no measuring in this run: found in a journal (its result then
    // set into the method's registration, and let go: a pair is taken once) or another
    // shard's. Safe from many threads.
    bool take(size_t k, PairRegistration& features, PixelPairRegistration& pixels);
    // Records the measured result of pair k, to reach the file with its batch. Safe from
    // many threads.
    void record(size_t k, const PairRegistration& features, const PixelPairRegistration& pixels);
    // Writes what is still held, puts the journal in place in the order of the pairs (so
    // that it does not depend on the threads; its records are copied from the file as it
    // was written, not held), and tells the counts. False when a shard's journal could
    // not be written whole: its measurements would be lost.
    bool finish();

    bool shardOnly() const { return shards_ > 0; }
    const std::string& file() const { return file_; }
    int fromCache() const { return fromCache_; }
    int measured() const { return measured_; }
    int share() const { return static_cast<int>(last_ - first_); }

private:
    // Takes the records of `file` that key a pair of this run; `own` is the output
    // directory's journal, whose absence is no problem.
    void load(const std::string& file, bool own);
    void flushLocked();
    // Writes the journal afresh: the header and every record found in the journals, in
    // pair order.
    void rewriteLocked();
    // Puts the journal in place again with the records the file holds, in pair order.
    void reorderLocked();

    const RunContext& context_;
    PairMethod method_;
    bool enabled_ = false;
    bool writing_ = false;  // the output directory's journal is kept
    std::string file_;
    int shard_ = 0, shards_ = 0;
    size_t first_ = 0, last_ = 0;      // this shard's share of `order_`
    std::vector<size_t> rankOf_;       // pair index -> its place in the depth order
    std::vector<Digest128> keys_;
    std::vector<bool> keyed_;          // false: a snapshot file could not be digested
    struct Found {
        PairRegistration features;
        PixelPairRegistration pixels;
    };
    std::vector<std::unique_ptr<Found>> found_;  // what a journal holds, by pair, until taken
    // Where each record of the output directory's journal lies in it (pending ones too),
    // for the final reordering: pair, first byte, length with its newline.
    struct Written {
        size_t pair;
        std::uint64_t at;
        std::uint32_t bytes;
    };
    std::vector<Written> written_;
    std::uint64_t fileBytes_ = 0;  // of the journal, as written (pending_ not yet)
    std::mutex mutex_;
    std::string pending_;
    size_t pendingRecords_ = 0;
    double lastFlush_ = 0;
    int fromCache_ = 0, measured_ = 0;
    bool writeFailed_ = false;
};

}  // namespace unroll
