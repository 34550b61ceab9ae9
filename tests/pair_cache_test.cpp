// The journal of measured pairs: digests and records read back exactly, damaged records
// are refused, shards split the pairs, and runs that take their pairs from journals (a
// resumed run, shards merged, bad journals passed over) give the mosaic of a whole run
// byte for byte.
#include <set>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "refine/pair_cache.h"
#include "refine/refine.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Two depths of a ring of 12 snapshots of 400 x 300 px (40 deg x 100 units), 30 deg and
// 50 units apart, as 300 x 225 tiles: 52 overlapping pairs, along each ring and across.
constexpr char kSurveyFlags[] =
    "--full-ring --step-x 30 --y-min 1000 --y-max 1050 --step-y 50 --width 400 --height 300";
constexpr int kTileW = 300;
constexpr int kTileH = 225;
constexpr int kPairs = 52;

// The files a refined run writes that must agree byte for byte between runs.
const std::vector<std::string> kResults = {kRefinedMosaicFile, kRefinedPositionsFile,
                                           kRefinedPairsFile};

struct RefineResult {
    RefineReport report;
    std::string output, problems;
};

RefineResult refineInto(const fs::path& survey, const fs::path& out, PairMethod method,
               PairJournalOptions journal, double boundDeg = 0.0) {
    CapturedBase captured;
    std::ostringstream problems;
    captured.base.context().trace.setProblemOutput(problems);
    captured.base.context().outputDir = out.string();
    fs::create_directories(out);
    RefineResult run;
    EXPECT_EQ(captured.base.load(survey.string()), 0);
    RefineOptions options;
    options.pairMethod = method;
    options.maxOffsetErrorDeg = boundDeg;
    options.journal = journal;
    run.report = refineMosaic(captured.base.catalogue(), captured.base.context(), kTileW, kTileH,
                              options);
    run.output = captured.take();
    run.problems = problems.str();
    return run;
}

PairJournalOptions kept() {
    PairJournalOptions journal;
    journal.keep = true;
    return journal;
}

void expectSameResults(const fs::path& a, const fs::path& b) {
    for (const std::string& name : kResults) {
        const std::string bytes = readFile(a / name);
        EXPECT_FALSE(bytes.empty()) << a / name;
        EXPECT_TRUE(bytes == readFile(b / name)) << name << " differs between " << a << " and " << b;
    }
}

// A record body with its checksum.
std::string sealed(const std::string& body) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(body)));
    return body + " " + hex;
}

std::string countsLine(int fromCache, int measured) {
    return "pairs: " + std::to_string(fromCache) + " from the cache, " + std::to_string(measured) +
           " measured";
}

// A survey and its whole run, made once for the tests that compare against it.
class PairJournalRuns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        ASSERT_TRUE(makeSurvey(survey(), std::string(kSurveyFlags) + " --seed 3"));
        wholeRun(PairMethod::Pixels, whole());
    }
    // A run that measures every pair of the survey into `out`.
    static void wholeRun(PairMethod method, const fs::path& out) {
        const RefineResult whole = refineInto(survey(), out, method, kept());
        ASSERT_TRUE(whole.report.complete()) << whole.report.problem;
        ASSERT_EQ(whole.report.pairsTried, kPairs);
        EXPECT_EQ(countLines(whole.output, countsLine(0, kPairs)), 1) << whole.output;
        EXPECT_EQ(whole.problems, "");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path survey() { return dir_->path() / "survey"; }
    // The pixel method's whole run.
    static fs::path whole() { return dir_->path() / "whole"; }
    static TempDir* dir_;
    TempDir scratch_;
};
TempDir* PairJournalRuns::dir_ = nullptr;

}  // namespace

