// Helpers of the platform tests.
#include "platform_helpers.h"

#include <jpeglib.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform_test {

// Reads encoder packs out of a ring, builds H.264 and JPEG pipelines from IMP calls, converts
// JPEGs with libjpeg and resets the platform around each test. stream_bytes and nal_types get
// their data through pack_bytes, which joins the two halves of a wrapped pack. The builders share
// system_is_up, so a test that builds several channels brings the system up once. set_env resets
// the platform and clears that flag, so a test sets its variables first and builds its pipeline
// afterwards.
std::vector<uint8_t> pack_bytes(const encoder_stream &s, uint32_t i)
{
    const encoder_pack &p = s.packs[i];
    const uint8_t *base = reinterpret_cast<const uint8_t *>(s.ring_base);
    uint32_t rem = s.ring_size - p.offset;
    std::vector<uint8_t> out;
    // With ring_size 4001, offset 3900 and length 300, rem is 101: 101 bytes come from the ring's
    // tail and 199 from its start. A pack that ends exactly at the ring's end has rem equal to
    // length and takes the plain copy.
    if (rem < p.length) {
        out.assign(base + p.offset, base + s.ring_size);
        out.insert(out.end(), base, base + (p.length - rem));
    } else {
        out.assign(base + p.offset, base + p.offset + p.length);
    }
    return out;
}

