/*
 * The encoders behind the encoder channels: H.264 with libx264 (the
 * channel's profile: baseline, main or high, any other refused;
 * rate near the target bit rate, IDR every GOP and on request only, SPS and
 * PPS before every IDR, each NAL unit behind a 4-byte start code) and JPEG
 * with libjpeg. Each object is used by one thread at a time.
 */
#ifndef TAMZU_PLATFORM_VIDEO_CODEC_H
#define TAMZU_PLATFORM_VIDEO_CODEC_H

#include "platform/imp.h"
#include "platform/stream_ring.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace imp_host {

// One NV12 picture of a frame-source channel.
struct frame {
    int width = 0;
    int height = 0;
    int64_t timestamp = 0; // monotonic clock, microseconds
    uint32_t seq = 0;
    std::vector<uint8_t> nv12;
};

class video_codec {
public:
    virtual ~video_codec() = default;
    // Encodes one picture into packs (none when the encoder holds it back);
    // idr asks for an IDR picture (H.264). Returns false on failure; is_idr
    // tells what was made.
    virtual bool encode(const frame &pic, bool idr, std::vector<pack_data> &packs, bool &is_idr) = 0;
};

// Opens the encoder that the channel attributes ask for; null with the
// reason in why.
std::unique_ptr<video_codec> open_codec(const IMPEncoderChnAttr &attr, std::string &why);

// JPEG of an NV12 picture at the given quality (1 to 100).
bool encode_jpeg(const frame &pic, int quality, std::vector<uint8_t> &out, std::string &why);

} // namespace imp_host

#endif
