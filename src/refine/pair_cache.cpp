// The journal of measured pairs: keys, records, and the journal of one run.
#include "refine/pair_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string_view>

#include <opencv2/core/utility.hpp>
#include <opencv2/core/version.hpp>

#include "common/console_text.h"
#include "common/run_files.h"
#include "mosaic/tile_preparation.h"

namespace unroll {

// A field added to a registration result or to the settings it depends on must be written
// by the journal (the field lists below, pairSettingsText) and kPairJournalFormat raised;
// these sizes make the first of those steps hard to miss.
static_assert(sizeof(PairRegistration) == 88, "a PairRegistration field is not journalled");
// The numbers belong to the data layout of one platform, so a port can trip them with no field
// added. After a deliberate change, update the number together with pixelFields; for the options
// structs below, together with pairSettingsText.
static_assert(sizeof(PixelPairRegistration) == 304, "a PixelPairRegistration field is not journalled");
static_assert(sizeof(PixelRegistrationOptions) == 192, "a pixel setting is not in the pair key");
static_assert(sizeof(SiftOptions) == 32 && sizeof(TileOptions) == 16,
              "a feature setting is not in the pair key");

namespace {

// The version follows directly and headerLine() closes it with a newline. load() compares the
// newline too, so a header of version 1 does not pass as the start of one of version 12.
constexpr char kHeader[] = "unroll pair journal ";
// The standard 64-bit FNV-1a parameters. The checksum at the end of each record depends on them,
// so another value would make every line already on disk count as damaged.
constexpr std::uint64_t kFnv64Basis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnv64Prime = 0x100000001b3ULL;

// A steady clock, so that setting the system time cannot stall or rush the flushes. Its origin is
// arbitrary: use differences of two readings, not the value itself.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string headerLine() { return kHeader + std::to_string(kPairJournalFormat) + "\n"; }

// The record fields: one writer and one reader walk the same lists.
class FieldWriter {
public:
    // Each field brings its own leading space, so a record is built by plain appending and
    // SettingsText has one character to strip.
    void operator()(bool v) { text_ += v ? " 1" : " 0"; }
    void operator()(int v) { text_ += " " + std::to_string(v); }
    void operator()(double v) {
        char buffer[64];
        // Hex floats keep all bits of a double, so that a value read back equals the one measured
        // and a key computed from the same numbers comes out the same. A decimal form with
        // rounding would change both.
        std::snprintf(buffer, sizeof buffer, " %a", v);
        text_ += buffer;
    }
    // Strings may hold spaces or newlines, which separate fields and records, so those bytes and
    // the escape sign itself are written as %XX: "no peak" becomes "sno%20peak" and "5%" becomes
    // "s5%25". The leading s keeps the token of an empty string from being empty. The loop takes
    // unsigned chars so that bytes above 127 also print as exactly two digits.
    void operator()(const std::string& v) {
        text_ += " s";
        for (unsigned char c : v) {
            if (c > ' ' && c <= '~' && c != '%') {
                text_ += static_cast<char>(c);
            } else {
                char escaped[4];
                std::snprintf(escaped, sizeof escaped, "%%%02X", c);
                text_ += escaped;
            }
        }
    }
    std::string& text() { return text_; }

private:
    std::string text_;
};

// Walks the tokens in the order the writer made them. A fault is remembered while the visit goes
// on, so fields before and after it may already be filled; the caller must ask whole() before
// using the result.
class FieldReader {
public:
    explicit FieldReader(std::vector<std::string> fields) : fields_(std::move(fields)) {}
    void operator()(bool& v) {
        const std::string* f = next();
        if (f == nullptr || (*f != "0" && *f != "1")) return fault();
        v = *f == "1";
    }
    void operator()(int& v) {
        const std::string* f = next();
        if (f == nullptr || f->empty()) return fault();
        // strtoll sets errno on overflow but does not clear it on success, so an error left by an
        // earlier call would otherwise reject a good number. The range test after it is needed
        // because long long is wider than the int stored.
        errno = 0;
        char* end = nullptr;
        const long long n = std::strtoll(f->c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) return fault();
        v = static_cast<int>(n);
    }
    void operator()(double& v) {
        const std::string* f = next();
        if (f == nullptr || f->empty()) return fault();
        char* end = nullptr;
        const double d = std::strtod(f->c_str(), &end);
        // The number must take up the whole token: "0x1p-1" passes, "0x1p-1z" does not.
        if (*end != '\0') return fault();
        v = d;
    }
    void operator()(std::string& v) {
        const std::string* f = next();
        if (f == nullptr || f->empty() || (*f)[0] != 's') return fault();
        std::string text;
        for (size_t i = 1; i < f->size(); ++i) {
            if ((*f)[i] != '%') {
                text += (*f)[i];
                continue;
            }
            unsigned value = 0;
            // Both digits must exist and be hex. sscanf alone would accept a single digit, as in
            // "%4z", and skip leading blanks, hence the two isxdigit tests. In "s%20" the escape
            // starts at i = 1, i + 2 = 3 is still below the size 4, and the loop goes on after the
            // 0.
            if (i + 2 >= f->size() || std::sscanf(f->c_str() + i + 1, "%2X", &value) != 1 ||
                !std::isxdigit(static_cast<unsigned char>((*f)[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>((*f)[i + 2])))
                return fault();
            text += static_cast<char>(value);
            i += 2;
        }
        v = text;
    }
    // True when no field failed and none is left over, so a record with too few or too many fields
    // is refused alike.
    bool whole() const { return ok_ && next_ == fields_.size(); }

private:
    const std::string* next() { return next_ < fields_.size() ? &fields_[next_++] : nullptr; }
    void fault() { ok_ = false; }
    std::vector<std::string> fields_;
    size_t next_ = 0;
    bool ok_ = true;
};

// The order of these calls is the order on disk. Registration is deduced const when writing and
// mutable when reading, so one list serves both. Moving, adding or removing a line changes the
// format and needs kPairJournalFormat raised.
template <typename Registration, typename Visit>
void featureFields(Registration& r, Visit& v) {
    v(r.accepted);
    v(r.reason);
    v(r.offset.x);
    v(r.offset.y);
    v(r.candidates);
    v(r.inliers);
    v(r.inlierRatio);
    v(r.rotationDeg);
    v(r.scale);
}

// As in featureFields, the order is the file format. The array bounds are written out, so they
// must follow the sizes of the members: 9 covariance values, 3 sigmas and 4 overlap covariance
// values.
template <typename Registration, typename Visit>
void pixelFields(Registration& r, Visit& v) {
    v(r.accepted);
    v(r.reason);
    v(r.offset.x);
    v(r.offset.y);
    v(r.rotationDeg);
    v(r.overlapCentre.x);
    v(r.overlapCentre.y);
    v(r.overlapOffset.x);
    v(r.overlapOffset.y);
    v(r.overlapPixels);
    v(r.overlapSize.width);
    v(r.overlapSize.height);
    v(r.textureGrey);
    v(r.peakSignificance);
    v(r.peakRatio);
    v(r.correlation);
    for (int i = 0; i < 9; ++i) v(r.covariance.val[i]);
    for (int i = 0; i < 3; ++i) v(r.sigma[i]);
    for (int i = 0; i < 4; ++i) v(r.overlapCovariance.val[i]);
    v(r.overlapSigma.x);
    v(r.overlapSigma.y);
    v(r.coarseLevel);
    v(r.settledLevel);
    v(r.iterations);
}

// Two spaces in a row give an empty field rather than being merged, and the readers refuse an
// empty field. Text without a space comes back as a single field, so the result is not empty.
std::vector<std::string> splitAtSpaces(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t space = text.find(' ', start);
        fields.push_back(text.substr(start, space - start));
        if (space == std::string::npos) return fields;
        start = space + 1;
    }
}

// Accepts just what hex64 writes: 16 digits, lower case. `value` may be partly filled when this
// returns false.
bool readHex64(const std::string& text, std::uint64_t& value) {
    if (text.size() != 16) return false;
    value = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return true;
}

// Padded with zeros to a fixed 16 digits, so that two of them joined make a 32-digit key that can
// be cut in the middle again. The buffer holds the digits and the terminator.
std::string hex64(std::uint64_t value) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016" PRIx64, value);
    return buffer;
}

// The text of the settings: name=value, numbers as hex floats.
class SettingsText {
public:
    // The value must match one of FieldWriter's overloads. A bare string literal would turn into a
    // bool and be written as 1, whatever its text, which is why callers wrap literals in
    // std::string.
    template <typename T>
    SettingsText& operator()(const char* name, T value) {
        FieldWriter writer;
        writer(value);
        text_ += std::string(name) + "=" + writer.text().substr(1) + ";";
        return *this;
    }
    std::string text_;
};

// The bytes of `file` when it is a regular file, not a link, of at most the journal limit.
bool readJournalBytes(const std::string& file, std::vector<uchar>& bytes, std::string& why) {
    struct stat seen {};
    // lstat looks at the link itself, where stat would report its target and the test for links
    // below could not fire.
    if (::lstat(file.c_str(), &seen) != 0) {
        why = std::string("cannot be read (") + std::strerror(errno) + ")";
        return false;
    }
    if (S_ISLNK(seen.st_mode)) {
        why = "is a symbolic link, which is not followed";
        return false;
    }
    if (!S_ISREG(seen.st_mode)) {
        why = "is not a regular file";
        return false;
    }
    // Tested before the read, so that an oversized file is turned down without first being held in
    // memory.
    if (static_cast<std::uint64_t>(seen.st_size) > kMostPairJournalBytes) {
        why = "is " + std::to_string(seen.st_size) + " bytes long, more than the " +
              std::to_string(kMostPairJournalBytes) + " a pair journal may have";
        return false;
    }
    return readBytes(file, bytes, why);
}

}  // namespace

std::string Digest128::hex() const { return hex64(high) + hex64(low); }

// `digest` is the state to go on from, so calls chain: hashing "b" from the digest of "a" gives
// the digest of "ab". Zero bytes return the state unchanged.
Digest128 fnv1a128(const void* data, size_t size, Digest128 digest) {
    // The prime is 2^88 + 0x13b: the product is the digest times 0x13b plus the digest
    // shifted up by 88 bits, modulo 2^128.
    unsigned __int128 h = (static_cast<unsigned __int128>(digest.high) << 64) | digest.low;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h = h * 0x13b + (h << 88);
    }
    return {static_cast<std::uint64_t>(h >> 64), static_cast<std::uint64_t>(h)};
}

