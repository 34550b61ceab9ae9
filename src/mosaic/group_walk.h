#pragma once
// The group walk: the pending positions gathered into groups of neighbours.
#include <vector>

#include <opencv2/core.hpp>

namespace unroll {

// The groups of `pending` in walk order. A group is a seed, the first position still
// pending, with every pending position reachable from it through the neighbour window
// of `reach` (see neighbourReach), gathered breadth first: each position taken adds its
// own still pending neighbours at the back. A group of one is a singleton.
std::vector<std::vector<cv::Point2d>> walkGroups(std::vector<cv::Point2d> pending,
                                                 cv::Point2d reach);

}  // namespace unroll
