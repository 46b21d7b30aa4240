// WAV decoder. The path comes over the bus, so the file is opened without
// blocking, only regular files are decoded, chunk sizes are unsigned and
// only move forward, and nothing past the size the file had when opened is
// read: a FIFO, a device, a directory or a crafted header cost no more than
// a real file of that size. The decode runs on the bus receive thread or the
// main loop, so it also stops at the first block the FIFO refuses and walks
// at most WAV_MAX_CHUNKS chunks: a huge or crafted file holds either thread
// no longer than a file that fills the FIFO.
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

// One 320-byte frame into the FIFO, a short one padded with zeros in the
// same write, so no other writer's frame can land between its data and its
// silence. False when the FIFO refused it.
bool put_frame(uint8_t* pcm, int n)
{
    if (n < PCM_FRAME_BYTES)
        memset(pcm + n, 0, (size_t)(PCM_FRAME_BYTES - n));
    return pcm_data_fifo.byte_fifo_write(pcm, PCM_FRAME_BYTES) == PCM_FRAME_BYTES;
}

wav_end decode_pcm(wav_file& f, uint32_t data_size, uint8_t* pcm)
{
    uint64_t total = 0;
    for (;;) {
        int n = f.read(pcm, PCM_FRAME_BYTES);
        total += (uint64_t)n;
        // Bytes beyond the data chunk are not played, nor the part of the
        // data that shares this read with them.
        if (total > data_size)
            return WAV_END_PAST_DATA;
        if (!put_frame(pcm, n))
            return WAV_END_FIFO_FULL;
        if (n < PCM_FRAME_BYTES)
            return WAV_END_FILE;
    }
}

wav_end decode_alaw(wav_file& f, uint8_t* pcm)
{
    uint8_t alaw[ALAW_BLOCK_BYTES];
    for (;;) {
        int n = f.read(alaw, ALAW_BLOCK_BYTES);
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
    wav_end end = WAV_END_FILE;
    if (h.format == WAV_FORMAT_PCM)
        end = decode_pcm(f, data_size, pcm);
    else if (h.format == WAV_FORMAT_ALAW)
        end = decode_alaw(f, pcm);
    else
        TALK_LOG(LOG_RED, "Not Support Format!");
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
