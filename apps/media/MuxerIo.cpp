/*
 * Connects FFmpeg's buffered I/O to a plain file descriptor through callbacks. The writing side
 * uses the descriptor's own offset, while a second, read-only context reads the same file at a
 * position it tracks itself. Both sides reach the descriptor through a pointer to the caller's
 * int, and errors travel back as negative AVERROR codes.
 */
#include "MuxerIo.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

namespace Vek::App {

namespace {

int writeToFile(void *opaque, std::uint8_t *data, int size) {
    const int fd = *static_cast<const int *>(opaque);
    // A write may take only part of the data, so the loop goes on from where it stopped: 4096
    // bytes of which 1000 were taken leave 3096 for the next round.
    for (int done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, std::size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? AVERROR(errno) : AVERROR(EIO);
        done += int(n);
    }
    return size;
}

std::int64_t fileSize(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? std::int64_t(st.st_size) : AVERROR(errno);
}

std::int64_t seekInFile(void *opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<const int *>(opaque);
    // A size query must leave the offset alone, or the next write would land in the wrong place.
    if (whence & AVSEEK_SIZE)
        return fileSize(fd);
    // AVSEEK_FORCE is FFmpeg's own flag and means nothing to lseek, so it is masked out.
    const off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : std::int64_t(at);
}

// The reading side keeps a position of its own and reads with pread, so that it never moves
// the offset the writing side works at.
struct ReadBack {
    int fd;
    std::int64_t position;
};

int readFromFile(void *opaque, std::uint8_t *data, int size) {
    auto *r = static_cast<ReadBack *>(opaque);
    for (;;) {
        const ssize_t n = ::pread(r->fd, data, std::size_t(size), off_t(r->position));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return AVERROR(errno);
        // FFmpeg expects the end of the file as AVERROR_EOF, not as a count of zero.
        if (n == 0)
            return AVERROR_EOF;
        r->position += n;
        return int(n);
    }
}

std::int64_t seekReading(void *opaque, std::int64_t offset, int whence) {
    auto *r = static_cast<ReadBack *>(opaque);
    const std::int64_t size = fileSize(r->fd);
    if ((whence & AVSEEK_SIZE) || size < 0)
        return size;
    const int from = whence & ~AVSEEK_FORCE;
    // In a file of 1000 bytes, SEEK_END with offset -100 gives 900. An unknown whence also lands
    // in the last branch and is refused just below, before the position changes.
    const std::int64_t at = from == SEEK_SET ? offset : from == SEEK_CUR ? r->position + offset : size + offset;
    if ((from != SEEK_SET && from != SEEK_CUR && from != SEEK_END) || at < 0)
        return AVERROR(EINVAL);
    r->position = at;
    return at;
}

constexpr int kReadBuffer = 1 << 16;

extern "C" int openReadingBack(AVFormatContext *s, AVIOContext **pb, const char *url, int flags, AVDictionary **) {
    if ((flags & AVIO_FLAG_WRITE) || !s->url || !url || std::strcmp(url, s->url) != 0 || !s->opaque)
        return AVERROR(EPERM);
    // The zeroed memory starts the position at 0, the beginning of the file.
    auto *r = static_cast<ReadBack *>(av_mallocz(sizeof(ReadBack)));
    auto *buffer = static_cast<std::uint8_t *>(av_malloc(kReadBuffer));
    *pb = r && buffer ? avio_alloc_context(buffer, kReadBuffer, 0, r, readFromFile, nullptr, seekReading) : nullptr;
    // Either allocation may have failed or both succeeded without a context; av_free accepts null,
    // so one path covers all cases.
    if (!*pb) {
        av_free(buffer);
        av_free(r);
        return AVERROR(ENOMEM);
    }
    r->fd = *static_cast<const int *>(s->opaque);
    return 0;
}

extern "C" int closeReadingBack(AVFormatContext *, AVIOContext *pb) {
    if (!pb)
        return 0;
    // The ReadBack goes first, while the context still points to it. The buffer is freed through
    // the context because libavformat may have replaced the one allocated at opening.
    av_free(pb->opaque);
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    return 0;
}

} // namespace

AVIOContext *openDescriptorOutput(const int *fd, int bufferBytes) {
    auto *buffer = static_cast<std::uint8_t *>(av_malloc(std::size_t(bufferBytes)));
    if (!buffer)
        return nullptr;
    AVIOContext *pb =
        avio_alloc_context(buffer, bufferBytes, 1, const_cast<int *>(fd), nullptr, writeToFile, seekInFile);
    // Without a context nobody else owns the buffer; with one, it is freed on closing.
    if (!pb)
        av_free(buffer);
    return pb;
}

int closeDescriptorOutput(AVIOContext *&pb) {
    if (!pb)
        return 0;
    avio_flush(pb);
    // Read after the flush, which can itself fail, and before the context is gone.
    const int rc = pb->error;
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    return rc;
}

void allowReadingBack(AVFormatContext *format, const int *fd) {
    format->opaque = const_cast<int *>(fd);
    format->io_open = openReadingBack;
    format->io_close2 = closeReadingBack;
}

} // namespace Vek::App
