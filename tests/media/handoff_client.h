// Client side of the video hand-off sockets, as the SIP client and the RTSP
// server see them: connect, read framed SIP messages or the raw Annex-B
// byte stream, split it into NAL units and decode it with ffprobe. Works
// against the in-process hand-off and against a running tamzu_main alike.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#define SIP_SOCK "/var/run/LocToLinVideoSock"
#define MAIN_SOCK "/var/run/main_video"
#define SUB_SOCK "/var/run/sub_video"

// H.264 NAL unit types the tests look for.
enum { NAL_SLICE = 1, NAL_IDR = 5, NAL_SPS = 7, NAL_PPS = 8 };

class handoff_client {
public:
    handoff_client() = default;
    ~handoff_client();
    handoff_client(const handoff_client&) = delete;
    handoff_client& operator=(const handoff_client&) = delete;

    // Connects to a unix stream socket, retrying until it exists.
    bool connect_to(const char* path, int timeout_ms = 10000);
    void close_now();
    int fd() const { return fd_; }
    // Called once before the descriptor is closed, by whoever reads it on
    // another thread (it must stop using the descriptor first).
    std::function<void()> before_close;

    // Reads exactly n bytes; false on time-out, error or end of stream.
    bool read_exact(void* buf, size_t n, int timeout_ms);
    // Reads whatever arrives within ms milliseconds (stops early at EOF).
    std::string read_for(int ms);
    // Reads an Annex-B byte stream until it holds n whole decodable pictures
    // (see annexb_pictures), however long that takes up to timeout_ms;
    // returns what was read, which may be less on time-out or EOF.
    std::string read_pictures(int n, int timeout_ms);
    // Reads n SIP messages that carry pictures, with the messages before and
    // between them; their NAL units, fewer on time-out or end of stream.
    std::vector<std::string> read_sip_pictures(int n, int timeout_ms);
    // True when the daemon closed the connection within timeout_ms (data
    // still queued before the end is read and dropped).
    bool wait_closed(int timeout_ms);
    // Waits until the daemon has closed its end, reading nothing, so that a
    // stalled client stays stalled. False on time-out.
    bool wait_hangup(int timeout_ms);

    // One SIP message: the 32-bit little-endian length, then that many bytes.
    // raw gets the whole message, nal the NAL unit without "{". False on
    // time-out or end of stream.
    bool read_sip(std::string* nal, int timeout_ms, std::string* raw = nullptr);

private:
    // Reads while more(what was read) holds, up to ms milliseconds or EOF.
    std::string read_while(const std::function<bool(const std::string&)>& more, int ms);

    int fd_ = -1;
};

// NAL units of an Annex-B byte stream (without their start codes).
std::vector<std::string> split_annexb(const std::string& stream);
int nal_type(const std::string& nal);
// True for the NAL unit types of a picture's slices (IDR or not).
bool is_picture(const std::string& nal);
// Whole decodable pictures in an Annex-B byte stream: picture slices from
// the first SPS on, followed by a further start code (the last unit may
// still be arriving).
int annexb_pictures(const std::string& stream);
// The same count for a stream that grows, looking at each byte once: a
// reader that counted its whole stream again after every read fell behind
// the stream on a loaded sanitizer build.
class annexb_picture_count {
public:
    // The pictures of stream, which holds what the last call saw and more.
    int of(const std::string& stream);

private:
    size_t scanned_ = 0;               // start codes are looked for from here on
    size_t unit_ = std::string::npos;  // where the unit in hand begins
    bool decodable_ = false;
    int pictures_ = 0;
};
// Annex-B byte stream built from NAL units.
std::string join_annexb(const std::vector<std::string>& nals);

struct probe_result {
    std::string codec;  // "h264"
    int width = 0;
    int height = 0;
    int frames = 0;      // decoded pictures
    std::string errors;  // decoder complaints, empty when clean
};
// Decodes an H.264 Annex-B file with ffprobe/ffmpeg.
probe_result probe_h264(const std::string& path);
