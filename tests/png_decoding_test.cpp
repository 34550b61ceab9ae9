// The snapshot decoder on libpng: every colour type and bit depth gives the pixels
// cv::imdecode gives, read as grey and as any colour; what it declines or fails on goes
// through OpenCV with the same result and the same words; and decodes on many threads at
// once agree with one at a time.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/resource.h>

#include <csetjmp>
#include <cstring>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "common/png_decoding.h"
#include "mosaic/tile_preparation.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// How a test PNG is made: its header, the optional chunks that change how it decodes, and
// the seed of its random samples (every byte of every row, so every palette index is used
// when the palette has 2^depth entries).
struct PngKind {
    const char* what;
    int width, height, depth, colourType;
    bool interlaced = false;
    int paletteEntries = 0;  // palette images: 2^depth
    int transparent = 0;     // tRNS: palette entries with alpha, or one colour key (> 0)
    bool gamma = false;      // a gAMA chunk of 1/2.2
    bool exif = false;       // an eXIf chunk turning the picture a quarter turn
    int seed = 1;
    int filters = 0;         // the PNG_FILTER_* libpng may choose from for each row; 0: its default
};

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void flushNothing(png_structp) {}

// What encode writes: plain pointers only, as libpng leaves it by longjmp on an error.
struct Encoding {
    const PngKind* kind;
    std::vector<unsigned char>* out;
    png_bytep* rows;
    png_color* palette;
    png_byte* alphas;
    png_color_16* key;
    const unsigned char* exif;
    size_t exifBytes;
};