TEST(PairCache, DigestsMatchTheirPublishedValuesAndRecordsReadBackBitForBit) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a128("").hex(), "6c62272e07bb014262b821756295c58d");
    EXPECT_EQ(fnv1a128("a").hex(), "d228cb696f1a8caf78912b704e4a8964");
    EXPECT_EQ(fnv1a128("foobar").hex(), "343e1662793c64bf6f0d3597ba446f18");
    EXPECT_EQ(murmur3x64_128("", 0).hex(), "00000000000000000000000000000000");
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(murmur3x64_128(fox.data(), fox.size()).hex(), "e34bbc7bbc071b6c7a433ca9c49a9347");
    // Every tail length, and every byte of it, counts.
    std::string bytes(40, '\x5a');
    std::set<Digest128> seen;
    for (size_t n = 0; n <= bytes.size(); ++n) {
        seen.insert(murmur3x64_128(bytes.data(), n));
        if (n == 0) continue;
        std::string changed = bytes.substr(0, n);
        changed[n - 1] ^= 1;
        EXPECT_FALSE(murmur3x64_128(changed.data(), n) == murmur3x64_128(bytes.data(), n)) << n;
    }
    EXPECT_EQ(seen.size(), bytes.size() + 1);

    // Doubles no decimal print of a few digits keeps, a negative zero, a subnormal, the
    // largest double, and a reason with every kind of byte.
    PixelPairRegistration pixels;
    pixels.accepted = true;
    pixels.reason = "a b%c\n\x01\xff\xc3\xa9 ";
    pixels.offset = {0.1, -0.0};
    pixels.rotationDeg = std::numeric_limits<double>::denorm_min();
    pixels.overlapCentre = {std::numeric_limits<double>::max(), 1.0 / 3.0};
    pixels.overlapPixels = -2147483647 - 1;
    pixels.overlapSize = {7, 2147483647};
    pixels.correlation = std::nextafter(1.0, 0.0);
    for (int i = 0; i < 9; ++i) pixels.covariance.val[i] = std::pow(10.0, i - 4) / 7;
    pixels.sigma = {1e-300, 2e300, -3.5};
    pixels.overlapCovariance = {1, 2, 3, 4.25};
    pixels.coarseLevel = 3;
    pixels.iterations = 41;
    PairRegistration features;
    features.reason = "too few matches (3)";
    features.offset = {-12.345678901234567, 6.02e23};
    features.candidates = 9;
    features.inlierRatio = 2.0 / 3.0;
    features.scale = 1.0000000000000002;

    const Digest128 key{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    for (PairMethod method : {PairMethod::Pixels, PairMethod::Features}) {
        const std::string line = encodePairRecord(key, method, features, pixels);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        Digest128 readKey;
        PairMethod readMethod = method == PairMethod::Pixels ? PairMethod::Features : PairMethod::Pixels;
        PairRegistration f;
        PixelPairRegistration p;
        ASSERT_TRUE(decodePairRecord(line, readKey, readMethod, f, p)) << line;
        EXPECT_EQ(readKey, key);
        EXPECT_EQ(readMethod, method);
        EXPECT_EQ(encodePairRecord(readKey, method, f, p), line);
        if (method == PairMethod::Pixels) {
            EXPECT_EQ(p.reason, pixels.reason);
            EXPECT_TRUE(std::signbit(p.offset.y));
            EXPECT_EQ(std::memcmp(&p.covariance, &pixels.covariance, sizeof p.covariance), 0);
            EXPECT_EQ(p.rotationDeg, pixels.rotationDeg);
            EXPECT_EQ(p.overlapCentre, pixels.overlapCentre);
            EXPECT_EQ(p.overlapPixels, pixels.overlapPixels);
            EXPECT_EQ(p.overlapSize, pixels.overlapSize);
            EXPECT_EQ(p.sigma, pixels.sigma);
        } else {
            EXPECT_EQ(f.reason, features.reason);
            EXPECT_EQ(f.offset, features.offset);
            EXPECT_EQ(f.inlierRatio, features.inlierRatio);
            EXPECT_EQ(f.scale, features.scale);
            EXPECT_EQ(f.candidates, features.candidates);
        }
    }
}

