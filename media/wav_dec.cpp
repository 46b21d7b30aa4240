// WAV decoder. The path comes over the bus, so the file is opened without
// blocking, only regular files are decoded, chunk sizes are unsigned and
// only move forward, and nothing past the size the file had when opened is
// read: a FIFO, a device, a directory or a crafted header cost no more than
// a real file of that size. The decode runs on the bus receive thread or the
// main loop, so it also stops at the first block the FIFO refuses and walks
// at most WAV_MAX_CHUNKS chunks: a huge or crafted file holds either thread
// no longer than a file that fills the FIFO. The samples are read in blocks
// of up to WAV_READ_BLOCK bytes, none larger than the FIFO has room for, so
// a decode reads the frames it stores and at most the one frame that ends it.
#include "media/wav_dec.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>

#include "common/log.h"
#include "common/regular_file.h"
#include "media/g711.h"
#include "media/handoff_util.h"
#include "media/pcm_play.h"

#define WAV_HEADER_BYTES 36
#define WAV_FMT_BASE_SIZE 16
#define WAV_FORMAT_PCM 1
#define WAV_FORMAT_ALAW 6
#define WAV_SILENT_FRAMES 6
#define ALAW_BLOCK_BYTES (PCM_FRAME_BYTES / 2)
// Chunks the walk looks at before "data" at most; real files have a handful.
#define WAV_MAX_CHUNKS 64
#define WAV_MAX_CHUNKS_TEXT "64"
// Bytes of samples read at once: whole frames of both formats (51 of PCM,
// 102 of A-law), small enough for the stack of any thread that decodes.
#define WAV_READ_BLOCK (51 * PCM_FRAME_BYTES)

// The fields of the first 36 bytes that the decoder looks at.
struct wav_header {
    uint32_t fmt_size;
    int16_t format;
    uint16_t channels;
    uint32_t sample_rate;
    uint16_t bits_per_sample;
};

