/*
 * The encoded-stream ring of one encoder channel. Each encoded picture is
 * stored as one stream of packs, one after another in the ring; a pack may
 * run past the end of the ring and go on at its start. Ring bytes and the
 * pack array of a stream that was taken stay untouched until that stream is
 * released, and are scribbled over then, so that a reader who keeps using
 * them sees garbage: space is reused only behind the oldest stream still held.
 * Not thread-safe: the encoder channel guards it with its lock.
 */
#ifndef TAMZU_PLATFORM_STREAM_RING_H
#define TAMZU_PLATFORM_STREAM_RING_H

#include "platform/imp.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace imp_host {

// One pack's bytes as the encoder made them.
struct pack_data {
    std::vector<uint8_t> bytes;
    uint32_t nal_type = 0;
};

class stream_ring {
public:
    static constexpr size_t kMaxStreams = 64; // streams stored in the ring at once
    static constexpr size_t kMaxTaken = 4;    // streams handed out and not yet released
    static constexpr uint8_t kScribble = 0xEE; // what a released stream's bytes become

    explicit stream_ring(uint32_t size);

    uint32_t size() const { return size_; }
    const uint8_t *base() const { return bytes_.get(); }
    uint32_t free_bytes() const { return size_ - used_; }
    bool full() const { return streams_.size() >= kMaxStreams; }
    size_t ready() const { return ready_; }
    size_t taken() const { return taken_; }
    uint32_t ready_bytes() const;
    uint32_t next_pack_count() const;

    // Stores one picture; false (nothing stored) when it does not fit.
    bool push(const std::vector<pack_data> &packs, int64_t timestamp, bool idr);
    // Hands out the oldest ready stream; false when there is none.
    bool take(encoder_stream *out);
    // Gives back a stream that take handed out, scribbling over its bytes;
    // false when it is not one.
    bool release(const encoder_stream *s);
    // Drops every ready stream; returns how many.
    size_t drop_ready();

private:
    enum class state { ready, taken, done };
    struct entry {
        uint32_t start = 0;
        uint32_t bytes = 0;
        uint32_t seq = 0;
        bool idr = false;
        state st = state::ready;
        std::vector<encoder_pack> packs;
    };
    void reclaim();
    void scribble(const entry &e);

    uint32_t size_;
    std::unique_ptr<uint8_t[]> bytes_;
    uint32_t tail_ = 0; // where the next stream starts
    uint32_t used_ = 0; // bytes from the oldest held stream up to tail_
    uint32_t next_seq_ = 0;
    size_t ready_ = 0;
    size_t taken_ = 0;
    std::deque<std::unique_ptr<entry>> streams_; // oldest first
};

} // namespace imp_host

#endif
