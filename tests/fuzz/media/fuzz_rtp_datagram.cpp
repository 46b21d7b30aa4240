// libFuzzer harness: one datagram from a camera through what the RTSP client
// feed reads of it. The first byte chooses H.264 or H.265 and where the
// datagram ends; the rest is the datagram, then a packet to match it with.
// Whatever packet the feed makes of a datagram must match that datagram,
// name no more bytes than it holds, a packet that matches two datagrams alike
// is the older one's, and a BYE reason must lie within the RTCP packet.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "media/rtsp_feed.h"

static void fail(const char* what)
{
    fprintf(stderr, "fuzz_rtp_datagram: %s\n", what);
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    bool hevc = data[0] & 1;
    size_t rest = size - 1;
    size_t dgram_size = (data[0] & 0x80) ? rest : rest * (data[0] >> 1 & 0x3f) / 63;
    // Copies, so that a read past either end is caught.
    std::vector<uint8_t> dgram(data + 1, data + 1 + dgram_size);
    std::vector<uint8_t> other(data + 1 + dgram_size, data + size);

    // Two datagrams alike kept from a socket's head.
    const std::deque<std::vector<uint8_t>> alike = {dgram, dgram};
    rtp_piece kept;

    std::vector<uint8_t> pkt;
    uint32_t ts = 0;
    rtp_piece made;
    if (rtp_annexb_of(dgram.data(), dgram.size(), hevc, &pkt, &ts, &made)) {
        if (pkt.size() > 4 * dgram.size() + 8)
            fail("packet far larger than its datagram");
        rtp_piece piece = rtp_piece_of(dgram.data(), dgram.size(), hevc, pkt.data(), pkt.size());
        if (!piece.known || !made.known)
            fail("the packet made of a datagram does not match it");
        if (made.starts != piece.starts || made.ends != piece.ends || made.seq != piece.seq)
            fail("what the packet made of a datagram is said to be differs from the match");
        if (piece.seq != (uint16_t)(dgram[2] << 8 | dgram[3]))
            fail("sequence number");
        if (ts != rtp_timestamp(dgram.data()))
            fail("time stamp");
        if (rtp_head_of(alike, hevc, pkt.data(), pkt.size(), &kept) != 0)
            fail("the packet made of two datagrams alike is not the older one's");
    }
    rtp_piece alone = rtp_piece_of(dgram.data(), dgram.size(), hevc, other.data(), other.size());
    rtp_piece_of(dgram.data(), dgram.size(), hevc, nullptr, 0);
    if (rtp_head_of(alike, hevc, other.data(), other.size(), &kept) != (alone.known ? 0 : -1))
        fail("a packet matches two datagrams alike otherwise than the one of them");

    std::string reason;
    if (rtcp_bye_reason(dgram.data(), dgram.size(), &reason) && (reason.empty() || reason.size() + 5 > dgram.size()))
        fail("BYE reason outside its packet");
    return 0;
}
