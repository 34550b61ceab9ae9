#include "mosaic/group_walk.h"

#include "catalogue/catalogue.h"

namespace unroll {

std::vector<std::vector<cv::Point2d>> walkGroups(std::vector<cv::Point2d> pending,
                                                 cv::Point2d reach) {
    std::vector<std::vector<cv::Point2d>> groups;
    while (!pending.empty()) {
        std::vector<cv::Point2d> group{pending.front()};
        pending.erase(pending.begin());
        // The group grows at its back while its positions are visited in order.
        for (size_t i = 0; i < group.size(); ++i) {
            NeighbourSplit split = splitNeighbours(group[i], pending, reach);
            pending.swap(split.kept);
            group.insert(group.end(), split.moved.begin(), split.moved.end());
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

}  // namespace unroll