TEST(PairCache, EveryDamagedRecordIsRefusedWhole) {
    PixelPairRegistration pixels;
    pixels.accepted = true;
    pixels.offset = {101.25, -3.5};
    const std::string line = encodePairRecord({1, 2}, PairMethod::Pixels, {}, pixels);
    const auto refused = [](const std::string& text) {
        Digest128 key;
        PairMethod method = PairMethod::Features;
        PairRegistration f;
        PixelPairRegistration p;
        p.iterations = 77;
        const bool read = decodePairRecord(text, key, method, f, p);
        if (!read) {
            EXPECT_EQ(p.iterations, 77) << "a refused record changed the result";
        }
        return !read;
    };
    EXPECT_FALSE(refused(line));
    // Any single byte changed, and any cut.
    for (size_t i = 0; i < line.size(); ++i) {
        for (char replacement : {'0', 'F', ' ', 'x', '\0'}) {
            if (line[i] == replacement) continue;
            std::string changed = line;
            changed[i] = replacement;
            EXPECT_TRUE(refused(changed)) << "byte " << i << " changed: " << changed;
        }
        EXPECT_TRUE(refused(line.substr(0, i))) << "cut at " << i;
    }
    // Well checksummed, but not a record: a field too many or too few, another method, a
    // bad number or text.
    const std::string body = line.substr(0, line.rfind(' '));
    EXPECT_FALSE(refused(sealed(body)));
    for (const std::string& text : std::vector<std::string>{
             body + " 0", body.substr(0, body.rfind(' ')), "x" + body.substr(1),
          body.substr(0, 33) + "F" + body.substr(34), body + " s%4", body + " 0x1p+1q", "",
          body.substr(0, 35) + "2" + body.substr(36)})
        EXPECT_TRUE(refused(sealed(text))) << text;
}

TEST(PairCache, ShardsTakeEveryPairOnceInContiguousNearlyEqualRuns) {
    for (size_t count : {0u, 1u, 2u, 7u, 54u, 100u}) {
        for (int shards = 1; shards <= 7; ++shards) {
            size_t next = 0;
            for (int shard = 1; shard <= shards; ++shard) {
                size_t first = 0, last = 0;
                shardRange(count, shard, shards, first, last);
                EXPECT_EQ(first, next) << count << " pairs, shard " << shard << "/" << shards;
                EXPECT_LE(last - first, count / shards + 1);
                EXPECT_GE(last - first, count / shards);
                next = last;
            }
            EXPECT_EQ(next, count);
        }
    }
}