bool encode(const Encoding* e) {
    const PngKind& kind = *e->kind;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, e->out, appendBytes, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(kind.width), static_cast<png_uint_32>(kind.height),
                 kind.depth, kind.colourType, kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (kind.paletteEntries > 0) png_set_PLTE(png, info, e->palette, kind.paletteEntries);
    if (kind.transparent > 0) {
        if (kind.colourType == PNG_COLOR_TYPE_PALETTE)
            png_set_tRNS(png, info, e->alphas, kind.transparent, nullptr);
        else
            png_set_tRNS(png, info, nullptr, 0, e->key);
    }
    if (kind.gamma) png_set_gAMA(png, info, 1 / 2.2);
    if (kind.exif) png_set_eXIf_1(png, info, static_cast<png_uint_32>(e->exifBytes), const_cast<png_bytep>(e->exif));
    if (kind.filters != 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, kind.filters);
    png_set_rows(png, info, e->rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Writes the PNG `kind` describes with libpng; empty when libpng refuses.
std::vector<unsigned char> writePng(const PngKind& kind) {
    std::vector<unsigned char> out;
    const int channels = kind.colourType == PNG_COLOR_TYPE_RGB         ? 3
                         : kind.colourType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                         : kind.colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                        : 1;
    const size_t rowBytes = (static_cast<size_t>(kind.width) * channels * kind.depth + 7) / 8;
    const cv::Mat samples = noiseImage({static_cast<int>(rowBytes), kind.height}, CV_8UC1, kind.seed);
    std::vector<png_color> palette(static_cast<size_t>(kind.paletteEntries));
    const cv::Mat colours = noiseImage({kind.paletteEntries * 3 + 1, 1}, CV_8UC1, kind.seed + 1);
    for (size_t i = 0; i < palette.size(); ++i)
        palette[i] = {colours.at<uchar>(0, static_cast<int>(3 * i)), colours.at<uchar>(0, static_cast<int>(3 * i + 1)),
                      colours.at<uchar>(0, static_cast<int>(3 * i + 2))};
    std::vector<png_byte> alphas(static_cast<size_t>(kind.transparent));
    for (size_t i = 0; i < alphas.size(); ++i) alphas[i] = static_cast<png_byte>(i * 37 % 256);
    const int most = (1 << kind.depth) - 1;
    // A colour key that the samples meet: the first pixel's value, in each channel.
    png_color_16 key{};
    key.gray = key.red = key.green = key.blue = static_cast<png_uint_16>(samples.at<uchar>(0, 0) & most);
    const unsigned char exif[] = {'M', 'M', 0, 42, 0, 0, 0, 8,  // big-endian TIFF header
                                  0, 1,                         // one entry
                                  0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0,  // orientation 6
                                  0, 0, 0, 0};                 // no further directory
    std::vector<png_bytep> rows(static_cast<size_t>(kind.height));
    for (int y = 0; y < kind.height; ++y) rows[static_cast<size_t>(y)] = const_cast<png_bytep>(samples.ptr(y));

    const Encoding encoding{&kind, &out, rows.data(), palette.data(), alphas.data(), &key, exif, sizeof exif};
    if (!encode(&encoding)) out.clear();
    return out;
}

size_t lengthAt(const std::vector<unsigned char>& png, size_t at) {
    return (size_t{png[at]} << 24) | (size_t{png[at + 1]} << 16) | (size_t{png[at + 2]} << 8) | png[at + 3];
}

// The offset of the first chunk of `type` in a PNG, and the length of its data.
size_t chunkAt(const std::vector<unsigned char>& png, const char* type) {
    size_t at = 8;
    while (at + 12 <= png.size() && std::memcmp(png.data() + at + 4, type, 4) != 0) at += 12 + lengthAt(png, at);
    return at;
}
size_t chunkLength(const std::vector<unsigned char>& png, const char* type) {
    return lengthAt(png, chunkAt(png, type));
}

constexpr PngReading kReadings[] = {PngReading::Grey, PngReading::AnyColour};

int openCvFlags(PngReading reading) {
    return reading == PngReading::Grey ? cv::IMREAD_GRAYSCALE : cv::IMREAD_ANYCOLOR;
}

SnapshotLimits limitsFor(PngReading reading) {
    SnapshotLimits limits;
    limits.keepColour = reading == PngReading::AnyColour;
    return limits;
}

const std::vector<PngKind>& everyKind() {
    static const std::vector<PngKind> kinds = {
        {"grey 1", 37, 23, 1, PNG_COLOR_TYPE_GRAY},
        {"grey 2", 37, 23, 2, PNG_COLOR_TYPE_GRAY},
        {"grey 4", 37, 23, 4, PNG_COLOR_TYPE_GRAY},
        {"grey 8", 37, 23, 8, PNG_COLOR_TYPE_GRAY},
        {"grey 16", 37, 23, 16, PNG_COLOR_TYPE_GRAY},
        {"grey 8 with a transparent key", 37, 23, 8, PNG_COLOR_TYPE_GRAY, false, 0, 1},
        {"grey 2 with a transparent key", 37, 23, 2, PNG_COLOR_TYPE_GRAY, false, 0, 1},
        {"grey and alpha 8", 37, 23, 8, PNG_COLOR_TYPE_GRAY_ALPHA},
        {"grey and alpha 16", 37, 23, 16, PNG_COLOR_TYPE_GRAY_ALPHA},
        {"RGB 8", 37, 23, 8, PNG_COLOR_TYPE_RGB},
        {"RGB 16", 37, 23, 16, PNG_COLOR_TYPE_RGB},
        {"RGB 8 with a transparent key", 37, 23, 8, PNG_COLOR_TYPE_RGB, false, 0, 1},
        {"RGB 8 with a gamma", 37, 23, 8, PNG_COLOR_TYPE_RGB, false, 0, 0, true},
        {"RGBA 8", 37, 23, 8, PNG_COLOR_TYPE_RGB_ALPHA},
        {"RGBA 16", 37, 23, 16, PNG_COLOR_TYPE_RGB_ALPHA},
        {"palette 8", 37, 23, 8, PNG_COLOR_TYPE_PALETTE, false, 256},
        {"palette 8 with transparency", 37, 23, 8, PNG_COLOR_TYPE_PALETTE, false, 256, 100},
        {"palette 2 with transparency", 37, 23, 2, PNG_COLOR_TYPE_PALETTE, false, 4, 3},
        {"palette 4", 37, 23, 4, PNG_COLOR_TYPE_PALETTE, false, 16},
        {"interlaced RGB 16", 37, 23, 16, PNG_COLOR_TYPE_RGB, true},
        {"interlaced grey 1", 37, 23, 1, PNG_COLOR_TYPE_GRAY, true},
        {"one pixel", 1, 1, 8, PNG_COLOR_TYPE_RGB},
    };
    return kinds;
}

TEST(PngDecoding, EveryKindGivesOpenCvsPixelsAndWhatItCannotGoesThroughOpenCv) {
    TempDir dir;
    struct Case {
        PngKind kind;
        // What happens to the bytes once written.
        void (*damage)(std::vector<unsigned char>&);
        bool decodedHere;  // by decodePng, not left to OpenCV
        const char* libpngSaid;  // in decodePng's words; empty: nothing
        const char* skip;        // readSnapshot's reason; empty: the snapshot is read
    };
    std::vector<Case> cases;
    for (const PngKind& kind : everyKind()) cases.push_back({kind, nullptr, true, "", ""});
    // Orientation from an eXIf chunk is OpenCV's to apply.
    cases.push_back({{"RGB 8 with an orientation", 37, 23, 8, PNG_COLOR_TYPE_RGB, false, 0, 0, false, true},
                     nullptr, false, "", ""});
    // A damaged ancillary chunk is a warning, and the image is as OpenCV gives it.
    cases.push_back({{"gAMA with a bad checksum", 37, 23, 8, PNG_COLOR_TYPE_RGB, false, 0, 0, true},
                     [](std::vector<unsigned char>& png) { png[chunkAt(png, "gAMA") + 12] ^= 0x5a; }, true,
                     "libpng warning: gAMA: CRC error\n", ""});
    // Damaged image data is libpng's error, and the skip line is OpenCV's as before.
    cases.push_back({{"damaged image data", 37, 23, 8, PNG_COLOR_TYPE_GRAY},
                     [](std::vector<unsigned char>& png) { png[chunkAt(png, "IDAT") + 20] ^= 0x55; }, false,
                     "libpng error: IDAT: incorrect data check\n",
                     "cannot be decoded as an image (libpng error: IDAT: incorrect data check)"});
    cases.push_back({{"a bad checksum on the image data", 37, 23, 8, PNG_COLOR_TYPE_RGB},
                     [](std::vector<unsigned char>& png) { png[chunkAt(png, "IDAT") + 8 + chunkLength(png, "IDAT")] ^= 1; },
                     false, "libpng error: IDAT: CRC error\n",
                     "cannot be decoded as an image (libpng error: IDAT: CRC error)"});
    for (const Case& c : cases) {
        std::vector<unsigned char> png = writePng(c.kind);
        ASSERT_FALSE(png.empty()) << c.kind.what;
        if (c.damage != nullptr) c.damage(png);
        const fs::path file = dir.path() / "snapshot.png";
        writeFile(file, std::string(png.begin(), png.end()));
        for (const PngReading reading : kReadings) {
            SCOPED_TRACE(std::string(c.kind.what) + (reading == PngReading::Grey ? ", grey" : ", any colour"));
            const cv::Mat expected = cv::imdecode(png, openCvFlags(reading));
            const PngDecoding ours = decodePng(png, reading);
            EXPECT_EQ(ours.image.empty(), !c.decodedHere);
            EXPECT_EQ(ours.said, c.libpngSaid);
            if (c.decodedHere) {
                EXPECT_TRUE(samePixels(ours.image, expected));
                EXPECT_EQ(pngDecodedBytes(png, reading), expected.total() * expected.elemSize());
            }
            std::string why;
            const cv::Mat read = readSnapshot(file.string(), why, limitsFor(reading));
            EXPECT_EQ(why, c.skip);
            EXPECT_TRUE(samePixels(read, expected));
        }
    }
}

// Plain files (8-bit grey, RGB or RGBA, not interlaced, no chunk beyond the image) decode
// without libpng to its pixels whatever filters their rows use, in one IDAT chunk or many;
// every other kind, and a damaged or doubtful plain file, is left to libpng.
TEST(PngDecoding, PlainFilesDecodeWithoutLibpngToItsPixels) {
    struct Case {
        PngKind kind;
        bool plain;
    };
    std::vector<Case> cases;
    const std::pair<const char*, int> filters[] = {{"none", PNG_FILTER_NONE}, {"sub", PNG_FILTER_SUB},
                                                   {"up", PNG_FILTER_UP},     {"average", PNG_FILTER_AVG},
                                                   {"paeth", PNG_FILTER_PAETH}, {"any", PNG_ALL_FILTERS}};
    const std::pair<const char*, int> types[] = {
        {"grey", PNG_COLOR_TYPE_GRAY}, {"RGB", PNG_COLOR_TYPE_RGB}, {"RGBA", PNG_COLOR_TYPE_RGB_ALPHA}};
    static std::vector<std::string> names;  // the kinds hold their names by pointer
    names.reserve(std::size(filters) * std::size(types));
    for (const auto& [typeName, type] : types)
        for (const auto& [filterName, filter] : filters) {
            names.push_back(std::string(typeName) + " 8, filter " + filterName);
            // Wide enough for libpng to write several IDAT chunks and a full window.
            cases.push_back({{names.back().c_str(), 301, 47, 8, type, false, 0, 0, false, false, 7, filter}, true});
        }
    for (const PngKind& kind : everyKind()) {
        const bool plain = kind.depth == 8 && !kind.interlaced && kind.transparent == 0 && !kind.gamma &&
                           (kind.colourType == PNG_COLOR_TYPE_GRAY || kind.colourType == PNG_COLOR_TYPE_RGB ||
                            kind.colourType == PNG_COLOR_TYPE_RGB_ALPHA);
        cases.push_back({kind, plain});
    }
    for (const Case& c : cases) {
        const std::vector<unsigned char> png = writePng(c.kind);
        ASSERT_FALSE(png.empty()) << c.kind.what;
        for (const PngReading reading : kReadings) {
            SCOPED_TRACE(std::string(c.kind.what) + (reading == PngReading::Grey ? ", grey" : ", any colour"));
            const cv::Mat plain = decodePlainPng(png, reading);
            if (c.plain && (reading == PngReading::AnyColour || c.kind.colourType == PNG_COLOR_TYPE_GRAY))
                EXPECT_TRUE(samePixels(plain, cv::imdecode(png, openCvFlags(reading))));
            else
                EXPECT_TRUE(plain.empty());
        }
    }

    // Faults in a plain file as OpenCV writes it: each leaves it to libpng, which names it.
    cv::Mat picture;
    cv::repeat(noiseImage({301, 1}, CV_8UC1, 9), 47, 1, picture);
    std::vector<unsigned char> good;
    ASSERT_TRUE(cv::imencode(".png", picture, good));
    ASSERT_TRUE(samePixels(decodePlainPng(good, PngReading::Grey), picture));
    const std::pair<const char*, void (*)(std::vector<unsigned char>&)> faults[] = {
        {"a bad checksum", [](std::vector<unsigned char>& png) { png[chunkAt(png, "IDAT") + 8 + chunkLength(png, "IDAT")] ^= 1; }},
        {"damaged image data", [](std::vector<unsigned char>& png) { png[chunkAt(png, "IDAT") + 20] ^= 0x55; }},
        {"cut short", [](std::vector<unsigned char>& png) { png.resize(chunkAt(png, "IEND")); }},
    };
    for (const auto& [what, damage] : faults) {
        SCOPED_TRACE(what);
        std::vector<unsigned char> png = good;
        damage(png);
        EXPECT_TRUE(decodePlainPng(png, PngReading::Grey).empty());
        const PngDecoding ours = decodePng(png, PngReading::Grey);
        EXPECT_TRUE(ours.image.empty());
        EXPECT_TRUE(cv::imdecode(png, cv::IMREAD_GRAYSCALE).empty());
        EXPECT_NE(ours.said, "");
    }

    // A length field claiming a text chunk of almost 2 GB that the file does not hold:
    // libpng is given no block larger than the file could need, and says so instead of
    // taking (and touching) the gigabytes.
    std::vector<unsigned char> claiming(good.begin(), good.begin() + static_cast<long>(chunkAt(good, "IDAT")));
    const unsigned char text[] = {0x73, 0x74, 0x64, 0x50, 't', 'E', 'X', 't', 'a', 'b', 'c'};
    claiming.insert(claiming.end(), std::begin(text), std::end(text));
    const PngDecoding claimed = decodePng(claiming, PngReading::Grey);
    EXPECT_TRUE(claimed.image.empty());
    EXPECT_NE(claimed.said.find("tEXt: insufficient memory"), std::string::npos) << claimed.said;
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 1024 * 1024) << "kB at the most";
}

TEST(PngDecoding, ManyAtOnceGiveWhatOneAtATimeGives) {
    TempDir dir;
    struct Snapshot {
        fs::path file;
        cv::Mat expected[2];  // by reading
        std::string skip;
    };
    std::vector<Snapshot> snapshots;
    const PngKind kinds[] = {
        {"grey 8", 160, 120, 8, PNG_COLOR_TYPE_GRAY, false, 0, 0, false, false, 3},
        {"interlaced RGB 16", 97, 61, 16, PNG_COLOR_TYPE_RGB, true, 0, 0, false, false, 4},
        {"palette 8 with transparency", 120, 90, 8, PNG_COLOR_TYPE_PALETTE, false, 256, 50, false, false, 5},
        {"RGBA 8", 140, 100, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, 0, 0, false, false, 6},
    };
    // Each snapshot as read alone: its pixels as cv::imdecode gives them, and its skip
    // reason (empty when it is read).
    const auto add = [&](const std::string& name, const std::vector<unsigned char>& png) {
        Snapshot s{dir.path() / name, {}, ""};
        writeFile(s.file, std::string(png.begin(), png.end()));
        for (const PngReading reading : kReadings)
            s.expected[reading == PngReading::AnyColour] = cv::imdecode(png, openCvFlags(reading));
        readSnapshot(s.file.string(), s.skip);
        snapshots.push_back(s);
    };
    for (const PngKind& kind : kinds) {
        std::vector<unsigned char> png = writePng(kind);
        ASSERT_FALSE(png.empty());
        add(std::string(kind.what) + ".png", png);
        // Its damaged twin goes through OpenCV's decode, one at a time, among the others.
        png[chunkAt(png, "IDAT") + 20] ^= 0x55;
        add(std::string(kind.what) + " damaged.png", png);
        EXPECT_NE(snapshots.back().skip, "");
    }
    constexpr int kThreads = 8, kRounds = 6;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
                for (size_t i = 0; i < snapshots.size(); ++i) {
                    const Snapshot& s = snapshots[(i + static_cast<size_t>(t)) % snapshots.size()];
                    const PngReading reading = kReadings[(round + t) % 2];
                    std::string why;
                    const cv::Mat read = readSnapshot(s.file.string(), why, limitsFor(reading));
                    if (why != s.skip || !samePixels(read, s.expected[reading == PngReading::AnyColour]))
                        ++wrong[static_cast<size_t>(t)];
                }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
