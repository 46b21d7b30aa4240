/*
 * libx264 and libjpeg behind the encoder channels.
 */
#include "platform/video_codec.h"

#include "platform/host_env.h"

#include <cstdio>
#include <x264.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "platform/jpeg_error.h"
#include "platform/unwatched.h"

namespace imp_host {
namespace {

constexpr int kStartCodeSize = 4;
constexpr int kDefaultJpegQp = 25;

class h264_codec : public video_codec {
public:
    ~h264_codec() override
    {
        if (enc_)
            x264_encoder_close(enc_);
    }

    bool open(const IMPEncoderChnAttr &attr, std::string &why)
    {
        x264_param_t p;
        if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) {
            why = "x264 presets not available";
            return false;
        }
        p.i_log_level = X264_LOG_ERROR;
        p.i_threads = 1;
        p.b_sliced_threads = 0;
        p.i_width = attr.encAttr.uWidth;
        p.i_height = attr.encAttr.uHeight;
        p.i_csp = X264_CSP_NV12;
        p.i_fps_num = attr.rcAttr.outFrmRate.frmRateNum;
        p.i_fps_den = attr.rcAttr.outFrmRate.frmRateDen;
        p.b_vfr_input = 0;
        int gop = static_cast<int>(std::max<uint32_t>(1, attr.gopAttr.uGopLength));
        p.i_keyint_max = gop;
        p.i_keyint_min = gop;
        p.i_scenecut_threshold = 0;
        p.b_intra_refresh = 0;
        p.i_bframe = 0;
        p.b_repeat_headers = 1;
        p.b_annexb = 1;
        p.b_aud = 0;
        const IMPEncoderAttrRcMode &rc = attr.rcAttr.attrRcMode;
        if (rc.rcMode == IMP_ENC_RC_MODE_CBR && rc.attrCbr.uTargetBitRate > 0) {
            int kbps = static_cast<int>(rc.attrCbr.uTargetBitRate);
            p.rc.i_rc_method = X264_RC_ABR;
            p.rc.i_bitrate = kbps;
            p.rc.i_vbv_max_bitrate = kbps;
            p.rc.i_vbv_buffer_size = kbps; // one second of stream
        } else {
            int qp = rc.rcMode == IMP_ENC_RC_MODE_FIXQP ? rc.attrFixQp.iInitialQP : rc.attrCbr.iInitialQP;
            p.rc.i_rc_method = X264_RC_CQP;
            p.rc.i_qp_constant = qp >= 0 && qp <= 51 ? qp : kDefaultJpegQp;
        }
        const uint32_t profile_code = attr.encAttr.eProfile;
        const char *profile = profile_name(profile_code);
        if (!profile) {
            why = strf("H.264 profile %u is not supported", attr.encAttr.eProfile & 0xffffffu);
            return false;
        }
        // x264 names the lowest profile its tools need: use what the
        // profile offers (CABAC, and the 8x8 transform of High).
        p.b_cabac = profile_code != IMP_ENC_PROFILE_AVC_BASELINE;
        p.analyse.b_transform_8x8 = profile_code == IMP_ENC_PROFILE_AVC_HIGH;
        if (x264_param_apply_profile(&p, profile) < 0) {
            why = strf("x264 refuses the %s profile", profile);
            return false;
        }
        enc_ = x264_encoder_open(&p);
        if (!enc_) {
            why = "x264 refuses the parameters";
            return false;
        }
        width_ = p.i_width;
        height_ = p.i_height;
        return true;
    }

    bool encode(const frame &pic, bool idr, std::vector<pack_data> &packs, bool &is_idr) override
    {
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        in.img.i_stride[0] = width_;
        in.img.i_stride[1] = width_;
        in.img.plane[0] = const_cast<uint8_t *>(pic.nv12.data());
        in.img.plane[1] = const_cast<uint8_t *>(pic.nv12.data()) + static_cast<size_t>(width_) * height_;
        in.i_pts = pts_++;
        in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_nal_t *nals = nullptr;
        int count = 0;
        int bytes = x264_encoder_encode(enc_, &nals, &count, &in, &out);
        packs.clear();
        if (bytes < 0)
            return false;
        for (int i = 0; i < count; i++)
            packs.push_back(with_start_code(nals[i]));
        is_idr = bytes > 0 && out.b_keyframe;
        return true;
    }

private:
    static const char *profile_name(uint32_t code)
    {
        switch (code) {
        case IMP_ENC_PROFILE_AVC_BASELINE:
            return "baseline";
        case IMP_ENC_PROFILE_AVC_MAIN:
            return "main";
        case IMP_ENC_PROFILE_AVC_HIGH:
            return "high";
        default:
            return nullptr;
        }
    }

    // x264 may use a 3-byte start code; every pack here has 00 00 00 01.
    static pack_data with_start_code(const x264_nal_t &nal)
    {
        const uint8_t *p = nal.p_payload;
        int n = nal.i_payload;
        while (n > 0 && *p == 0) {
            p++;
            n--;
        }
        if (n > 0 && *p == 1) {
            p++;
            n--;
        }
        pack_data d;
        d.bytes.reserve(n + kStartCodeSize);
        d.bytes.insert(d.bytes.end(), {0, 0, 0, 1});
        d.bytes.insert(d.bytes.end(), p, p + n);
        d.nal_type = n > 0 ? (*p & 0x1f) : 0;
        return d;
    }

    x264_t *enc_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int64_t pts_ = 0;
};

class jpeg_codec : public video_codec {
public:
    explicit jpeg_codec(int qp) : quality_(std::min(95, std::max(10, 100 - qp))) {}