TEST_F(PairJournalRuns, ARerunShardsMergedAndARunResumedAfterAKillGiveTheWholeRunsFiles) {
    const PairMethod method = PairMethod::Pixels;
    const fs::path whole = PairJournalRuns::whole();

    // Every pair from the journal, none measured.
    fs::copy(whole, scratch_ / "again");
    const RefineResult again = refineInto(survey(), scratch_ / "again", method, kept());
    EXPECT_EQ(countLines(again.output, countsLine(kPairs, 0)), 1) << again.output;
    expectSameResults(whole, scratch_ / "again");

    // Three shards, each into its own directory, which gains only its journal; then one
    // run that takes them all.
    PairJournalOptions merge = kept();
    int shared = 0;
    for (int shard = 1; shard <= 3; ++shard) {
        PairJournalOptions journal;
        journal.shard = shard;
        journal.shards = 3;
        const fs::path out = scratch_ / ("shard" + std::to_string(shard));
        const RefineResult run = refineInto(survey(), out, method, journal);
        ASSERT_TRUE(run.report.complete()) << run.report.problem;
        EXPECT_TRUE(run.report.shardOnly);
        EXPECT_NEAR(run.report.shardPairs, kPairs / 3.0, 1.0);
        EXPECT_EQ(run.report.pairsMeasured, run.report.shardPairs);
        const std::string share = std::to_string(run.report.shardPairs);
        shared += run.report.shardPairs;
        EXPECT_EQ(fileNamesIn(out), std::set<std::string>{kPairJournalFile});
        EXPECT_EQ(countLines(run.output, "pairs: shard " + std::to_string(shard) + "/3 has " + share +
                                             " of 52 pairs: 0 from the cache, " + share + " measured"),
                  1)
            << run.output;
        EXPECT_EQ(countLines(run.output, "refine: wrote"), 0);
        merge.from.push_back(out.string());
    }
    EXPECT_EQ(shared, kPairs);
    const RefineResult merged = refineInto(survey(), scratch_ / "merged", method, merge);
    EXPECT_EQ(countLines(merged.output, countsLine(kPairs, 0)), 1) << merged.output;
    EXPECT_EQ(merged.problems, "");
    expectSameResults(whole, scratch_ / "merged");

    // A kill in the middle of a record: the whole records before it are taken, the cut one
    // is counted as damaged, and only the rest is measured.
    const std::string journal = readFile(whole / kPairJournalFile);
    std::vector<size_t> ends;
    for (size_t i = 0; i < journal.size(); ++i)
        if (journal[i] == '\n') ends.push_back(i);
    ASSERT_EQ(ends.size(), static_cast<size_t>(kPairs) + 1);  // the header and every pair
    const int taken = 20;
    fs::create_directories(scratch_ / "resumed");
    writeFile(scratch_ / "resumed" / kPairJournalFile,
              journal.substr(0, (ends[taken] + ends[taken + 1]) / 2));
    const RefineResult resumed = refineInto(survey(), scratch_ / "resumed", method, kept());
    EXPECT_EQ(countLines(resumed.output, countsLine(taken, kPairs - taken)), 1) << resumed.output;
    EXPECT_EQ(resumed.problems,
              "pair cache " + (scratch_ / "resumed" / kPairJournalFile).string() +
                  ": 1 damaged record ignored\n");
    expectSameResults(whole, scratch_ / "resumed");
    // The journal it leaves is whole again.
    const RefineResult after = refineInto(survey(), scratch_ / "resumed", method, kept());
    EXPECT_EQ(countLines(after.output, countsLine(kPairs, 0)), 1) << after.output;
    EXPECT_EQ(after.problems, "");

    // The features method is journalled as well.
    const fs::path features = scratch_ / "features_whole";
    wholeRun(PairMethod::Features, features);
    fs::copy(features, scratch_ / "features");
    const RefineResult featuresAgain = refineInto(survey(), scratch_ / "features", PairMethod::Features, kept());
    EXPECT_EQ(countLines(featuresAgain.output, countsLine(kPairs, 0)), 1) << featuresAgain.output;
    expectSameResults(features, scratch_ / "features");
}

