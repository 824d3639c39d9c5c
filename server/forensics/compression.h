#pragma once

// How the file was compressed: the answer's "compression" member and the signals it gives
// (an earlier JPEG save, a preview that shows other content, library tables under a camera
// name). Reads the container index and, for JPEG, the stored DCT coefficients; the only
// pixels decoded are the EXIF preview's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "container_walk.h"
#include "findings.h"

namespace quellix::server {

struct Metadata;

// What reading a frame's coefficients takes from the decode budget: libjpeg's read, or with
// `scan_bytes` (the coded bytes of the scans read) the fast decoder's too.
std::uint64_t coefficient_bytes(const JpegFrame& frame, std::uint64_t scan_bytes = 0);

// What analyse_compression() takes for this file.
std::uint64_t coefficient_lease(const ContainerIndex& index, const Metadata& metadata);

// The JPEG's bytes in parts, without the scans that code chroma alone: the luma is all the
// analyser reads, and a progressive file's chroma refinements cannot be decoded without
// the chroma they refine, which is not kept.
std::vector<std::string_view> without_chroma_scans(const ContainerIndex& index);

// With `read_coefficients` false (no time left) only the tables and the frame are read.
Findings analyse_compression(const ContainerIndex& index, const Metadata& metadata, bool read_coefficients = true);

}  // namespace quellix::server
