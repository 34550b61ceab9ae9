// The production assembly gives what the reference call sequence gives: the same
// console output, result image, logs and intermediate canvas; one detectAndCompute per
// image gives the keypoints and descriptors of detect followed by compute; the
// nearest-neighbour search split over threads, or made in an index built on another
// thread, gives the matches of the single knnMatch call from the same generator state
// and hands back the state that call leaves. Also the background writer of "AAAAAAA.png".
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "mosaic/assembly.h"
#include "mosaic/latest_png_writer.h"
#include "mosaic/registration.h"
#include "mosaic/tile_preparation.h"
#include "reference_assembly.h"
#include "test_support.h"

using namespace testing_support;

namespace {

constexpr int kTileW = 300;
constexpr int kTileH = 225;

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult sameKeypoints(const std::vector<cv::KeyPoint>& a,
                                         const std::vector<cv::KeyPoint>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << a.size() << " keypoints against " << b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        const cv::KeyPoint &p = a[i], &q = b[i];
        if (!sameBits(p.pt.x, q.pt.x) || !sameBits(p.pt.y, q.pt.y) || !sameBits(p.size, q.size) ||
            !sameBits(p.angle, q.angle) || !sameBits(p.response, q.response) ||
            p.octave != q.octave || p.class_id != q.class_id)
            return ::testing::AssertionFailure() << "keypoint " << i << " differs";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameDescriptors(const cv::Mat& a, const cv::Mat& b) {
    if (a.rows != b.rows || (a.rows > 0 && (a.cols != b.cols || a.type() != b.type())))
        return ::testing::AssertionFailure() << a.size() << " against " << b.size();
    for (int r = 0; r < a.rows; ++r)
        if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0)
            return ::testing::AssertionFailure() << "descriptor row " << r << " differs";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameMatches(const std::vector<std::vector<cv::DMatch>>& a,
                                       const std::vector<std::vector<cv::DMatch>>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << a.size() << " entries against " << b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return ::testing::AssertionFailure() << "entry " << i;
        for (size_t j = 0; j < a[i].size(); ++j) {
            const cv::DMatch &m = a[i][j], &n = b[i][j];
            if (m.queryIdx != n.queryIdx || m.trainIdx != n.trainIdx || m.imgIdx != n.imgIdx ||
                !sameBits(m.distance, n.distance))
                return ::testing::AssertionFailure() << "entry " << i << " match " << j << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

// A generated survey of eight snapshots in one group of neighbours (four angles at two
// depths) and a singleton. One snapshot is made featureless, so that it goes to the
// edge-template fallback, and one unreadable, so that it is skipped.
class GeneratedSurvey : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        ASSERT_TRUE(makeSurvey(snapshots(), "--x-min 12 --x-max 48 --step-x 12 --y-min 0 --y-max 60"
                                            " --step-y 60 --width 320 --height 240 --no-anchor"
                                            " --singleton 300,0"));
        cv::imwrite((snapshots() / "snap_0006.png").string(), cv::Mat(240, 320, CV_8UC1, cv::Scalar(90)));
        writeFile(snapshots() / "snap_0007.png", "not an image");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path snapshots() { return dir_->path() / "snapshots"; }
    static fs::path root() { return dir_->path(); }

    // A prepared tile of a snapshot, as the assembly makes it.
    static cv::Mat tileOf(const std::string& name) {
        return prepareTile(readGrey(snapshots() / name), {kTileW, kTileH});
    }

    struct Run {
        std::string console;
        MosaicReport report;
        fs::path out;
        const AssemblyTimes& times() const { return report.times; }
    };
    static Run assemble(const std::string& name, bool reference, bool recordWindows) {
        Run run;
        run.out = root() / name;
        fs::create_directories(run.out);
        CapturedBase cap;
        if (!recordWindows) cap.base.context().display = headlessDisplay();
        cap.base.context().outputDir = run.out.string();
        EXPECT_EQ(cap.base.load(snapshots().string()), 0);
        // The generator the trees draw on is the run's own: whatever state this thread's
        // has, the run neither depends on it nor changes it.
        const uint64_t before = 0x5eed0fca11e4ULL;
        cv::theRNG().state = before;
        run.report = reference
                         ? referenceAssembly(cap.base.catalogue(), cap.base.context(), kTileW, kTileH)
                         : assembleMosaic(cap.base.catalogue(), cap.base.context(), kTileW, kTileH);
        EXPECT_EQ(cv::theRNG().state, before);
        run.console = cap.take();
        return run;
    }

    // The reference run without windows, made once.
    static const Run& exactHeadless() {
        static const Run made = assemble("exact_headless", true, false);
        return made;
    }
    // Its result image.
    static const cv::Mat& canvas() {
        static const cv::Mat made = readImage(exactHeadless().out / kResult);
        return made;
    }

    static TempDir* dir_;
};

TempDir* GeneratedSurvey::dir_ = nullptr;

TEST_F(GeneratedSurvey, ProductionRunGivesTheOutputsOfTheReferenceSequenceByteForByte) {
    for (const bool recordWindows : {false, true}) {
        SCOPED_TRACE(recordWindows ? "windows recorded (the match picture is drawn)" : "headless");
        const std::string suffix = recordWindows ? "_windows" : "_headless";
        const Run exact = recordWindows ? assemble("exact" + suffix, true, true) : exactHeadless();
        const Run fast = assemble("fast" + suffix, false, recordWindows);

        ASSERT_TRUE(exact.report.complete()) << exact.report.problem;
        // Every path of a tile is taken: anchor, warp, fallback and skip.
        EXPECT_EQ(exact.report.placedImgs, 1);
        EXPECT_GE(exact.report.rois, 4);
        EXPECT_EQ(exact.report.tempMatches, 1);
        EXPECT_EQ(exact.report.skipped, 1);
        EXPECT_EQ(exact.report.singletons, 1);
        EXPECT_EQ(fast.report.rois, exact.report.rois);
        EXPECT_EQ(fast.report.tempMatches, exact.report.tempMatches);
        EXPECT_EQ(fast.report.skipped, exact.report.skipped);

        EXPECT_TRUE(fast.console == exact.console) << "console output differs";
        const std::set<std::string> names = fileNamesIn(exact.out);
        EXPECT_EQ(names, (std::set<std::string>{"0.log", "AAAAAAA.png", "result0GIOJSDFI.png",
                                                "singletons.log"}));
        EXPECT_EQ(fileNamesIn(fast.out), names);
        for (const std::string& name : names)
            EXPECT_TRUE(readFile(fast.out / name) == readFile(exact.out / name)) << name << " differs";

        // The fast run did its work ahead: tiles described and indexed on the helper
        // thread were used, and the intermediate canvas was written in the background.
        EXPECT_GT(fast.times().indexAhead, 0);
        EXPECT_EQ(exact.times().indexAhead, 0);
        EXPECT_GE(fast.times().intermediateFiles, 1);
        EXPECT_EQ(exact.times().intermediateFiles, exact.report.rois);
    }
}

TEST_F(GeneratedSurvey, OneScaleSpaceGivesTheKeypointsAndDescriptorsOfDetectThenCompute) {
    ASSERT_FALSE(canvas().empty());
    // A window three tiles wide over painted canvas, and a tile.
    const cv::Mat window = canvas()(cv::Rect(0, 0, 3 * kTileW, canvas().rows));
    const cv::Mat tile = tileOf("snap_0001.png");

    // Smooth blobs far larger than a pixel: found only in octaves above the doubled
    // image, where describing given keypoints builds a pyramid of its own.
    cv::Mat blobs(240, 320, CV_8UC1, cv::Scalar(60));
    cv::circle(blobs, {90, 110}, 40, cv::Scalar(200), cv::FILLED);
    cv::circle(blobs, {230, 120}, 55, cv::Scalar(10), cv::FILLED);
    cv::GaussianBlur(blobs, blobs, {0, 0}, 12);

    const cv::Ptr<cv::SIFT> sift = createDetector(SiftOptions{});
    struct Case {
        const char* name;
        cv::Mat image;
        bool doubledOctave;
    };
    for (const Case& c : {Case{"window", window, true}, Case{"tile", tile, true},
                          Case{"blobs", blobs, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<cv::KeyPoint> keypoints;
        cv::Mat descriptors;
        sift->detect(c.image, keypoints, cv::noArray());
        sift->compute(c.image, keypoints, descriptors);
        ASSERT_FALSE(keypoints.empty());
        int lowest = 255;
        for (const cv::KeyPoint& kp : keypoints) lowest = std::min(lowest, int(static_cast<signed char>(kp.octave & 255)));
        EXPECT_EQ(lowest == -1, c.doubledOctave) << "lowest octave " << lowest;

        const ImageFeatures once = detectAndDescribe(sift, c.image);
        EXPECT_TRUE(sameKeypoints(once.keypoints, keypoints));
        EXPECT_TRUE(sameDescriptors(once.descriptors, descriptors));
    }
}

TEST_F(GeneratedSurvey, SplitSearchAndIndexBuiltAheadGiveTheMatchesOfTheSingleCall) {
    ASSERT_FALSE(canvas().empty());
    const cv::Ptr<cv::SIFT> sift = createDetector(SiftOptions{});
    const ImageFeatures window =
        detectAndDescribe(sift, canvas()(cv::Rect(0, 0, 3 * kTileW, canvas().rows)));
    const ImageFeatures tile = detectAndDescribe(sift, tileOf("snap_0002.png"));
    ASSERT_GT(window.descriptors.rows, 200);
    ASSERT_GT(tile.descriptors.rows, 50);
    const RegistrationOptions options;
    cv::RNG& rng = cv::theRNG();
    const uint64_t start = 0x1234abcd5678ef01ULL;

    // The reference: one knnMatch call of the FLANN matcher.
    rng.state = start;
    std::vector<std::vector<cv::DMatch>> reference;
    cv::FlannBasedMatcher(cv::makePtr<cv::flann::KDTreeIndexParams>(options.flannTrees),
                          cv::makePtr<cv::flann::SearchParams>(options.flannChecks, options.flannEps,
                                                               options.flannSorted))
        .knnMatch(window.descriptors, tile.descriptors, reference, 2, cv::noArray(), false);
    const uint64_t after = rng.state;
    ASSERT_NE(after, start) << "the index build draws on the generator";
    ASSERT_EQ(reference.size(), static_cast<size_t>(window.descriptors.rows));

    // The trees are random: another generator state gives other matches, so the
    // comparisons below can tell.
    const uint64_t elsewhere = 0x0ddba11ULL;
    rng.state = elsewhere;
    EXPECT_FALSE(sameMatches(nearestTwo(window.descriptors, tile.descriptors, start + 1, options).matches,
                             reference));

    // Searched in blocks over the worker threads, from the state given: the matches of
    // the single call, and the state it left, handed back; this thread's generator is
    // left as it was.
    const NearestTwo split = nearestTwo(window.descriptors, tile.descriptors, start, options);
    EXPECT_TRUE(sameMatches(split.matches, reference));
    EXPECT_EQ(split.rngAfter, after);
    EXPECT_FALSE(split.usedAhead);
    EXPECT_EQ(rng.state, elsewhere);

    // An index built on another thread from the same state is used, and hands back the
    // state a build here would leave.
    TileIndex ahead;
    std::thread([&] { ahead = buildTileIndex(tile.descriptors, start, options); }).join();
    EXPECT_EQ(ahead.rngBefore, start);
    EXPECT_EQ(ahead.rngAfter, after);
    const NearestTwo withAhead = nearestTwo(window.descriptors, tile.descriptors, start, options, &ahead);
    EXPECT_TRUE(sameMatches(withAhead.matches, reference));
    EXPECT_TRUE(withAhead.usedAhead);
    EXPECT_EQ(withAhead.rngAfter, after);

    // Built from another state, it is not used: the index is built here instead.
    TileIndex stale;
    std::thread([&] { stale = buildTileIndex(tile.descriptors, start + 1, options); }).join();
    const NearestTwo withStale = nearestTwo(window.descriptors, tile.descriptors, start, options, &stale);
    EXPECT_TRUE(sameMatches(withStale.matches, reference));
    EXPECT_FALSE(withStale.usedAhead);
    EXPECT_EQ(withStale.rngAfter, after);
}

TEST(LatestPngWriter, LeavesTheNewestImageWholeAndReportsFailures) {
    TempDir dir;
    const fs::path file = dir / "AAAAAAA.png";
    cv::Mat image(120, 160, CV_8UC1);
    {
        LatestPngWriter writer(file.string());
        for (int i = 0; i < 12; ++i) {
            cv::randu(image, 0, 256);
            image.at<uchar>(0, 0) = static_cast<uchar>(i);
            writer.post(image);  // a copy: the image may change at once
            if (i == 5) {
                writer.flush();
                EXPECT_TRUE(samePixels(readImage(file), image));
            }
        }
        writer.finish();
        EXPECT_GE(writer.filesWritten(), 2);
        EXPECT_LE(writer.filesWritten(), 12);
        EXPECT_TRUE(writer.takeFailures().empty());
    }
    EXPECT_TRUE(samePixels(readImage(file), image));
    EXPECT_EQ(fileNamesIn(dir.path()), std::set<std::string>{"AAAAAAA.png"});

    // A directory that does not exist: every failed write is reported once.
    LatestPngWriter refused((dir / "missing" / "AAAAAAA.png").string());
    refused.post(image);
    refused.flush();
    refused.post(image);
    refused.finish();
    const std::vector<std::string> failures = refused.takeFailures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].rfind("cannot create a file beside it (", 0), 0u) << failures[0];
    EXPECT_TRUE(refused.takeFailures().empty());
    EXPECT_EQ(refused.filesWritten(), 0);
}

}  // namespace