TEST_F(PairJournalRuns, AJournalThatCannotBeUsedIsPassedOverWithOneLineAndTheRunMeasuresEveryPair) {
    const PairMethod method = PairMethod::Pixels;
    const fs::path whole = PairJournalRuns::whole();
    const std::string valid = readFile(whole / kPairJournalFile);
    // A journal of the same survey measured with another bound, and one of another survey.
    const fs::path otherBound = scratch_ / "other_bound";
    ASSERT_TRUE(refineInto(survey(), otherBound, method, kept(), 9.0).report.complete());
    const fs::path otherSurvey = scratch_ / "other_survey";
    ASSERT_TRUE(makeSurvey(otherSurvey / "snaps", std::string(kSurveyFlags) + " --seed 4"));
    ASSERT_TRUE(refineInto(otherSurvey / "snaps", otherSurvey, method, kept()).report.complete());

    struct Case {
        std::string name;
        std::function<void(const fs::path& file)> make;
        std::string line;  // the one line about it, after "pair cache FILE"
    };
    std::vector<Case> cases = {
        {"garbage", [](const fs::path& f) { writeFile(f, std::string("\x89PNG\r\n\x1a\n\0\xff", 10)); },
         " not used: it is not a pair journal of format " + std::to_string(kPairJournalFormat)},
        {"another format", [&](const fs::path& f) { writeFile(f, "unroll pair journal 0" + valid.substr(valid.find('\n'))); },
         " not used: it is not a pair journal of format " + std::to_string(kPairJournalFormat)},
        {"every record damaged", [&](const fs::path& f) {
             std::string text = valid;
             for (size_t i = text.find('\n'); i + 1 < text.size(); i = text.find('\n', i + 1))
                 text[i + 5] = '#';
             writeFile(f, text);
         }, ": " + std::to_string(kPairs) + " damaged records ignored"},
        {"other settings", [&](const fs::path& f) { fs::copy_file(otherBound / kPairJournalFile, f); },
         ": " + std::to_string(kPairs) + " records of other snapshots or settings not used"},
        {"another survey", [&](const fs::path& f) { fs::copy_file(otherSurvey / kPairJournalFile, f); },
         ": " + std::to_string(splitLines(readFile(otherSurvey / kPairJournalFile)).size() - 1) +
             " records of other snapshots or settings not used"},
        {"a link to a good journal", [&](const fs::path& f) { fs::create_symlink(whole / kPairJournalFile, f); },
         " not used: it is a symbolic link, which is not followed"},
        {"a named pipe", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0644), 0); },
         " not used: it is not a regular file"},
        // Sparse: nothing of it is read.
        {"too large", [](const fs::path& f) {
             writeFile(f, "");
             fs::resize_file(f, kMostPairJournalBytes + 1);
         }, " not used: it is " + std::to_string(kMostPairJournalBytes + 1) +
                " bytes long, more than the " + std::to_string(kMostPairJournalBytes) +
                " a pair journal may have"},
    };
    if (geteuid() != 0)  // the superuser reads any file
        cases.push_back({"unreadable", [&](const fs::path& f) {
                             writeFile(f, valid);
                             fs::permissions(f, fs::perms::none);
                         }, " not used: it cannot be read (Permission denied)"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = scratch_ / ("case_" + std::to_string(&c - cases.data()));
        fs::create_directories(out);
        const fs::path file = out / kPairJournalFile;
        c.make(file);
        const RefineResult run = refineInto(survey(), out, method, kept());
        ASSERT_TRUE(run.report.complete()) << run.report.problem;
        EXPECT_EQ(run.problems, "pair cache " + file.string() + c.line + "\n");
        EXPECT_EQ(countLines(run.output, countsLine(0, kPairs)), 1) << run.output;
        expectSameResults(whole, out);
        // Replaced by a journal of this run (a link's target left as it was).
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(splitLines(readFile(file)).size(), static_cast<size_t>(kPairs) + 1);
    }
    EXPECT_EQ(readFile(whole / kPairJournalFile), valid);

    // A journal to take pairs from that is not there, and an output directory where the
    // journal cannot be put (a directory has its name): one line each, the mosaic as ever.
    PairJournalOptions journal = kept();
    journal.from = {(scratch_ / "nowhere").string()};
    const fs::path blocked = scratch_ / "blocked";
    fs::create_directories(blocked / kPairJournalFile);
    const RefineResult run = refineInto(survey(), blocked, method, journal);
    ASSERT_TRUE(run.report.complete()) << run.report.problem;
    EXPECT_EQ(countLines(run.problems, "nowhere/refined_pairs.cache not used: it cannot be read (No such file or directory)"), 1) << run.problems;
    EXPECT_EQ(countLines(run.problems, "cannot write " + (blocked / kPairJournalFile).string()), 1) << run.problems;
    expectSameResults(whole, blocked);
    // A shard whose journal cannot be written has measured for nothing: the run fails.
    journal.shard = 1;
    journal.shards = 2;
    const RefineResult shard = refineInto(survey(), blocked, method, journal);
    EXPECT_EQ(shard.report.status, RefineReport::Status::ResultNotWritten);
}