Digest128 fnv1a128(const std::string& text, Digest128 digest) {
    return fnv1a128(text.data(), text.size(), digest);
}

namespace {

// r must lie from 1 to 63: at 0 the right shift would be by 64 bits, which C++ leaves undefined.
// The callers pass 27, 31 and 33.
std::uint64_t rotateLeft(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Spreads each input bit over the whole word. Every step can be undone (a shift xored in, a
// product with an odd number), so two different values stay different.
std::uint64_t finalMix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

}  // namespace

// The 128-bit x64 variant of MurmurHash3 with seed 0. It takes 16 bytes per round, where fnv1a128
// takes one, and serves for the image files; the short key texts go through fnv1a128.
Digest128 murmur3x64_128(const void* data, size_t size) {
    constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL, c2 = 0x4cf5ad432745937fULL;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t h1 = 0, h2 = 0;
    const auto mixFirst = [&](std::uint64_t k) { return rotateLeft(k * c1, 31) * c2; };
    const auto mixSecond = [&](std::uint64_t k) { return rotateLeft(k * c2, 33) * c1; };
    const size_t blocks = size / 16;
    for (size_t i = 0; i < blocks; ++i) {
        std::uint64_t k1 = 0, k2 = 0;
        // memcpy rather than a cast pointer, since the data need not be aligned for 64-bit reads.
        std::memcpy(&k1, bytes + 16 * i, 8);  // little-endian, as on every machine we build for
        std::memcpy(&k2, bytes + 16 * i + 8, 8);
        h1 ^= mixFirst(k1);
        h1 = rotateLeft(h1, 27) + h2;
        h1 = h1 * 5 + 0x52dce729;
        h2 ^= mixSecond(k2);
        h2 = rotateLeft(h2, 31) + h1;
        h2 = h2 * 5 + 0x38495ab5;
    }
    const unsigned char* tail = bytes + 16 * blocks;
    const size_t left = size & 15;
    std::uint64_t k1 = 0, k2 = 0;
    // The last 0 to 15 bytes, low byte first. With 11 left, k2 takes bytes 10, 9, 8 in that order,
    // so byte 8 ends lowest, and k1 takes bytes 7 down to 0. With 8 or fewer, the first loop does
    // not run and k2 stays 0.
    for (size_t i = left; i-- > 8;) k2 = (k2 << 8) | tail[i];
    for (size_t i = std::min<size_t>(left, 8); i-- > 0;) k1 = (k1 << 8) | tail[i];
    if (left > 8) h2 ^= mixSecond(k2);
    if (left > 0) h1 ^= mixFirst(k1);
    // Without the length, inputs that differ only in the number of zero bytes in the tail would
    // hash alike, since a tail of zeros leaves k1 and k2 at 0.
    h1 ^= size;
    h2 ^= size;
    h1 += h2;
    h2 += h1;
    h1 = finalMix(h1);
    h2 = finalMix(h2);
    h1 += h2;
    h2 += h1;
    return {h1, h2};
}

std::uint64_t fnv1a64(const std::string& text) {
    std::uint64_t h = kFnv64Basis;
    for (unsigned char c : text) {
        h ^= c;
        h *= kFnv64Prime;
    }
    return h;
}

// Feeds the key of every pair, so a change of any value listed here makes older records foreign.
// The digest of the code and the OpenCV version are part of it, so that results of another build
// are not mixed in. A setting that affects a measurement but is absent here would let stale
// results be reused.
std::string pairSettingsText(const RefineOptions& options, cv::Size tile, cv::Point2d bound) {
    SettingsText s;
    s("format", kPairJournalFormat)("code", std::string(UNROLL_PAIR_CODE_DIGEST))(
        "opencv", std::string(CV_VERSION))("tileW", tile.width)(
        "tileH", tile.height)("boundX", bound.x)("boundY", bound.y);
    // Only the settings of the method in use are listed: changing a SIFT setting leaves records of
    // the pixel method valid, and the other way round.
    if (options.pairMethod == PairMethod::Pixels) {
        const PixelRegistrationOptions& p = options.pixels;
        s("method", std::string("pixels"))("innerSigmaPx", p.innerSigmaPx)(
            "outerSigmaPx", p.outerSigmaPx)("normaliseRadiusPx", p.normaliseRadiusPx)(
            "flatGrey", p.flatGrey)("coarseSidePx", p.coarseSidePx)("retrySidePx", p.retrySidePx)(
            "searchMarginPx", p.searchMarginPx)("minSearchRadiusPx", p.minSearchRadiusPx)(
            "minOverlapFraction", p.minOverlapFraction)("minOverlapPx", p.minOverlapPx)(
            "minTextureGrey", p.minTextureGrey)("minPeakSignificance", p.minPeakSignificance)(
            "minPeakRatio", p.minPeakRatio)("peakExclusionPx", p.peakExclusionPx)(
            "maxIterationsPerLevel", p.maxIterationsPerLevel)("stopStepPx", p.stopStepPx)(
            "coarseStopStepPx", p.coarseStopStepPx)("refineSamplePx", p.refineSamplePx)(
            "maxDriftPx", p.maxDriftPx)(
            "minCorrelation", p.minCorrelation)("maxRotationDeg", p.maxRotationDeg)(
            "maxSigmaPx", p.maxSigmaPx)("minHessianRatio", p.minHessianRatio)(
            "covarianceBlockPx", p.covarianceBlockPx)("maxFallbackLevel", p.maxFallbackLevel)(
            "minFallbackBlockPx", p.minFallbackBlockPx);
    } else {
        const SiftOptions& f = options.sift;
        s("method", std::string("features"))("siftFeatures", f.features)(
            "siftOctaveLayers", f.octaveLayers)("siftContrast", f.contrastThreshold)(
            "siftEdge", f.edgeThreshold)("siftSigma", f.sigma)("ratio", static_cast<double>(options.ratio))(
            "ransacThreshold", options.ransacThreshold)(
            "ransacMaxIters", static_cast<double>(options.ransacMaxIters))(
            "ransacConfidence", options.ransacConfidence)("minInliers", options.minInliers)(
            "minInlierRatio", options.minInlierRatio)("maxRotationDeg", options.maxRotationDeg)(
            "maxScaleChange", options.maxScaleChange)("claheClip", options.tile.claheClipLimit)(
            "claheGridW", options.tile.claheGrid.width)("claheGridH", options.tile.claheGrid.height);
    }
    return s.text_;
}

// One line without its newline: 32 hex digits of key, P or F, the fields, and a checksum over all
// that comes before the last space. The registration that does not belong to `method` is ignored.
// Callers add the newline.
std::string encodePairRecord(const Digest128& key, PairMethod method,
                             const PairRegistration& features, const PixelPairRegistration& pixels) {
    FieldWriter writer;
    if (method == PairMethod::Pixels)
        pixelFields(pixels, writer);
    else
        featureFields(features, writer);
    std::string line = key.hex() + (method == PairMethod::Pixels ? " P" : " F") + writer.text();
    return line + " " + hex64(fnv1a64(line));
}

bool decodePairRecord(const std::string& line, Digest128& key, PairMethod& method,
                      PairRegistration& features, PixelPairRegistration& pixels) {
    // No field can contain a raw space, so the last one always stands before the checksum. The
    // checksum is tested first, which turns away most damage before any field is parsed.
    const size_t last = line.rfind(' ');
    std::uint64_t checksum = 0;
    if (last == std::string::npos || !readHex64(line.substr(last + 1), checksum) ||
        fnv1a64(line.substr(0, last)) != checksum)
        return false;
    std::vector<std::string> fields = splitAtSpaces(line.substr(0, last));
    if (fields.size() < 2 || fields[0].size() != 32 || (fields[1] != "P" && fields[1] != "F"))
        return false;
    Digest128 k;
    if (!readHex64(fields[0].substr(0, 16), k.high) || !readHex64(fields[0].substr(16), k.low))
        return false;
    const PairMethod m = fields[1] == "P" ? PairMethod::Pixels : PairMethod::Features;
    FieldReader reader(std::vector<std::string>(fields.begin() + 2, fields.end()));
    // Parsed into locals, so that the caller's key, method and results stay untouched when the
    // line is refused halfway.
    PairRegistration f;
    PixelPairRegistration p;
    if (m == PairMethod::Pixels)
        pixelFields(p, reader);
    else
        featureFields(f, reader);
    if (!reader.whole()) return false;
    key = k;
    method = m;
    if (m == PairMethod::Pixels)
        pixels = p;
    else
        features = f;
    return true;
}

// Shards count from 1, and the range is half open. Consecutive shards share a bound, so every pair
// falls in exactly one even when the division leaves a rest: 10 pairs in 3 shards give [0, 3), [3,
// 6) and [6, 10). Without shards the range is everything.
void shardRange(size_t count, int shard, int shards, size_t& first, size_t& last) {
    if (shards <= 0) {
        first = 0;
        last = count;
        return;
    }
    const auto at = [&](int s) {
        return static_cast<size_t>(static_cast<unsigned long long>(count) * s / shards);
    };
    first = at(shard - 1);
    last = at(shard);
}

PairJournal::PairJournal(const RunContext& context, const RefineOptions& options, cv::Size tile,
                         cv::Point2d bound, const std::vector<std::string>& images,
                         const std::vector<cv::Point2d>& recorded,
                         const std::vector<JournalPair>& pairs)
    : context_(context), method_(options.pairMethod) {
    const PairJournalOptions& o = options.journal;
    shard_ = o.shards > 0 ? o.shard : 0;
    shards_ = o.shards > 0 ? o.shards : 0;
    // A shard writes its journal even when `keep` is off. With only `from` given, the journals are
    // read and nothing is written.
    writing_ = o.keep || shards_ > 0;
    enabled_ = writing_ || !o.from.empty();
    first_ = 0;
    last_ = pairs.size();
    if (!enabled_) return;
    file_ = context.outputPath(kPairJournalFile);

    // Each snapshot file's digest, with its size; the files are read side by side.
    std::vector<Digest128> files(images.size());
    // char rather than bool: vector<bool> packs several flags into one byte, and threads setting
    // neighbouring flags would race.
    std::vector<char> digested(images.size(), 0);
    cv::parallel_for_(cv::Range(0, static_cast<int>(images.size())), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            std::vector<uchar> bytes;
            std::string why;
            // A file that cannot be read leaves its flag at 0. Its pairs then get no key, so they
            // are neither looked up nor journalled, but simply measured.
            if (!readBytes(images[i], bytes, why)) continue;
            // The size is hashed on from the content's digest as the starting state. The file's
            // name takes no part, so a renamed snapshot keeps its records.
            files[i] = fnv1a128(std::to_string(bytes.size()) + ":", murmur3x64_128(bytes.data(), bytes.size()));
            digested[i] = 1;
        }
    });
    const Digest128 settings = fnv1a128(pairSettingsText(options, tile, bound));
    const auto keyText = [&](int i) {
        FieldWriter w;
        w(recorded[i].x);
        w(recorded[i].y);
        return files[i].hex() + w.text();
    };
    keys_.resize(pairs.size());
    keyed_.assign(pairs.size(), false);
    for (size_t k = 0; k < pairs.size(); ++k) {
        const JournalPair& p = pairs[k];
        if (!digested[p.a] || !digested[p.b]) continue;
        FieldWriter w;
        w(p.expected.x);
        w(p.expected.y);
        // Made of the settings, both files with their recorded positions, and the expected offset,
        // in that order: swapping a and b gives another key. The bars keep the parts apart.
        keys_[k] = fnv1a128(settings.hex() + "|" + keyText(p.a) + "|" + keyText(p.b) + "|" + w.text());
        keyed_[k] = true;
    }

