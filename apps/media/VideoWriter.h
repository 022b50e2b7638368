#pragma once

// The writer of a video file. Matroska gets lossless FFV1 in the source's colour model and
// chroma layout at the working depth, with alpha only when the source has it; QuickTime, MP4
// and MPEG-TS get 4:2:0 H.264 (10-bit HEVC for sources deeper than 8 bits); other containers
// their own codec, unless the output names the encoder. The source's sound tracks are copied
// where the container takes their codec. Until commit() the file has no name, or a hidden one
// (PendingFile).

#include <memory>

#include "MediaWriter.h"

namespace Vek::App {

// Throws as MediaWriter::create does.
std::unique_ptr<MediaWriter> openVideoWriter(const OutputSpec &spec);

} // namespace Vek::App
