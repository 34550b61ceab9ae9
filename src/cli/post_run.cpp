#include "cli/post_run.h"

namespace unroll {

const std::vector<PostRunStep>& postRunSteps() {
    static const std::vector<PostRunStep> steps = {};
    return steps;
}

}  // namespace unroll