    // The shards split the pairs in the order of their depth, so that each has a band of
    // the survey; ties go by key, which every shard computes alike.
    std::vector<size_t> order(pairs.size());
    std::iota(order.begin(), order.end(), 0);
    // Needs the keys computed above. Every shard must arrive at the same order, or pairs would be
    // measured twice or by none. Half the sum would be the mean depth of the two snapshots; the
    // sum sorts the same.
    std::stable_sort(order.begin(), order.end(), [&](size_t p, size_t q) {
        const double dp = recorded[pairs[p].a].y + recorded[pairs[p].b].y;
        const double dq = recorded[pairs[q].a].y + recorded[pairs[q].b].y;
        if (dp != dq) return dp < dq;
        return keys_[p] < keys_[q];
    });
    rankOf_.resize(pairs.size());
    for (size_t r = 0; r < order.size(); ++r) rankOf_[order[r]] = r;
    shardRange(pairs.size(), shard_, shards_, first_, last_);

    found_.resize(pairs.size());
    // The run's own journal comes first because load() keeps the first record it finds for a pair,
    // so it wins over those of the other directories.
    load(file_, true);
    for (const std::string& dir : o.from) load(pathIn(dir, kPairJournalFile), false);

    // The journal afresh: the header and the records this run takes, so that records of
    // other snapshots or settings do not pile up and a damaged line does not stay.
    rewriteLocked();
    lastFlush_ = secondsNow();
}

