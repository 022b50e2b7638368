/*
 * Checks where an output is to go and then hands the spec to the image or the video writer, so
 * that a hopeless path is refused before either is opened. The two refusal helpers build the same
 * message and differ in the exception they throw. The alpha check for derived writers adds its
 * note at most once per writer.
 */
#include "MediaWriter.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "ImageWriter.h"
#include "PendingFile.h"
#include "VideoWriter.h"

extern "C" {
#include <libavutil/log.h>
}

namespace Vek::App {

void MediaWriter::writeAudio(AudioPacket &&, double) {}

void cannotWrite(const std::string &path, const std::string &why) {
    throw UsageError("cannot write '" + path + "': " + why);
}
void failedWriting(const std::string &path, const std::string &why) {
    throw WriteError("cannot write '" + path + "': " + why);
}

namespace {

// Whether any pixel of the picture is not opaque.
bool seeThrough(const Picture &p) {
    for (int y = 0; y < p.height; ++y) {
        const std::uint8_t *row = p.row(y);
        for (int x = 0; x < p.width; ++x) {
            if (p.depth == Depth::U8 && row[4 * x + 3] != 0xFF)
                return true;
            if (p.depth == Depth::U16 && reinterpret_cast<const std::uint16_t *>(row)[4 * x + 3] != 0xFFFF)
                return true;
            // Negated so that a NaN alpha, which fails the comparison, counts as not opaque;
            // values above 1 count as opaque.
            if (p.depth == Depth::Float && !(reinterpret_cast<const float *>(row)[4 * x + 3] >= 1.0f))
                return true;
        }
    }
    return false;
}

} // namespace

void MediaWriter::lookForAlpha(const Picture &picture) {
    // The scan comes last because an opaque picture costs a visit to every pixel; with no note to
    // give, or once it is given, nothing is scanned.
    if (!alphaLoss_.empty() && !alphaLost_ && seeThrough(picture)) {
        alphaLost_ = true;
        notes_.push_back(alphaLoss_);
    }
}

std::unique_ptr<MediaWriter> MediaWriter::create(const OutputSpec &spec) {
    av_log_set_level(AV_LOG_FATAL);
    if (spec.path.empty())
        throw UsageError("no output given");
    if (spec.path.back() == '/')
        cannotWrite(spec.path, "give a file name or an image sequence pattern, not a folder");
    if (baseName(spec.path).size() > NAME_MAX)
        cannotWrite(spec.path, "the file name is longer than " + std::to_string(NAME_MAX) + " characters");
    if (::access(folderOf(spec.path).c_str(), W_OK | X_OK) != 0)
        cannotWrite(spec.path, std::strerror(errno));
    // Tested before the checks below because a pattern stands for many files, so looking up its
    // literal text would tell nothing.
    if (spec.path.find('%') != std::string::npos)
        return openImageWriter(spec, false);
    refuseFolder(spec.path);
    if (namesImageFile(spec.path))
        return openImageWriter(spec, true);
    InputFiles(spec.inputs).check(spec.path);
    return openVideoWriter(spec);
}

} // namespace Vek::App
