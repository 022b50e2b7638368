/*
 * Prints the command line's help and version texts to a stream the caller chooses. The two help
 * functions only format text; the render help fills in figures worked out for the machine it runs
 * on, so its output differs between machines. The version report does real work: it loads the
 * plug-in library to read its version, and it still prints the FFmpeg versions when that load
 * fails. Only then does it put the reason on stderr and return false.
 */
#include "Help.h"

#include <algorithm>
#include <string>
#include <thread>

#include "CommandLineHost.h"
#include "Render.h"
#include "fxplug/PlugIn.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}

namespace Vek::App {

// This text goes through fprintf as a format string with no arguments, so a percent sign added to
// it has to be doubled.
void printUsage(std::FILE *to) {
    std::fprintf(to, "usage: quellix render INPUT OUTPUT [options]   deflicker a clip (quellix render --help)\n"
                     "       quellix params                          the plug-in's parameters and presets\n"
                     "       quellix about                           the plug-in's About box, in the terminal\n"
                     "       quellix --version\n");
}

void printRenderHelp(std::FILE *to) {
    // hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the help
    // from showing zero processors and gives defaultJobs at least 1.
    const int processors = int(std::max(1u, std::thread::hardware_concurrency()));
    // The whole help is one format string. Its four %d fields take the arguments at the end by
    // position: bands, processors, then the jobs for 1080p and for 4K. Moving or adding a figure
    // in the text means changing the argument list in the same order. A literal percent sign is
    // doubled, so shot_%%04d.png prints as shot_%04d.png.
    std::fprintf(to,
                 "usage: quellix render INPUT OUTPUT [options]\n"
                 "\n"
                 "Deflickers INPUT into OUTPUT through the Quellix plug-in, driven as a video host drives it.\n"
                 "\n"
                 "INPUT   a video file, an image sequence as a printf pattern (shot_%%04d.png) or a folder of\n"
                 "        images; missing or unreadable images of a sequence are passed over and named.\n"
                 "OUTPUT  a video file: .mkv is lossless FFV1 in the source's colour model and chroma layout\n"
                 "        (alpha only when the source has it); .mp4 and .mov are 4:2:0 H.264 at CRF 18, or\n"
                 "        4:2:0 10-bit HEVC at CRF 20 for sources deeper than 8 bits; other containers get\n"
                 "        their own codec; .y4m is refused. Or one image (.png, .tif, .jpg, .bmp; one frame),\n"
                 "        or an image sequence pattern (out_%%04d.png), whose files are numbered as the\n"
                 "        clip's frames.\n"
                 "\n"
                 "  --preset NAME|NUMBER   the plug-in's preset (quellix params lists them); default: the\n"
                 "                         plug-in's own, \"Rolling Bands (default)\"\n"
                 "  --set KEY=VALUE        one parameter, after the preset (quellix params lists the keys, their\n"
                 "                         ranges and defaults); repeatable\n"
                 "  --depth 8|16|float     the working depth; default: 8 bits for 8-bit sources, 16 for deeper\n"
                 "  --range FIRST:LAST     render frames FIRST to LAST only (numbered from 0; LAST may be left\n"
                 "                         out for the end); frames on either side are still read as\n"
                 "                         neighbours, so pieces join bit for bit; default: the whole clip\n"
                 "  --scale S              the render scale, above 0 and at most 1 (default 1): frames are\n"
                 "                         resized by S and the plug-in renders as for a host's preview of\n"
                 "                         that size; below 1/8 it passes them through unchanged\n"
                 "  --bands N              the bands each frame's work is cut into, 1 to 256 (default %d);\n"
                 "                         the pictures depend on it, not on the machine or on --threads\n"
                 "  --threads N            the worker threads that run the bands, 1 to 256 (default: one per\n"
                 "                         processor, here %d)\n"
                 "  --jobs N               frames rendered at once, 1 to 64 (default: one for every two\n"
                 "                         --threads, 1 to 7 and at most 18 megapixels at once, here %d\n"
                 "                         for 1080p and %d for 4K); they share the --threads workers,\n"
                 "                         and each one more holds a few frames more\n"
                 "  --textures             host the plug-in as an OpenGL host: frames it renders on hardware\n"
                 "                         get textures, and with Use GPU on (the default) it renders on its\n"
                 "                         GPU path; without this option every frame renders on the CPU\n"
                 "  --codec NAME           the output's video encoder instead (ffmpeg -encoders lists them)\n"
                 "  --pix-fmt NAME         the encoder's pixel format instead (ffmpeg -pix_fmts)\n"
                 "  --codec-option KEY=VALUE\n"
                 "                         an option handed to the encoder, such as crf=22, qp=0 or\n"
                 "                         preset=slow (ffmpeg -h encoder=NAME lists them), which wins over\n"
                 "                         the program's own choices; repeatable\n"
                 "  -y, --overwrite        replace an output that exists; without it the output is kept and\n"
                 "                         the render refused\n"
                 "  --quiet                no progress line\n"
                 "  -h, --help             this text\n"
                 "\n"
                 "Exit status: 0 done; 1 the render or the writing failed (nothing is left of the output);\n"
                 "2 a bad option, input or output (one line, nothing written); 3 the input is damaged (every\n"
                 "frame that could be read is written, and a line names what could not); 130 interrupted.\n",
                 kDefaultBands, processors, defaultJobs(processors, 1920 * 1080), defaultJobs(processors, 3840 * 2160));
}

// Gathers the plug-in's failure instead of returning at once, so that a missing or broken plug-in
// does not hide the host's and the libraries' versions, which help to explain it.
bool printVersion(std::FILE *to) {
    // FFmpeg packs a version into one integer, with the major number above bit 16, the minor in
    // the next eight bits and the micro in the lowest eight: 0x3C1F66 gives 60.31.102.
    auto version = [](unsigned v) {
        return std::to_string(AV_VERSION_MAJOR(v)) + "." + std::to_string(AV_VERSION_MINOR(v)) + "." +
               std::to_string(AV_VERSION_MICRO(v));
    };
    // The host and the plug-in it loads are numbered apart: the plug-in's version is the
    // product's, which its About box shows, read from the library's bundle as a host reads it.
    std::fprintf(to, "quellix %s (this command-line host)\n", QUELLIX_VERSION);
    // Taken before the try block because the failure line names the path too, and a user who set
    // QUELLIX_PLUGIN needs to see which file was tried.
    const std::string plugin = pluginPath();
    std::string failure;
    // The library object lives only inside this block, so the version is copied into a string and
    // printed before the block ends. Both loading and reading the key are covered by the catch.
    try {
        const Fx::PlugInLibrary library(plugin);
        const std::string v = library.infoObjectForKey("CFBundleShortVersionString");
        // An empty string here means that the library loaded but gave no version, which is
        // reported in words and does not count as a failure.
        if (v.empty())
            std::fprintf(to, "plug-in: Quellix of no stated version, loaded from %s\n", plugin.c_str());
        else
            std::fprintf(to,
                         "plug-in: Quellix %s (the plug-in's own version, as its About box shows it), loaded from %s\n",
                         v.c_str(), plugin.c_str());
    } catch (const std::exception &e) {
        std::fprintf(to, "plug-in: none loaded from %s\n", plugin.c_str());
        // The message is copied because the exception, and the text what() points to, are gone
        // once the handler ends.
        failure = e.what();
    }
    // These are asked of the libraries at run time, so with shared libraries they name the ones
    // actually loaded, not the headers this program was built with. The temporary strings last
    // until the call returns, which keeps the c_str() pointers valid.
    std::fprintf(to, "FFmpeg libraries: libavformat %s, libavcodec %s, libswscale %s, libavutil %s\n",
                 version(avformat_version()).c_str(), version(avcodec_version()).c_str(),
                 version(swscale_version()).c_str(), version(avutil_version()).c_str());
    if (failure.empty())
        return true;
    // The report may still sit in the stream's buffer, so it is flushed first to keep the error
    // line after it when both streams go to one terminal.
    std::fflush(to);
    std::fprintf(stderr, "quellix: %s\n", failure.c_str());
    return false;
}

} // namespace Vek::App