// Called from the constructor, before other threads can know the object, so no lock is taken
// there. It has to come before the first take(), which empties found_. Each record's offset is
// noted in written_ for reorderLocked().
void PairJournal::rewriteLocked() {
    if (!writing_ || writeFailed_) return;
    std::string text = headerLine();
    written_.clear();
    for (size_t k = 0; k < found_.size(); ++k) {
        if (!found_[k]) continue;
        const std::string line = encodePairRecord(keys_[k], method_, found_[k]->features, found_[k]->pixels) + "\n";
        written_.push_back({k, text.size(), static_cast<std::uint32_t>(line.size())});
        text += line;
    }
    std::string why;
    if (!replaceWhole(file_, text, why)) {
        writeFailed_ = true;
        context_.trace.problem(cannotWriteLine(file_, why));
    }
    fileBytes_ = text.size();
}

// Sorts the index, then copies the records in that order into a replacement file. The offsets in
// written_ refer to the old layout and are not updated, so this has to be the last step, after
// flushLocked() has put every pending record on disk.
void PairJournal::reorderLocked() {
    if (!writing_ || writeFailed_) return;
    std::stable_sort(written_.begin(), written_.end(),
                     [](const Written& p, const Written& q) { return p.pair < q.pair; });
    std::string why;
    std::ifstream in(file_, std::ios::binary);
    ReplacingFile out;
    if (!in) why = "cannot be read back";
    std::string buffer = headerLine(), line;
    // Copied a batch at a time: the journal is never held whole.
    constexpr size_t kBatchBytes = size_t{1} << 20;
    bool ok = why.empty() && out.open(file_, why);
    for (size_t r = 0; ok && r < written_.size(); ++r) {
        const Written& w = written_[r];
        line.resize(w.bytes);
        // Reads still go to the old file while the new one grows, so `file_` must stay as it was
        // until commit(). On a failure before that, commit() is not reached.
        in.seekg(static_cast<std::streamoff>(w.at));
        // A record that does not read back as it was written: the file changed beneath.
        if (!in.read(line.data(), static_cast<std::streamsize>(line.size())) ||
            line.compare(0, 32, keys_[w.pair].hex()) != 0 || line.back() != '\n') {
            why = "changed while the run wrote it";
            ok = false;
            break;
        }
        buffer += line;
        if (buffer.size() >= kBatchBytes || r + 1 == written_.size()) {
            ok = out.write(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(), why);
            buffer.clear();
        }
    }
    // With no records the loop does not run, and the header in the buffer would not be written.
    if (ok && written_.empty())
        ok = out.write(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(), why);
    if (ok) ok = out.commit(why);
    if (!ok) {
        writeFailed_ = true;
        context_.trace.problem(cannotWriteLine(file_, why));
    }
}

