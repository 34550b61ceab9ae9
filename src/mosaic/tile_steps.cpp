/*
 * Runs registration and blending for one tile and tells of each stage as it finishes. Data flows
 * one way, from window features to nearest matches to the registration; the numbers come from the
 * functions called here, while the order of trace and display calls is fixed by this code. The
 * generator state and the times belong to the caller and are updated in place, so successive tiles
 * can carry on from them.
 */
#include "mosaic/tile_steps.h"

#include "common/stopwatch.h"

namespace unroll {

namespace {
constexpr char kMatchesWindow[] = "matches";
}  // namespace

Registration registerAndTell(const cv::Mat& roi, const cv::Mat& tile,
                             const ImageFeatures& tileFeatures,
                             const std::function<const TileIndex*()>& aheadIndex,
                             uint64_t& rngState, const RegistrationOptions& options,
                             const Trace& trace, const Display& display,
                             const std::function<void()>& searched, AssemblyTimes* times) {
    Lap lap;
    ImageFeatures roiFeatures = detectAndDescribe(createDetector(options.sift), roi);
    trace.windowDescribed(cv::typeToString(roi.type()));
    lap.to(times != nullptr ? &times->features : nullptr);

    WindowMatches window;
    window.roi = std::move(roiFeatures);
    // An empty function and a null result both end up as null here, which means that no index was
    // built ahead.
    const TileIndex* ahead = aheadIndex ? aheadIndex() : nullptr;
    window.nearest = nearestTwo(window.roi.descriptors, tileFeatures.descriptors, rngState,
                                options, ahead);
    // Stored before the picture is drawn, because matchesPicture is handed the state that the
    // search left behind.
    rngState = window.nearest.rngAfter;
    if (window.nearest.usedAhead && times != nullptr) ++times->indexAhead;
    if (display.shows()) {
        const cv::Mat picture = matchesPicture(roi, window.roi, tile, tileFeatures,
                                               window.nearest.matches, rngState);
        display.namedWindow(kMatchesWindow);
        display.show(kMatchesWindow, picture);
    }
    trace.matchesFound();
    if (searched) searched();
    // The picture and the `searched` call come before this point, so their time counts as
    // matching.
    lap.to(times != nullptr ? &times->matching : nullptr);

    Registration registration = estimateRegistration(window, tileFeatures, options);
    for (const cv::DMatch& m : registration.goodMatches) trace.goodMatch(m.distance);
    lap.to(times != nullptr ? &times->estimation : nullptr);
    return registration;
}

Registration registerAndTell(const cv::Mat& roi, const cv::Mat& tile, const Trace& trace,
                             const Display& display, const RegistrationOptions& options) {
    const ImageFeatures tileFeatures = detectAndDescribe(createDetector(options.sift), tile);
    // A local state that starts at the seed and is dropped on return, so one call does not
    // influence the next.
    uint64_t rngState = options.generatorSeed;
    return registerAndTell(roi, tile, tileFeatures, nullptr, rngState, options, trace, display,
                           {}, nullptr);
}

cv::Mat warpBlendAndTell(const cv::Mat& roi, const cv::Mat& tile, const cv::Mat& affineModel,
                         const Trace& trace, const Display& display, const BlendOptions& options) {
    // Asked once, so that what warpBlend is told to prepare and what is shown below agree. The
    // trace lines are printed either way, in between the pictures.
    const bool pictures = display.shows();
    const WarpBlend blend = warpBlend(roi, tile, affineModel, pictures, options);
    if (pictures) {
        display.show("imgSmall", tile);
        display.show("resultWarp", blend.resultWarp);
        display.show("roi", roi);
    }
    trace.warpDistanceTypes(blend.roiDistType, blend.imgDistType);
    if (pictures) {
        display.show("roiMask", blend.roiMask);
        display.show("roiMask+imgWarpedMask", blend.bothMasks);
    }
    trace.warpWeightTypes(blend.resultWarpType, blend.roiOverlapAlphaType);
    if (pictures) display.show("resultRoi", blend.resultRoi);
    return blend.window;
}

TemplateBlend templateBlendAndTell(const cv::Mat& roi, const cv::Mat& tile, const Trace& trace,
                                   const BlendOptions& options) {
    TemplateBlend blend = templateBlend(roi, tile, options);
    trace.templateTypes(blend.imgMaskFinalType, blend.imgNewType);
    return blend;
}

}  // namespace unroll