namespace {

uint32_t le32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint16_t le16(const uint8_t* p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

// A file being decoded: reads never go past the size it had when opened,
// and a failed read counts as 0 bytes.
struct wav_file {
    int fd;
    uint64_t size;
    uint64_t pos;
    bool failed;  // a read returned an error

    int read(void* dst, int len)
    {
        uint64_t left = pos < size ? size - pos : 0;
        if ((uint64_t)len > left)
            len = (int)left;
        int got = 0;
        while (got < len) {
            ssize_t n = ::read(fd, (uint8_t*)dst + got, (size_t)(len - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                failed = true;
            if (n <= 0)
                break;
            got += (int)n;
        }
        pos += (uint64_t)got;
        return got;
    }
    // Moves forward by n bytes, stopping at the end of the file; false when
    // the end came first.
    bool skip(uint64_t n)
    {
        uint64_t left = pos < size ? size - pos : 0;
        bool whole = n <= left;
        uint64_t to = whole ? pos + n : size;
        if (lseek(fd, (off_t)to, SEEK_SET) == (off_t)-1)
            return false;
        pos = to;
        return whole;
    }
};

// Regular files only, of any size: reads stop at the size taken here.
int open_regular(const char* path, wav_file* f)
{
    int fd = regular_file_open(path, LONG_MAX);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    f->fd = fd;
    f->size = (uint64_t)st.st_size;
    f->pos = 0;
    f->failed = false;
    return 0;
}

// Walks the chunks after the fmt chunk up to "data"; its size, or 0 when
// the walk ends without one. A walk that gives up after WAV_MAX_CHUNKS
// chunks ends as at the end of the file and sets *gave_up.
uint32_t find_data_chunk(wav_file& f, const wav_header& h, bool* gave_up)
{
    *gave_up = false;
    if (h.fmt_size > WAV_FMT_BASE_SIZE && !f.skip(h.fmt_size - WAV_FMT_BASE_SIZE))
        return 0;
    for (int chunks = 0; chunks < WAV_MAX_CHUNKS; chunks++) {
        uint8_t head[8];
        if (f.read(head, 8) < 8)
            return 0;
        if (memcmp(head, "data", 4) == 0)
            return le32(head + 4);
        if (!f.skip(le32(head + 4)))
            return 0;
    }
    *gave_up = true;
    f.skip(f.size);
    return 0;
}

// How a decode loop ended.
enum wav_end { WAV_END_FILE, WAV_END_FIFO_FULL, WAV_END_PAST_DATA };

// The samples after the chunk walk, read in blocks and handed out a frame
// (frame_bytes: 320 of PCM, 160 of A-law) at a time, each frame the bytes a
// read of frame_bytes at its place would have returned: a short one, maybe
// empty, ends the file. A block holds no more frames than the FIFO has room
// for when it is read, one when it has none (the frame it will refuse), and
// no more than the `left` bytes the decode can still use.
struct wav_blocks {
    wav_file* f;
    int frame_bytes;
    uint64_t left;  // bytes the decode can still use, whole frames
    int len;        // bytes in buf
    int at;         // of which handed out
    bool last;      // the read of buf came back short: the file ends in it
    uint8_t buf[WAV_READ_BLOCK];

    void start(wav_file* file, int bytes_per_frame, uint64_t most)
    {
        f = file;
        frame_bytes = bytes_per_frame;
        left = most;
        len = 0;
        at = 0;
        last = false;
    }
    void fill(void)
    {
        int room = pcm_data_fifo.byte_fifo_size() - pcm_data_fifo.byte_fifo_used();
        int frames = room / PCM_FRAME_BYTES;
        if (frames > WAV_READ_BLOCK / frame_bytes)
            frames = WAV_READ_BLOCK / frame_bytes;
        if (frames < 1)
            frames = 1;
        int want = frames * frame_bytes;
        if ((uint64_t)want > left)
            want = (int)left;
        len = f->read(buf, want);
        at = 0;
        left -= (uint64_t)len;
        last = len < want;
    }
    // The next frame at *p; its length.
    int next(const uint8_t** p)
    {
        if (at == len && !last)
            fill();
        int n = len - at;
        if (n > frame_bytes)
            n = frame_bytes;
        *p = buf + at;
        at += n;
        return n;
    }
};

// One 320-byte frame into the FIFO, a short one padded with zeros in the
// same write, so no other writer's frame can land between its data and its
// silence. False when the FIFO refused it.
bool put_frame(uint8_t* pcm, int n)
{
    if (n < PCM_FRAME_BYTES)
        memset(pcm + n, 0, (size_t)(PCM_FRAME_BYTES - n));
    return pcm_data_fifo.byte_fifo_write(pcm, PCM_FRAME_BYTES) == PCM_FRAME_BYTES;
}

wav_end decode_pcm(wav_blocks& in, uint32_t data_size, uint8_t* pcm)
{
    uint64_t total = 0;
    for (;;) {
        const uint8_t* frame;
        int n = in.next(&frame);
        total += (uint64_t)n;
        // Bytes beyond the data chunk are not played, nor the part of the
        // data that shares this frame with them.
        if (total > data_size)
            return WAV_END_PAST_DATA;
        if (n == PCM_FRAME_BYTES) {
            if (pcm_data_fifo.byte_fifo_write(frame, PCM_FRAME_BYTES) != PCM_FRAME_BYTES)
                return WAV_END_FIFO_FULL;
            continue;
        }
        memcpy(pcm, frame, (size_t)n);
        if (!put_frame(pcm, n))
            return WAV_END_FIFO_FULL;
        return WAV_END_FILE;
    }
}

wav_end decode_alaw(wav_blocks& in, uint8_t* pcm)
{
    for (;;) {
        const uint8_t* alaw;
        int n = in.next(&alaw);
        for (int i = 0; i < n; i++) {
            int16_t s = g711_alaw_to_linear(alaw[i]);
            pcm[2 * i] = (uint8_t)(s & 0xFF);
            pcm[2 * i + 1] = (uint8_t)((uint16_t)s >> 8);
        }
        if (!put_frame(pcm, 2 * n))
            return WAV_END_FIFO_FULL;
        if (n < ALAW_BLOCK_BYTES)
            return WAV_END_FILE;
    }
}

} // namespace

int tamzu_dec_wav(const char* path)
{
    uint8_t silence_block[PCM_FRAME_BYTES];
    uint8_t pcm[PCM_FRAME_BYTES];
    memset(silence_block, 0, sizeof(silence_block));
    if (!path)
        path = "";

    wav_file f;
    if (open_regular(path, &f) != 0) {
        printf("Open input file failed:%s \n", path);
        printf("error:%s", strerror(errno));
        return -1;
    }
    uint8_t raw[WAV_HEADER_BYTES];
    memset(raw, 0, sizeof(raw));
    f.read(raw, WAV_HEADER_BYTES);
    if (f.failed) {
        printf("Read wav header failed!!!\n");
        close(f.fd);
        return -1;
    }
    wav_header h;
    h.fmt_size = le32(raw + 16);
    h.format = (int16_t)le16(raw + 20);
    h.channels = le16(raw + 22);
    h.sample_rate = le32(raw + 24);
    h.bits_per_sample = le16(raw + 34);
    printf("Channels:%d,", h.channels);
    printf("%d,", (int)h.sample_rate);
    printf("Format:%d,", h.format);
    printf("BitsPerSample:%d,", h.bits_per_sample);

    bool gave_up;
    uint32_t data_size = find_data_chunk(f, h, &gave_up);
    off_t offset = lseek(f.fd, 0, SEEK_CUR);
    if (offset == (off_t)-1) {
        perror("lseek");
        close(f.fd);
        return 1;
    }
    printf("offset:%ld\n", (long)offset);
    if (gave_up)
        TALK_LOG(LOG_RED, "no data chunk among the first " WAV_MAX_CHUNKS_TEXT " chunks");

    // A block the FIFO refuses ends the decode: the playback thread drains
    // one frame per 20 ms, so reading on would only throw the file away.
    // PCM needs no frame past the one that reaches beyond the data chunk.
    wav_blocks in;
    wav_end end = WAV_END_FILE;
    if (h.format == WAV_FORMAT_PCM) {
        in.start(&f, PCM_FRAME_BYTES, ((uint64_t)data_size / PCM_FRAME_BYTES + 1) * PCM_FRAME_BYTES);
        end = decode_pcm(in, data_size, pcm);
    } else if (h.format == WAV_FORMAT_ALAW) {
        in.start(&f, ALAW_BLOCK_BYTES, UINT64_MAX);
        end = decode_alaw(in, pcm);
    } else {
        TALK_LOG(LOG_RED, "Not Support Format!");
    }
    if (end == WAV_END_PAST_DATA)
        TALK_LOG(LOG_RED, "杂音");
    close(f.fd);

    for (int i = 0; i < WAV_SILENT_FRAMES; i++)
        pcm_data_fifo.byte_fifo_write(silence_block, PCM_FRAME_BYTES);
    printf("pcm_data_fifo.used %d\n", pcm_data_fifo.byte_fifo_used());
    return 0;
}

static void* dec_wav_thread(void*)
{
    media_thread_begin("dec_wav_thread");
    return nullptr;
}

int dec_wav_thread_create(void)
{
    if (media_thread_start(dec_wav_thread, nullptr) != 0) {
        TALK_LOG(LOG_RED, "pthread_create dec_wav_thread_create err!\n");
        return -1;
    }
    return 0;
}
