#include "CodecOptions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>

#include "FrameConvert.h"
#include "Picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

namespace Vek::App {

namespace {

// The quality of the lossy video encoders (constant rate factor): near the point where
// the eye finds no difference, at a fraction of the lossless size.
constexpr const char *kH264Quality = "18";
constexpr const char *kHevcQuality = "20";

// The options by which a user chooses an encoder's rate control: any of them replaces the
// host's quality or bit rate, which would otherwise take precedence inside the encoder (x264
// and x265 take a rate factor over a quantiser or a bit rate).
constexpr std::initializer_list<const char *> kRateControl = {"crf", "qp", "b", "global_quality"};

// Options whose value is a list of the wrapped library's own parameters: the host's and the
// user's are joined, the user's last, so that a parameter the user sets replaces the host's.
constexpr std::initializer_list<const char *> kParameterLists = {"x264opts", "x264-params", "x265-params"};

bool among(const std::string &key, std::initializer_list<const char *> keys) {
    return std::any_of(keys.begin(), keys.end(), [&](const char *k) { return key == k; });
}

class Options {
public:
    explicit Options(const std::vector<std::pair<std::string, std::string>> &user) : user_(user) {}

    bool userSets(std::initializer_list<const char *> keys) const {
        return std::any_of(user_.begin(), user_.end(), [&](const auto &o) { return among(o.first, keys); });
    }
    // A parameter list of the host's, to be joined with the user's of the same name.
    void hostList(const char *key, const std::string &value) { lists_[key] = value; }

    void apply(AVCodecContext &ctx, const AVCodec &codec) const {
        auto lists = lists_;
        for (const auto &[key, given] : user_) {
            std::string value = given;
            if (const auto it = lists.find(key); it != lists.end()) {
                value = it->second + ":" + given;
                lists.erase(it);
            }
            set(ctx, codec, key, value, given);
        }
        for (const auto &[key, value] : lists)
            av_opt_set(ctx.priv_data, key.c_str(), value.c_str(), 0);
    }

private:
    static void set(AVCodecContext &ctx, const AVCodec &codec, const std::string &key, const std::string &value,
                    const std::string &given) {
        const int rc = av_opt_set(&ctx, key.c_str(), value.c_str(), AV_OPT_SEARCH_CHILDREN);
        if (rc == AVERROR_OPTION_NOT_FOUND)
            throw UsageError("--codec-option: the " + std::string(codec.name) + " encoder has no option '" + key +
                             "' (ffmpeg -h encoder=" + codec.name + " lists them)");
        if (rc < 0)
            throw UsageError("--codec-option: the " + std::string(codec.name) + " encoder's option '" + key +
                             "' cannot be '" + given + "'" + (rc == AVERROR(ERANGE) ? " (it is out of range)" : ""));
    }

    const std::vector<std::pair<std::string, std::string>> &user_;
    std::map<std::string, std::string> lists_;
};

} // namespace

bool interlaced(int fieldOrder) {
    return fieldOrder >= AV_FIELD_TT && fieldOrder <= AV_FIELD_BT;
}

bool topFieldFirst(int fieldOrder) {
    return fieldOrder == AV_FIELD_TT || fieldOrder == AV_FIELD_TB;
}

void setEncoderOptions(AVCodecContext &ctx, const AVCodec &codec, const EncoderChoices &choices,
                       const std::vector<std::pair<std::string, std::string>> &options) {
    Options o(options);
    if (codec.id == AV_CODEC_ID_FFV1) {
        // Sliced FFV1 (level 3) cuts each frame into a grid of slices; frames of 2 pixels or
        // fewer across or down come out blank that way, so they are written unsliced (level 1).
        if (!o.userSets({"slices", "level"})) {
            if (choices.width > 2 && choices.height > 2) {
                // Sixteen slices keep sixteen threads busy on each frame, coding and decoding.
                // Slices a pixel or two across come out wrong, so small frames keep the
                // encoder's own grid of four.
                if (!choices.ownSlices && choices.width >= kFfv1SlicedSide && choices.height >= kFfv1SlicedSide)
                    ctx.slices = kFfv1Slices;
                ctx.level = 3;
            } else {
                ctx.level = 1;
            }
        }
        // Every frame a key frame: each is coded apart from the others (by the encoder lanes,
        // several at once) and decoded apart, and a damaged frame spoils only itself. Frames
        // that carry over what the slices learnt code this kind of picture only a few tenths
        // of a percent smaller.
        ctx.gop_size = 1;
    } else if (std::strcmp(codec.name, "libx264") == 0) {
        if (!o.userSets(kRateControl))
            av_opt_set(ctx.priv_data, "crf", kH264Quality, 0);
        // Interlaced pictures are coded as such, so the stream itself says so in any container.
        if (interlaced(choices.fieldOrder)) {
            ctx.flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
            o.hostList("x264opts", topFieldFirst(choices.fieldOrder) ? "tff=1" : "bff=1");
        }
    } else if (std::strcmp(codec.name, "libx265") == 0) {
        if (!o.userSets(kRateControl))
            av_opt_set(ctx.priv_data, "crf", kHevcQuality, 0);
        o.hostList("x265-params", "log-level=error");
    } else if (!(codec.capabilities & AV_CODEC_CAP_LOSSLESS) && !o.userSets(kRateControl)) {
        ctx.bit_rate = std::max<std::int64_t>(4'000'000, std::int64_t(choices.width) * choices.height * 4);
    }
    o.apply(ctx, codec);
}

} // namespace Vek::App