std::vector<uint8_t> stream_bytes(const encoder_stream &s)
{
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < s.pack_count; i++) {
        std::vector<uint8_t> p = pack_bytes(s, i);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

bool pack_wraps(const encoder_stream &s, uint32_t i)
{
    // Subtracting, instead of adding offset and length, avoids a 32-bit overflow. It needs offset
    // to be no larger than ring_size, or the unsigned difference wraps.
    return s.ring_size - s.packs[i].offset < s.packs[i].length;
}

std::vector<int> nal_types(const encoder_stream &s)
{
    std::vector<int> types;
    for (uint32_t i = 0; i < s.pack_count; i++) {
        std::vector<uint8_t> p = pack_bytes(s, i);
        // Byte 4 follows a four-byte start code, and its low five bits are the type: 0x65 gives 5,
        // an IDR slice. A pack too short for that byte gives -1, so the result keeps one entry per
        // pack.
        types.push_back(p.size() > 4 ? (p[4] & 0x1f) : -1);
    }
    return types;
}

IMPFSChnAttr fs_attr(int width, int height, int fps, int type)
{
    IMPFSChnAttr a{};
    a.picWidth = width;
    a.picHeight = height;
    a.pixFmt = PIX_FMT_NV12;
    a.crop = {0, 0, 0, width, height};
    a.scaler = {1, width, height};
    a.outFrmRateNum = fps;
    a.outFrmRateDen = 1;
    a.nrVBs = 2;
    a.type = type;
    return a;
}

namespace {
bool system_is_up = false; // system_init ran since the last platform reset
} // namespace

IMPSensorInfo board_sensor()
{
    IMPSensorInfo sensor{};
    std::strcpy(sensor.name, "gc2053");
    sensor.cbus_type = IMP_SENSOR_CBUS_I2C;
    std::strcpy(sensor.i2c.type, "gc2053");
    sensor.i2c.addr = 0x37;
    return sensor;
}

bool system_init()
{
    IMPSensorInfo sensor = board_sensor();
    // The chain stops at the first step that fails and leaves the flag false, so the next builder
    // runs the whole sequence again.
    system_is_up = IMP_ISP_Open() >= 0 && IMP_ISP_AddSensor(&sensor) >= 0 && IMP_ISP_EnableSensor() >= 0 &&
                   IMP_System_Init() >= 0;
    return system_is_up;
}

bool build_h264(const h264_chn &c)
{
    IMPFSChnAttr fs = fs_attr(c.width, c.height, c.fps, FS_PHY_CHANNEL);
    IMPEncoderChnAttr enc{};
    IMPCell src{DEV_ID_FS, c.fs_chn, 0}, dst{DEV_ID_ENC, c.fs_chn, 0};
    // The source is enabled last, when the encoder channel is registered and bound and its
    // pictures have somewhere to go. fps is passed twice, as the frame rate and as the GOP length,
    // which makes one key picture a second. A failed step returns false without undoing the
    // earlier ones.
    return (system_is_up || system_init()) && IMP_FrameSource_CreateChn(c.fs_chn, &fs) >= 0 &&
           IMP_Encoder_CreateGroup(c.fs_chn) >= 0 &&
           IMP_Encoder_SetDefaultParam(&enc, IMP_ENC_PROFILE_AVC_BASELINE, IMP_ENC_RC_MODE_CBR,
                                       static_cast<uint16_t>(c.width), static_cast<uint16_t>(c.height),
                                       static_cast<uint32_t>(c.fps), 1, static_cast<uint32_t>(c.fps), 2, -1,
                                       c.kbps) >= 0 &&
           IMP_Encoder_CreateChn(c.enc_chn, &enc) >= 0 && IMP_Encoder_RegisterChn(c.fs_chn, c.enc_chn) >= 0 &&
           IMP_System_Bind(&src, &dst) >= 0 && IMP_FrameSource_EnableChn(c.fs_chn) >= 0;
}

bool build_jpeg(int width, int height)
{
    IMPFSChnAttr phy = fs_attr(width, height, 25, FS_PHY_CHANNEL);
    IMPFSChnAttr ext = fs_attr(width, height, 25, FS_EXT_CHANNEL);
    IMPEncoderChnAttr enc{};
    IMPCell src{DEV_ID_FS, 3, 0}, dst{DEV_ID_ENC, 3, 0};
    // Channel 3 must exist before channel 1 can be named as its source, and that link is made
    // before either channel is enabled.
    return (system_is_up || system_init()) && IMP_FrameSource_CreateChn(1, &phy) >= 0 &&
           IMP_FrameSource_CreateChn(3, &ext) >= 0 && IMP_Encoder_CreateGroup(3) >= 0 &&
           IMP_Encoder_SetDefaultParam(&enc, IMP_ENC_PROFILE_JPEG, IMP_ENC_RC_MODE_FIXQP,
                                       static_cast<uint16_t>(width), static_cast<uint16_t>(height), 25, 1, 0, 0,
                                       25, 0) >= 0 &&
           IMP_Encoder_CreateChn(7, &enc) >= 0 && IMP_Encoder_RegisterChn(3, 7) >= 0 &&
           IMP_FrameSource_SetSource(3, 1) >= 0 && IMP_System_Bind(&src, &dst) >= 0 &&
           IMP_FrameSource_EnableChn(1) >= 0 && IMP_FrameSource_EnableChn(3) >= 0;
}

bool get_stream(int chn, encoder_stream &s)
{
    constexpr uint32_t kPollMs = 5000;
    // The blocking GetStream is reached only after the poll has reported a stream, so a silent
    // channel fails after five seconds. The caller hands the stream back with
    // IMP_Encoder_ReleaseStream.
    return IMP_Encoder_PollingStream(chn, kPollMs) >= 0 && IMP_Encoder_GetStream(chn, &s, true) >= 0;
}

bool channel_stalled(int chn, int64_t dropped_before)
{
    // The caller reads the counter beforehand: from 100, a count of 124 is not yet a stall and 125
    // may be one. A failed query counts as not stalled.
    if (imp_host_dropped_pictures(chn) - dropped_before < kStallDrops)
        return false;
    IMPEncoderChnStat st{};
    return IMP_Encoder_Query(chn, &st) == 0 && st.leftStreamFrames == 0;
}

namespace {

struct jpeg_jump {
    // Must stay the first member: libjpeg knows only the address of mgr, and jump_on_error casts
    // that address to the whole struct.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void jump_on_error(j_common_ptr c)
{
    // libjpeg does not expect error_exit to return, and its default ends the process. The jump
    // turns the error into a false result of decode_jpeg.
    longjmp(reinterpret_cast<jpeg_jump *>(c->err)->jump, 1);
}

void quiet(j_common_ptr, int) {}

} // namespace

bool decode_jpeg(const std::vector<uint8_t> &jpeg, int &width, int &height, std::vector<uint8_t> &rgb)
{
    jpeg_decompress_struct cinfo;
    jpeg_jump err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jump_on_error;
    err.mgr.emit_message = quiet;
    // Set before the decoding calls, as a failure in one of them comes back here. width, height
    // and rgb may have been changed by then, so they count only when the result is true.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Has to come after the header is read, which sets a default, and before decompression starts.
    // It gives the three bytes a pixel that rgb is sized for.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    width = static_cast<int>(cinfo.output_width);
    height = static_cast<int>(cinfo.output_height);
    rgb.resize(static_cast<size_t>(width) * height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &rgb[static_cast<size_t>(cinfo.output_scanline) * width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool write_jpeg(const std::string &path, int width, int height, const std::vector<uint8_t> &rgb, int quality)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The standard error handler ends the process on an encoding error, so false means only that
    // the file could not be opened or closed. rgb must hold width * height * 3 bytes.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t *>(&rgb[static_cast<size_t>(cinfo.next_scanline) * width * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Buffered bytes may reach the disk only now, so a failed write can still show here.
    return std::fclose(f) == 0;
}

void platform_fixture::SetUp()
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tamzu-platform-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char *name : {"TAMZU_FRAME_PICTURE", "TAMZU_FRAME_PICTURE_MODE", "TAMZU_PLATFORM_RING_SIZE",
                             "TAMZU_PLATFORM_TRACE", "TAMZU_PLATFORM_TRACE_TIME", "TAMZU_PLATFORM_FAIL"})
        unsetenv(name);
    imp_host_reset();
    system_is_up = false;
}

void platform_fixture::TearDown()
{
    // The variables go between two resets, so the second one leaves a platform that does not
    // depend on them.
    imp_host_reset();
    for (const std::string &name : env_names_)
        unsetenv(name.c_str());
    imp_host_reset();
    system_is_up = false;
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << dir_;
}

void platform_fixture::use_still_picture()
{
    const int w = 64, h = 48;
    std::string pgm = "P5\n64 48\n255\n";
    // Columns 0 to 31 get grey 60 and columns 32 to 63 get 180, 3072 bytes in all after the
    // header.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            pgm.push_back(static_cast<char>(x < w / 2 ? 60 : 180));
    std::string path = dir_ + "/still.pgm";
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(pgm.data(), 1, pgm.size(), f), pgm.size());
    ASSERT_EQ(std::fclose(f), 0);
    set_env("TAMZU_FRAME_PICTURE", path);
}

void platform_fixture::set_env(const char *name, const std::string &value)
{
    // The variable must be in place before the reset that makes the platform load it.
    setenv(name, value.c_str(), 1);
    env_names_.push_back(name);
    imp_host_reset();
    system_is_up = false;
}

} // namespace platform_test