    bool encode(const frame &pic, bool, std::vector<pack_data> &packs, bool &is_idr) override
    {
        pack_data d;
        std::string why;
        is_idr = false;
        if (!encode_jpeg(pic, quality_, d.bytes, why))
            return false;
        packs.assign(1, std::move(d));
        return true;
    }

private:
    int quality_;
};

struct mem_block {
    unsigned char *data = nullptr;
    ~mem_block() { std::free(data); }
};

// libjpeg reads whole blocks of each plane: a row of luma and chroma rows of
// half of it, rounded up to the 16-pixel block of 4:2:0.
constexpr int kJpegBlock = 16;

// The planes of an NV12 picture as libjpeg's raw 4:2:0 input takes them: the
// luma rows where they lie, the chroma split into two planes.
struct raw_planes {
    std::vector<uint8_t> u, v;
    std::vector<JSAMPROW> y_rows, u_rows, v_rows; // a row pointer for each row of the block
};

// Fills the rows of the block of 16 luma rows that starts at y0; rows past
// the picture repeat its last row.
void block_rows(const frame &pic, raw_planes &p, int y0, JSAMPARRAY planes[3])
{
    const int w = pic.width, h = pic.height, cw = w / 2, ch = (h + 1) / 2;
    uint8_t *yplane = const_cast<uint8_t *>(pic.nv12.data());
    for (int i = 0; i < kJpegBlock; i++)
        p.y_rows[i] = yplane + static_cast<size_t>(std::min(y0 + i, h - 1)) * w;
    for (int i = 0; i < kJpegBlock / 2; i++) {
        size_t row = static_cast<size_t>(std::min(y0 / 2 + i, ch - 1)) * cw;
        p.u_rows[i] = p.u.data() + row;
        p.v_rows[i] = p.v.data() + row;
    }
    planes[0] = p.y_rows.data();
    planes[1] = p.u_rows.data();
    planes[2] = p.v_rows.data();
}

void split_chroma(const frame &pic, raw_planes &p)
{
    const int w = pic.width, h = pic.height, cw = w / 2, ch = (h + 1) / 2;
    const uint8_t *uv = pic.nv12.data() + static_cast<size_t>(w) * h;
    p.u.resize(static_cast<size_t>(cw) * ch);
    p.v.resize(p.u.size());
    for (size_t i = 0; i < p.u.size(); i++) {
        p.u[i] = uv[i * 2];
        p.v[i] = uv[i * 2 + 1];
    }
    p.y_rows.resize(kJpegBlock);
    p.u_rows.resize(kJpegBlock / 2);
    p.v_rows.resize(kJpegBlock / 2);
}

// One row of YCbCr samples from an NV12 picture, for widths that do not
// fill whole blocks.
void interleave_row(const frame &pic, int y, std::vector<uint8_t> &row)
{
    const int w = pic.width, h = pic.height, cw = (w + 1) / 2;
    const uint8_t *yrow = pic.nv12.data() + static_cast<size_t>(y) * w;
    const uint8_t *uvrow = pic.nv12.data() + static_cast<size_t>(w) * h + static_cast<size_t>(y / 2) * cw * 2;
    for (int x = 0; x < w; x++) {
        row[x * 3] = yrow[x];
        row[x * 3 + 1] = uvrow[(x / 2) * 2];
        row[x * 3 + 2] = uvrow[(x / 2) * 2 + 1];
    }
}

} // namespace

// No C++ object is created between setjmp and the calls that may jump.
// Pictures whose width fills whole 16-pixel blocks go to libjpeg as raw
// planes, so that a picture costs no pass over each pixel; others as rows
// of samples.
bool encode_jpeg(const frame &pic, int quality, std::vector<uint8_t> &out, std::string &why)
{
    unwatched pixel_work;
    const int w = pic.width, h = pic.height;
    const bool raw = w % kJpegBlock == 0;
    std::vector<uint8_t> row(raw ? 0 : static_cast<size_t>(w) * 3);
    raw_planes planes;
    if (raw)
        split_chroma(pic, planes);
    mem_block mem;
    unsigned long size = 0;
    jpeg_compress_struct cinfo;
    jpeg_error_jump err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_exit;
    if (setjmp(err.jump)) {
        why = err.message;
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem.data, &size);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // The defaults sample YCbCr as 4:2:0, as NV12 holds it.
    cinfo.raw_data_in = raw ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        if (raw) {
            JSAMPARRAY block[3];
            block_rows(pic, planes, static_cast<int>(cinfo.next_scanline), block);
            jpeg_write_raw_data(&cinfo, block, kJpegBlock);
        } else {
            interleave_row(pic, static_cast<int>(cinfo.next_scanline), row);
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&cinfo, &r, 1);
        }
    }
    jpeg_finish_compress(&cinfo);
    out.assign(mem.data, mem.data + size);
    jpeg_destroy_compress(&cinfo);
    return true;
}

std::unique_ptr<video_codec> open_codec(const IMPEncoderChnAttr &attr, std::string &why)
{
    switch (IMP_ENC_TYPE_OF(attr.encAttr.eProfile)) {
    case IMP_ENC_TYPE_AVC: {
        auto c = std::make_unique<h264_codec>();
        if (!c->open(attr, why))
            return nullptr;
        return c;
    }
    case IMP_ENC_TYPE_JPEG:
        return std::make_unique<jpeg_codec>(attr.rcAttr.attrRcMode.attrFixQp.iInitialQP);
    default:
        why = strf("coding %u of profile 0x%x is not available on this platform",
                   IMP_ENC_TYPE_OF(attr.encAttr.eProfile), attr.encAttr.eProfile);
        return nullptr;
    }
}

} // namespace imp_host
