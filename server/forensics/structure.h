#pragma once

// Where a file's structure is broken though its image still decodes: a JPEG segment whose
// length does not end where the next marker begins leaves bytes that belong to no segment.
// Decoders step over them (libjpeg with a warning); the answer says where they are.

#include <vector>

#include "provenance.h"

namespace quellix::server {

struct ContainerIndex;

std::vector<Signal> structure_signals(const ContainerIndex& index);

}  // namespace quellix::server