// Does not flush: records still in pending_ are lost unless finish() has run.
PairJournal::~PairJournal() = default;

void PairJournal::load(const std::string& file, bool own) {
    std::vector<uchar> bytes;
    std::string why;
    struct stat seen {};
    // A first run has no journal of its own yet, which is not worth a message. A missing journal
    // in a directory of `from` is reported.
    if (own && ::lstat(file.c_str(), &seen) != 0 && errno == ENOENT) return;
    if (!readJournalBytes(file, bytes, why)) {
        context_.trace.pairJournalNotUsed(file, why);
        return;
    }
    // Read in place: a journal of a long survey is tens of MB.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string header = headerLine();
    if (text.compare(0, header.size(), header) != 0) {
        context_.trace.pairJournalNotUsed(
            file, "is not a pair journal of format " + std::to_string(kPairJournalFormat));
        return;
    }
    std::map<Digest128, size_t> wanted;
    // emplace keeps the first entry, so if two pairs share a key the record goes to the earlier
    // one and the other is measured.
    for (size_t k = 0; k < keys_.size(); ++k)
        if (keyed_[k]) wanted.emplace(keys_[k], k);
    int damaged = 0, foreign = 0;
    size_t start = header.size();
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // A last line without its newline is a record cut short by a kill.
        const std::string line(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
        Digest128 key;
        PairMethod method = method_;
        Found record;
        if (end == std::string::npos ||
            !decodePairRecord(line, key, method, record.features, record.pixels)) {
            ++damaged;
            continue;
        }
        const auto pair = wanted.find(key);
        // Foreign records are intact but belong to pairs or settings this run does not have. They
        // are counted apart from damaged ones, as they are normal after a change of settings.
        if (pair == wanted.end() || method != method_) {
            ++foreign;
            continue;
        }
        if (!found_[pair->second]) found_[pair->second] = std::make_unique<Found>(record);
    }
    if (damaged > 0) context_.trace.pairJournalDamaged(file, damaged);
    if (foreign > 0) context_.trace.pairJournalForeign(file, foreign);
}

