#include "ImageWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdlib.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "EncoderSetup.h"
#include "FrameConvert.h"
#include "MediaReader.h"
#include "PendingFile.h"
#include "SequenceCommit.h"
#include "SequenceNames.h"
#include "TemporaryFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Vek::App {

namespace {

std::string lower(std::string s) {
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string extensionOf(const std::string &path) {
    const std::string base = baseName(path);
    const auto dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? std::string() : lower(base.substr(dot + 1));
}

// The image encoders by extension; empty for a name that is not an image's.
AVCodecID imageCodecFor(const std::string &path) {
    static const std::pair<const char *, AVCodecID> kImages[] = {
        {"png", AV_CODEC_ID_PNG},   {"jpg", AV_CODEC_ID_MJPEG}, {"jpeg", AV_CODEC_ID_MJPEG}, {"tif", AV_CODEC_ID_TIFF},
        {"tiff", AV_CODEC_ID_TIFF}, {"bmp", AV_CODEC_ID_BMP},   {"dpx", AV_CODEC_ID_DPX},    {"exr", AV_CODEC_ID_EXR},
    };
    const std::string ext = extensionOf(path);
    for (const auto &[e, id] : kImages)
        if (ext == e)
            return id;
    return AV_CODEC_ID_NONE;
}

// Image files: a sequence from a printf pattern, or one still image. Each image is encoded
// into a private temporary folder beside the targets; commit() checks every target, then
// moves the images into place as one, putting back what was there if a move still fails or
// a fatal signal comes.
class ImageWriter : public MediaWriter {
public:
    ImageWriter(const OutputSpec &spec, bool single) : spec_(spec), single_(single), inputs_(spec.inputs) {}

    void open() {
        const AVCodecID id = imageCodecFor(spec_.path);
        if (id == AV_CODEC_ID_NONE)
            cannotWrite(spec_.path, "an image sequence needs an image extension (.png, .tif, .jpg, .bmp, .dpx)");
        if (!single_) {
            formatIndex(spec_.path, 0); // checks the pattern
            if (!numberInFileName(spec_.path))
                cannotWrite(spec_.path, "the %d of an image sequence goes in the file name, not in a folder's");
            checkTargetsThere();
        } else {
            inputs_.check(spec_.path);
        }
        if (single_ && spec_.frames > 1)
            cannotWrite(spec_.path, "one image holds one frame, and this render makes " + std::to_string(spec_.frames) +
                                        "; give a pattern such as name_%04d." + extensionOf(spec_.path) +
                                        " or a --range of one frame");
        if (single_)
            refuseExisting(spec_, spec_.path);
        nextNumber_ = spec_.firstNumber;
        if (!spec_.codec.empty())
            cannotWrite(spec_.path, "an image file's encoder follows its extension; --codec is for video files");
        const AVCodec *codec = avcodec_find_encoder(id);
        if (!codec)
            cannotWrite(spec_.path, "no image encoder for this file name");
        // Images are written as RGB with alpha, unless --pix-fmt says otherwise.
        OutputSpec rgba = spec_;
        rgba.tags.pixelFormat = -1;
        encoder_.ctx =
            openEncoder(codec, spec_,
                        spec_.pixelFormat.empty()
                            ? avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, sourceFormatOf(rgba), 1, nullptr)
                            : pixelFormatFor(codec, spec_, spec_.path),
                        false, true, notes_);
        noteLosses(spec_, encoder_.ctx, "image", false, notes_);
        alphaLoss_ = alphaLoss(spec_, encoder_.ctx);
        temp_ = folderOf(spec_.path) + "/.quellix-XXXXXX";
        if (!::mkdtemp(temp_.data())) {
            const int e = errno;
            temp_.clear();
            cannotWrite(spec_.path, std::strerror(e));
        }
        guard_ = TemporaryFile(temp_, true);
        frame_ = makeFrame(encoder_.ctx);
        packet_ = av_packet_alloc();
        if (!packet_)
            throw std::bad_alloc();
    }

    ~ImageWriter() override {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        if (!temp_.empty()) {
            for (const std::string &f : written_)
                ::unlink(tempName(f).c_str());
            ::rmdir(temp_.c_str());
        }
    }

    void write(const Picture &picture) override {
        if (single_ && !written_.empty())
            cannotWrite(spec_.path, "one image holds one frame; give a pattern such as name_%04d." +
                                        extensionOf(spec_.path) + " or a --range of one frame");
        const std::int64_t number = picture.number >= 0 ? picture.number : nextNumber_;
        nextNumber_ = number + 1;
        const std::string name = single_ ? spec_.path : formatIndex(spec_.path, long(number));
        if (!single_ && !names_.insert(name).second)
            cannotWrite(name, "two frames would have this name");
        inputs_.check(name);
        refuseExisting(spec_, name);
        if (av_frame_make_writable(frame_) < 0)
            throw std::bad_alloc();
        lookForAlpha(picture);
        scaler_.fromPicture(picture, *frame_);
        frame_->pts = std::int64_t(written_.size());
        int rc = avcodec_send_frame(encoder_.ctx, frame_);
        if (rc < 0)
            failedWriting(name, avError(rc));
        rc = avcodec_receive_packet(encoder_.ctx, packet_);
        if (rc < 0)
            failedWriting(name, avError(rc));
        const std::string temp = tempName(name);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            failedWriting(name, std::strerror(errno));
        written_.push_back(name);
        const std::uint8_t *p = packet_->data;
        std::size_t left = std::size_t(packet_->size);
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int e = n < 0 ? errno : EIO;
                ::close(fd);
                av_packet_unref(packet_);
                failedWriting(name, std::strerror(e));
            }
            p += n;
            left -= std::size_t(n);
        }
        av_packet_unref(packet_);
        if (::close(fd) != 0)
            failedWriting(name, std::strerror(errno));
    }

    void commit() override {
        // Every target is checked before the first one is replaced.
        for (const std::string &name : written_) {
            inputs_.check(name);
            refuseFolder(name);
        }
        std::vector<FileToCommit> files;
        files.reserve(written_.size());
        for (const std::string &name : written_)
            files.push_back(FileToCommit{tempName(name), name, modeFor(name)});
        if (const auto failure = commitFiles(files, folderOf(spec_.path), spec_.overwrite)) {
            const std::string &name = failure->file < written_.size() ? written_[failure->file] : spec_.path;
            // What a target held is back; a target that appeared meanwhile is not ours.
            if (failure->error == EEXIST)
                cannotWrite(name, "it exists; give -y (or --overwrite) to replace it");
            failedWriting(name, std::strerror(failure->error));
        }
        written_.clear();
        ::rmdir(temp_.c_str());
        temp_.clear();
        guard_.release();
    }

