// The catalogue's assembly operation: the mosaic of its pending positions, which it then
// no longer holds.
#include "catalogue/point_base.h"
#include "mosaic/assembly.h"

namespace unroll {

MosaicReport PointBase::cumdump(int tileW, int tileH) {
    const MosaicReport report = assembleMosaic(catalogue(), context(), tileW, tileH);
    // The walk takes every pending position, and every neighbour it gathers; a survey
    // refused before the walk keeps them.
    if (report.status != MosaicReport::Status::NoCanvas &&
        report.status != MosaicReport::Status::Refused) {
        points.clear();
        neighbours.clear();
    }
    return report;
}

}  // namespace unroll
