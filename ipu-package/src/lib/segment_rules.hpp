#pragma once
// The per-segment rule shared by validation and tile image reconstruction.

#include "ipu/package/application.hpp"

namespace ipu::package {

// The segment lies inside tile memory and its file bytes inside its blob;
// "segment address overflow" or "invalid segment on tile {}" otherwise.
Result<void, PackageError> check_segment(const Application& application, const TileImage& tile,
                                         const Segment& segment);

}  // namespace ipu::package
