/*
 * The encoded-stream ring. Streams are appended at the tail; space comes
 * back only from the head, so a held stream keeps every byte after it in
 * place until it is released, whatever the order of releases.
 */
#include "platform/stream_ring.h"

#include <algorithm>
#include <cstring>

namespace imp_host {

stream_ring::stream_ring(uint32_t size) : size_(size), bytes_(new uint8_t[size]())
{
}

// Smaller than used_ whenever taken streams, or done ones stuck behind them, still occupy ring
// space.
uint32_t stream_ring::ready_bytes() const
{
    uint32_t total = 0;
    for (const auto &e : streams_)
        if (e->st == state::ready)
            total += e->bytes;
    return total;
}

// Scans in the same order as take, so this is the pack count of the stream take would hand out
// next; 0 when none is ready.
uint32_t stream_ring::next_pack_count() const
{
    for (const auto &e : streams_)
        if (e->st == state::ready)
            return static_cast<uint32_t>(e->packs.size());
    return 0;
}

bool stream_ring::push(const std::vector<pack_data> &packs, int64_t timestamp, bool idr)
{
    // Summed in 64 bits so that large packs cannot wrap the total and slip past the free_bytes
    // check.
    uint64_t total = 0;
    for (const pack_data &p : packs)
        total += p.bytes.size();
    // Every refusal comes before the first change, so a failed push uses up no sequence number.
    if (packs.empty() || full() || total > free_bytes())
        return false;

    auto e = std::make_unique<entry>();
    e->start = tail_;
    e->bytes = static_cast<uint32_t>(total);
    e->seq = next_seq_++;
    e->idr = idr;
    for (size_t i = 0; i < packs.size(); i++) {
        const std::vector<uint8_t> &b = packs[i].bytes;
        encoder_pack pk{};
        pk.offset = tail_;
        pk.length = static_cast<uint32_t>(b.size());
        pk.timestamp = timestamp;
        pk.nalType = packs[i].nal_type;
        pk.frameEnd = i + 1 == packs.size();
        // With size_ 100, tail_ 90 and a 25-byte pack, 10 bytes go to 90..99, 15 to 0..14, and
        // tail_ becomes 15.
        uint32_t first = std::min<uint32_t>(pk.length, size_ - tail_);
        if (first)
            std::memcpy(bytes_.get() + tail_, b.data(), first);
        if (pk.length > first)
            std::memcpy(bytes_.get(), b.data() + first, pk.length - first);
        tail_ = static_cast<uint32_t>((static_cast<uint64_t>(tail_) + pk.length) % size_);
        e->packs.push_back(pk);
    }
    used_ += e->bytes;
    streams_.push_back(std::move(e));
    ready_++;
    return true;
}

bool stream_ring::take(encoder_stream *out)
{
    for (auto &e : streams_) {
        if (e->st != state::ready)
            continue;
        // The entry stays in streams_, because out->packs points into it and its bytes still count
        // in used_.
        e->st = state::taken;
        ready_--;
        taken_++;
        out->phy_addr = reinterpret_cast<uintptr_t>(bytes_.get());
        out->ring_base = reinterpret_cast<uintptr_t>(bytes_.get());
        out->ring_size = size_;
        out->packs = e->packs.data();
        out->pack_count = static_cast<uint32_t>(e->packs.size());
        out->seq = e->seq;
        out->isIDR = e->idr;
        return true;
    }
    return false;
}

bool stream_ring::release(const encoder_stream *s)
{
    for (auto &e : streams_) {
        // The sequence number is compared too, since a freed pack array's address can come back in
        // a later entry.
        if (e->st == state::taken && e->packs.data() == s->packs && e->seq == s->seq) {
            scribble(*e);
            e->st = state::done;
            taken_--;
            // May destroy the entry e refers to, so e must not be used after this.
            reclaim();
            return true;
        }
    }
    return false;
}

// Streams dropped behind a taken one keep their bytes and their place in streams_ until it is
// released, so full() can stay true.
size_t stream_ring::drop_ready()
{
    size_t n = 0;
    for (auto &e : streams_)
        if (e->st == state::ready) {
            e->st = state::done;
            n++;
        }
    ready_ -= n;
    reclaim();
    return n;
}

void stream_ring::scribble(const entry &e)
{
    uint32_t first = std::min(e.bytes, size_ - e.start);
    std::memset(bytes_.get() + e.start, kScribble, first);
    std::memset(bytes_.get(), kScribble, e.bytes - first);
}

void stream_ring::reclaim()
{
    // If A and B are taken and B is released first, nothing is freed; releasing A then pops both.
    while (!streams_.empty() && streams_.front()->st == state::done) {
        used_ -= streams_.front()->bytes;
        streams_.pop_front();
    }
}

} // namespace imp_host
