#pragma once

// The writer of image files: a sequence from a printf pattern, or one still image (one frame
// only), in the format the extension names (PNG at 8 or 16 bits by the working depth). The
// images wait in a private temporary folder beside the targets until commit() moves them
// into place as one.

#include <memory>
#include <string>

#include "MediaWriter.h"

namespace Vek::App {

// Whether the name ends in the extension of an image format the writer encodes.
bool namesImageFile(const std::string &path);

// The writer of the sequence the output's path names, or with `single` of the one image it
// names.
// Throws as MediaWriter::create does.
std::unique_ptr<MediaWriter> openImageWriter(const OutputSpec &spec, bool single);

} // namespace Vek::App
