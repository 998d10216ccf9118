#include "ipu/package/application.hpp"

namespace ipu::package {

std::size_t Application::add_blob(Bytes bytes) {
    Digest digest = sha256(bytes);
    // Equal digests are taken to mean equal bytes.
    if (auto found = blob_indices.find(digest); found != blob_indices.end()) return found->second;
    const std::size_t position = blobs.size();
    blobs.push_back(Blob{digest, std::move(bytes)});
    blob_indices.emplace(digest, position);
    return position;
}

}  // namespace ipu::package