private:
    std::string tempName(const std::string &name) const { return temp_ + "/" + baseName(name); }

    // The sequence's targets that are there already, found from one reading of the folder
    // (not one look per frame to come: a header may claim millions): none may be a file of
    // the input or a folder, and without leave to replace, none may be there at all.
    void checkTargetsThere() const {
        if (spec_.frames < 0)
            return; // each is checked as its frame comes
        const std::int64_t end = spec_.firstNumber + spec_.frames;
        for (const NumberedFile &f : numberedFiles(spec_.path)) {
            if (f.number < spec_.firstNumber || f.number >= end)
                continue;
            inputs_.check(f.path);
            if (f.folder)
                cannotWrite(f.path, "a folder of that name is in the way");
            refuseExisting(spec_, f.path);
        }
    }

    OutputSpec spec_;
    bool single_;
    InputFiles inputs_;
    CodecContext encoder_;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    Scaler scaler_;
    std::string temp_;
    TemporaryFile guard_;
    std::vector<std::string> written_;
    std::unordered_set<std::string> names_; // of written_
    std::int64_t nextNumber_ = 0;
};

} // namespace

bool namesImageFile(const std::string &path) {
    return imageCodecFor(path) != AV_CODEC_ID_NONE;
}

std::unique_ptr<MediaWriter> openImageWriter(const OutputSpec &spec, bool single) {
    auto writer = std::make_unique<ImageWriter>(spec, single);
    writer->open();
    return writer;
}

} // namespace Vek::App