// True means there is nothing to measure, which covers two cases: a stored result was handed over,
// or the pair belongs to another shard and the outputs are left as they were.
bool PairJournal::take(size_t k, PairRegistration& features, PixelPairRegistration& pixels) {
    // Has to come first: a disabled journal leaves the constructor early, with rankOf_ and found_
    // empty.
    if (!enabled_) return false;
    const size_t rank = rankOf_[k];
    if (rank < first_ || rank >= last_) return true;
    if (!found_[k]) return false;
    if (method_ == PairMethod::Pixels)
        pixels = std::move(found_[k]->pixels);
    else
        features = std::move(found_[k]->features);
    // Frees the record; a second call for the same pair would return false. This happens outside
    // the lock, so one pair must not be taken by two threads at once.
    found_[k].reset();
    const std::lock_guard<std::mutex> lock(mutex_);
    ++fromCache_;
    return true;
}

void PairJournal::record(size_t k, const PairRegistration& features,
                         const PixelPairRegistration& pixels) {
    if (!enabled_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the tests below, so the totals include pairs that cannot be journalled.
    ++measured_;
    if (!writing_ || writeFailed_ || !keyed_[k]) return;
    const std::string line = encodePairRecord(keys_[k], method_, features, pixels) + "\n";
    // The offset the record will have once flushed: with 1000 bytes in the file and 300 pending,
    // it starts at 1300. This holds because pending_ is appended in one piece and in order.
    written_.push_back({k, fileBytes_ + pending_.size(), static_cast<std::uint32_t>(line.size())});
    pending_ += line;
    ++pendingRecords_;
    // Batches spare a write per record, and the time limit keeps slow measurements from waiting
    // long. The clock is looked at only when a record arrives.
    if (pendingRecords_ >= kPairJournalBatch || secondsNow() - lastFlush_ >= kPairJournalBatchSeconds)
        flushLocked();
}

void PairJournal::flushLocked() {
    lastFlush_ = secondsNow();
    if (pending_.empty() || writeFailed_) return;
    std::string why;
    if (!appendWhole(file_, pending_, why)) {
        writeFailed_ = true;
        context_.trace.problem(cannotWriteLine(file_, why));
    }
    fileBytes_ += pending_.size();
    pending_.clear();
    pendingRecords_ = 0;
}

// To be called once, when all threads have measured their last pair. A failed write makes the
// result false only for a shard; otherwise the measurements in hand still count and the problem
// has already been reported.
bool PairJournal::finish() {
    if (!enabled_) return true;
    const std::lock_guard<std::mutex> lock(mutex_);
    flushLocked();
    // Once more in the order of the pairs: the journal a run leaves does not depend on
    // which thread measured what first.
    reorderLocked();
    if (shards_ > 0)
        context_.trace.pairShardMeasured(shard_, shards_, share(), static_cast<int>(keys_.size()),
                                         fromCache_, measured_);
    else
        context_.trace.pairsFromCache(fromCache_, measured_);
    return !(shards_ > 0 && writeFailed_);
}

}  // namespace unroll
