// RTSP client feed: relays the video of another device's RTSP stream to the
// SIP clients in place of the daemon's own main stream. The session runs on
// its own thread over libavformat's RTSP client (DESCRIBE, SETUP of the first
// subsessions with RTP over UDP, PLAY, TEARDOWN); each received video NAL
// unit goes to the SIP-client slots in their framing under video_sock_mutex.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

struct video_swap_ctx;

// Receive buffer of a sink: a longer NAL unit is cut to its first bytes.
#define RTSP_FEED_FRAME_MAX 100000
// Pause inside video_sock_mutex before the sends of each forwarded frame.
#define RTSP_FEED_FRAME_PAUSE_US 8000
// The stream timer runs this long past the range the SDP announces.
#define RTSP_FEED_TIMER_SLACK_US 2000000
// A session that delivers no video frame for this long (a camera that stops
// sending, never answers or sends garbage) is ended.
#define RTSP_FEED_IDLE_TIMEOUT_MS 10000
// Most subsessions of a camera's description that are set up; the others
// are logged and left out.
#define RTSP_FEED_SUBSESSION_MAX 8
// Longest URL that escape_url_at works on (its escaped form included).
#define RTSP_FEED_URL_LIMIT 256
// Longest body a camera's RTSP message may announce; a real SDP description
// is a few KB. A longer one ends the session before any of it is read.
#define RTSP_FEED_MESSAGE_MAX 65536

// Feed thread (detached; the argument is not used). Runs the session of
// the URL row of Global_usr_data.rtsp_feed_device, then sets the state to 0.
void* get_rtsp_feed_video_stream_loop(void* arg);
// Runs one feed session to its end. url is a writable buffer of url_size
// bytes (the 128-byte row copy), escaped in place.
void create_rtsp_feed(char* url, size_t url_size, video_swap_ctx* ctx);
// Ends a running feed from any thread: the stop flag is set and the state
// is 0 at return; no frame reaches a SIP client after it. Callers may hold
// video_sock_mutex.
void rtsp_feed_stop(void);

// Replaces every ch of the URL in buf (size bytes) except the last by repl
// (three characters). Unchanged when buf is null, empty or not terminated
// within size, when it is RTSP_FEED_URL_LIMIT characters or longer, holds
// fewer than two ch, or when the escaped form would reach that limit or not
// fit buf with its NUL.
void escape_url_at(char* buf, size_t size, char ch, const char* repl);

// The URL as the console may show it: the password, when there is one,
// replaced by "***".
std::string rtsp_feed_url_for_log(const char* url);

// ---- The feed's own sending (also used by the tests) ----

// Start of a feed session on the calling thread: false when the feed was
// stopped meanwhile (the state is no longer 1); else the stop flag is clear.
bool rtsp_feed_begin(void);
// End of a feed session: stop flag set, state 0.
void rtsp_feed_end(void);
// Non-zero once the running feed is to end.
bool rtsp_feed_stopping(void);

// Length of the Annex-B start code at p (3 or 4 bytes) within the left
// bytes there, 0 when there is none.
size_t start_code_at(const uint8_t* p, size_t left);

// Sends received video to the SIP clients of ctx: Annex-B NAL units (split
// at their start codes) when annexb is set, else one frame as it came. Each
// NAL unit is one message (count NAL size + 1, "{", the NAL without its
// start code, cut to RTSP_FEED_FRAME_MAX bytes). Takes video_sock_mutex,
// pauses RTSP_FEED_FRAME_PAUSE_US when pause is set (the first unit of a
// picture), then serves the slots in index order; a failed send drops that
// client and stops the feed after these units. Nothing is sent once the feed
// is stopping. Returns the number of clients that got them.
int rtsp_feed_send_frame(video_swap_ctx* ctx, const uint8_t* data, size_t size, bool annexb, bool pause = true);

// What one RTP datagram of an H.264 (or H.265, when hevc) stream says about
// the packet the depacketizer made of it.
struct rtp_piece {
    bool known;    // the packet is that datagram's payload
    bool starts;   // it begins a NAL unit
    bool ends;     // it ends the NAL unit (single unit, aggregate, last fragment)
    uint16_t seq;  // the datagram's RTP sequence number
};
// Matches the packet (Annex-B, 4-byte start codes, as libavformat's
// depacketizer writes it) against the datagram it should come from; known is
// false when they differ (another datagram, a layout not handled here).
rtp_piece rtp_piece_of(const uint8_t* dgram, size_t dgram_size, bool hevc, const uint8_t* pkt, size_t pkt_size);

// Which of the datagrams seen at the head of an RTP socket, oldest first,
// the packet came from: the index of the oldest that it matches, -1 when it
// matches none. piece is what that datagram says about the packet.
int rtp_head_of(const std::deque<std::vector<uint8_t>>& heads, bool hevc, const uint8_t* pkt, size_t pkt_size,
                rtp_piece* piece);

// The RTP time stamp of a datagram of at least the 12-byte RTP header.
uint32_t rtp_timestamp(const uint8_t* dgram);

// The packet libavformat's depacketizer makes of one H.264 (or H.265, when
// hevc) RTP datagram, for datagrams the library no longer reads: a single
// unit, or each unit of an aggregate, behind a 4-byte start code; the first
// fragment of a unit behind a start code and the unit's rebuilt header; a
// later fragment as it came. timestamp is the datagram's RTP time stamp,
// piece what the datagram says about that packet (known, as it is the
// datagram's own). False when the datagram is no RTP or none of these
// layouts.
bool rtp_annexb_of(const uint8_t* dgram, size_t dgram_size, bool hevc, std::vector<uint8_t>* pkt, uint32_t* timestamp,
                   rtp_piece* piece);

// The datagram socket of this process bound to port, -1 when there is none.
int udp_fd_of_port(int port);

// The reason text of an RTCP BYE in a compound RTCP packet; false when the
// packet holds no BYE, or a BYE without a reason.
bool rtcp_bye_reason(const uint8_t* pkt, size_t size, std::string* reason);
