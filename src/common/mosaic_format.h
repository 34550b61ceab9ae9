#pragma once
// The mosaic's own metadata file and the marker that tells it apart from a sidecar. It is
// JSON, and an output directory may be the snapshot directory, where every NAME.json is
// taken for a sidecar: the catalogue passes over a file of this name that carries this
// marker (when asked to), and the writer never replaces a file of this name without it.
namespace unroll {

inline constexpr char kMosaicMetadataFile[] = "mosaic.json";
inline constexpr char kMosaicFormatKey[] = "format";
inline constexpr char kMosaicFormat[] = "unroll-mosaic/1";

}  // namespace unroll
