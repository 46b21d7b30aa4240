/*
 * Rendering of the camera's view. A chosen picture is read once (and again
 * when its file changes) and converted once per channel size; each frame is
 * then a copy. The test pattern is eight colour bars with a white square
 * that moves with the monotonic clock.
 */
#include "platform/picture.h"

#include <jpeglib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "platform/jpeg_error.h"
#include "platform/unwatched.h"

namespace imp_host {

void jpeg_error_exit(j_common_ptr cinfo)
{
    auto *err = reinterpret_cast<jpeg_error_jump *>(cinfo->err);
    cinfo->err->format_message(cinfo, err->message);
    longjmp(err->jump, 1);
}

namespace {

constexpr int64_t kRecheckUs = 250 * 1000; // how often the picture file is looked at
constexpr uint8_t kBackground = 128;       // grey around a picture that does not fill

struct yuv {
    uint8_t y, u, v;
};

// Full-range BT.601, as JFIF uses.
yuv rgb_to_yuv(int r, int g, int b)
{
    auto clamp = [](double v) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, v + 0.5))); };
    return {clamp(0.299 * r + 0.587 * g + 0.114 * b),
            clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
            clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
}

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

void jpeg_quiet(j_common_ptr, int) {}

// No C++ object is created between setjmp and the calls that may jump.
bool load_jpeg(FILE *f, rgb_image &out, std::string &why)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_jump err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_exit;
    err.mgr.emit_message = jpeg_quiet;
    if (setjmp(err.jump)) {
        why = std::string("bad JPEG: ") + err.message;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width == 0 || cinfo.output_height == 0 || cinfo.output_width > kMaxPictureSide ||
        cinfo.output_height > kMaxPictureSide || cinfo.output_components != 3) {
        why = "JPEG size or colours not supported";
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &out.rgb[static_cast<size_t>(cinfo.output_scanline) * out.width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Reads one header number of a PNM file, skipping blanks and comments.
bool pnm_number(FILE *f, int &value)
{
    int c = std::fgetc(f);
    for (;;) {
        if (c == '#') {
            while (c != '\n' && c != EOF)
                c = std::fgetc(f);
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            c = std::fgetc(f);
        } else {
            break;
        }
    }
    if (c < '0' || c > '9')
        return false;
    long v = 0;
    while (c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        if (v > 1000000)
            return false;
        c = std::fgetc(f);
    }
    value = static_cast<int>(v); // the one blank after the number is consumed
    return true;
}

bool load_pnm(FILE *f, bool colour, rgb_image &out, std::string &why)
{
    int w = 0, h = 0, maxval = 0;
    if (!pnm_number(f, w) || !pnm_number(f, h) || !pnm_number(f, maxval)) {
        why = "bad PGM/PPM header";
        return false;
    }
    if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide || maxval <= 0 || maxval > 255) {
        why = "PGM/PPM size or depth not supported (8-bit only)";
        return false;
    }
    size_t pixels = static_cast<size_t>(w) * h;
    std::vector<uint8_t> raw(pixels * (colour ? 3 : 1));
    if (std::fread(raw.data(), 1, raw.size(), f) != raw.size()) {
        why = "PGM/PPM file is shorter than its header says";
        return false;
    }
    out.width = w;
    out.height = h;
    out.rgb.resize(pixels * 3);
    for (size_t i = 0; i < pixels; i++)
        for (int c = 0; c < 3; c++) {
            int v = colour ? raw[i * 3 + c] : raw[i];
            out.rgb[i * 3 + c] = static_cast<uint8_t>(v * 255 / maxval);
        }
    return true;
}

// Bilinear sample of img at (sx, sy) in source pixels.
void sample(const rgb_image &img, double sx, double sy, int rgb[3])
{
    sx = std::min(std::max(sx, 0.0), img.width - 1.0);
    sy = std::min(std::max(sy, 0.0), img.height - 1.0);
    int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
    int x1 = std::min(x0 + 1, img.width - 1), y1 = std::min(y0 + 1, img.height - 1);
    double fx = sx - x0, fy = sy - y0;
    for (int c = 0; c < 3; c++) {
        auto at = [&](int x, int y) { return img.rgb[(static_cast<size_t>(y) * img.width + x) * 3 + c]; };
        double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
        double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
        rgb[c] = static_cast<int>(top * (1 - fy) + bottom * fy + 0.5);
    }
}

} // namespace

bool load_picture(const std::string &path, rgb_image &out, std::string &why)
{
    file_ptr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        why = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    int m0 = std::fgetc(f.get()), m1 = std::fgetc(f.get());
    if (m0 == 0xFF && m1 == 0xD8) {
        std::rewind(f.get());
        return load_jpeg(f.get(), out, why);
    }
    if (m0 == 'P' && (m1 == '5' || m1 == '6'))
        return load_pnm(f.get(), m1 == '6', out, why);
    why = "not a JPEG or binary PGM/PPM file";
    return false;
}

void rgb_to_nv12(const rgb_image &img, picture_mode mode, int w, int h, std::vector<uint8_t> &out)
{
    // Placement of the picture in the w x h frame.
    double dw = w, dh = h;
    if (mode == picture_mode::fit) {
        double scale = std::min(static_cast<double>(w) / img.width, static_cast<double>(h) / img.height);
        dw = img.width * scale;
        dh = img.height * scale;
    } else if (mode == picture_mode::centre) {
        dw = img.width;
        dh = img.height;
    }
    double x0 = (w - dw) / 2, y0 = (h - dh) / 2;
    double kx = img.width / dw, ky = img.height / dh;

    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, kBackground);
    for (int y = 0; y < h; y++) {
        double sy = (y + 0.5 - y0) * ky - 0.5;
        if (y + 0.5 < y0 || y + 0.5 > y0 + dh)
            continue;
        for (int x = 0; x < w; x++) {
            if (x + 0.5 < x0 || x + 0.5 > x0 + dw)
                continue;
            int px[3];
            sample(img, (x + 0.5 - x0) * kx - 0.5, sy, px);
            uint8_t *d = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            d[0] = static_cast<uint8_t>(px[0]);
            d[1] = static_cast<uint8_t>(px[1]);
            d[2] = static_cast<uint8_t>(px[2]);
        }
    }

    out.assign(nv12_size(w, h), 0);
    uint8_t *yplane = out.data();
    uint8_t *uv = out.data() + static_cast<size_t>(w) * h;
    int cw = (w + 1) / 2;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t *s = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            yplane[static_cast<size_t>(y) * w + x] = rgb_to_yuv(s[0], s[1], s[2]).y;
        }
    for (int cy = 0; cy < (h + 1) / 2; cy++)
        for (int cx = 0; cx < cw; cx++) {
            int sum[3] = {0, 0, 0}, n = 0;
            for (int dy = 0; dy < 2; dy++)
                for (int dx = 0; dx < 2; dx++) {
                    int x = cx * 2 + dx, y = cy * 2 + dy;
                    if (x >= w || y >= h)
                        continue;
                    const uint8_t *s = &rgb[(static_cast<size_t>(y) * w + x) * 3];
                    for (int c = 0; c < 3; c++)
                        sum[c] += s[c];
                    n++;
                }
            yuv p = rgb_to_yuv(sum[0] / n, sum[1] / n, sum[2] / n);
            uv[(static_cast<size_t>(cy) * cw + cx) * 2] = p.u;
            uv[(static_cast<size_t>(cy) * cw + cx) * 2 + 1] = p.v;
        }
}

namespace {

constexpr int kTextureSide = 512;   // the noise texture tiles the view
constexpr int kViewWidth = 1280;    // texture pixels across the whole view
constexpr int kViewHeight = 720;
constexpr int kTextureLuma = 48;    // +- luma of the texture
constexpr int kTextureChroma = 24;  // +- chroma of the texture
constexpr int kGrainLuma = 14;      // +- luma of the grain
constexpr int kMinShiftRows = 256;  // least choice of rows for a picture's shift

// Never destroyed, as the canvases are not: a frame-source worker may still
// render while the process exits.
const uint8_t *noise_texture()
{
    static const std::vector<uint8_t> *tex = [] {
        auto *t = new std::vector<uint8_t>(static_cast<size_t>(kTextureSide) * kTextureSide);
        uint32_t x = 0x2545f491u;
        for (uint8_t &v : *t) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<uint8_t>(x >> 24);
        }
        return t;
    }();
    return tex->data();
}

inline uint8_t clamp_byte(int v)
{
    return static_cast<uint8_t>(v < 16 ? 16 : v > 235 ? 235 : v);
}

// The bars under the noise, made once per picture size: a picture is a
// window of h rows of it, shifted down by an even number of rows that
// changes with every picture. The shift is random and mostly far larger
// than an encoder's motion search, so the noise is new to the encoder in
// most pictures (a share of the shifts falls within the search) and the
// streams run at their configured bit rates, while a picture costs two
// copies and not a draw per pixel.
struct pattern_canvas {
    int w = 0, h = 0;
    int shifts = 0;  // a picture starts at row 2 * k, k < shifts
    std::vector<uint8_t> y;   // w x (h + 2 * shifts) luma
    std::vector<uint8_t> uv;  // its chroma, as NV12 lays it out
};

// Built in memory of its own and published under a lock afterwards.
std::shared_ptr<const pattern_canvas> make_canvas(int w, int h)
{
    unwatched pixel_work;
    static const uint8_t bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                       {235, 16, 235}, {235, 16, 16},   {16, 16, 235},  {16, 16, 16}};
    auto c = std::make_shared<pattern_canvas>();
    c->w = w;
    c->h = h;
    c->shifts = std::max(h, kMinShiftRows) / 2;
    const int rows = h + 2 * c->shifts, cw = (w + 1) / 2, crows = rows / 2;
    c->y.resize(static_cast<size_t>(w) * rows);
    c->uv.resize(static_cast<size_t>(cw) * 2 * crows);
    const uint8_t *tex = noise_texture();
    std::vector<yuv> bar_of(w);
    std::vector<int> tx_of(w);
    for (int x = 0; x < w; x++) {
        const uint8_t *b = bars[x * 8 / w];
        bar_of[x] = rgb_to_yuv(b[0], b[1], b[2]);
        tx_of[x] = x * kViewWidth / w;
    }
    const yuv *bar = bar_of.data();
    const int *tx = tx_of.data();
    uint32_t grain = 0x9e3779b9u;
    for (int y = 0; y < rows; y++) {
        const uint8_t *trow = tex + static_cast<size_t>((y * kViewHeight / h) & (kTextureSide - 1)) * kTextureSide;
        uint8_t *row = c->y.data() + static_cast<size_t>(y) * w;
        for (int x = 0; x < w; x++) {
            grain ^= grain << 13;
            grain ^= grain >> 17;
            grain ^= grain << 5;
            int t = (trow[tx[x] & (kTextureSide - 1)] - 128) * kTextureLuma / 128;
            int g = static_cast<int>(grain >> 27) - 16;
            row[x] = clamp_byte(bar[x].y + t + g * kGrainLuma / 16);
        }
    }
    for (int y = 0; y < crows; y++) {
        const uint8_t *trow =
            tex + static_cast<size_t>((y * 2 * kViewHeight / h + 211) & (kTextureSide - 1)) * kTextureSide;
        uint8_t *row = c->uv.data() + static_cast<size_t>(y) * cw * 2;
        for (int x = 0; x < cw; x++) {
            const yuv &b = bar[std::min(w - 1, x * 2)];
            int t = trow[(tx[std::min(w - 1, x * 2)] + 307) & (kTextureSide - 1)] - 128;
            row[x * 2] = clamp_byte(b.u + t * kTextureChroma / 128);
            row[x * 2 + 1] = clamp_byte(b.v - t * kTextureChroma / 128);
        }
    }
    return c;
}

std::shared_ptr<const pattern_canvas> canvas_of(int w, int h)
{
    static auto *lock = new std::mutex;
    static auto *made = new std::map<std::pair<int, int>, std::shared_ptr<const pattern_canvas>>;
    std::lock_guard<std::mutex> held(*lock);
    auto &c = (*made)[std::make_pair(w, h)];
    if (!c)
        c = make_canvas(w, h);
    return c;
}

// A well-mixed function of the millisecond.
uint32_t shift_hash(int64_t ms)
{
    uint64_t z = static_cast<uint64_t>(ms) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>(z ^ (z >> 31));
}

} // namespace

void render_pattern(int w, int h, int64_t t_us, std::vector<uint8_t> &out)
{
    std::shared_ptr<const pattern_canvas> c = canvas_of(w, h);
    unwatched pixel_work;
    out.resize(nv12_size(w, h));
    uint8_t *yplane = out.data();
    uint8_t *uv = out.data() + static_cast<size_t>(w) * h;
    int cw = (w + 1) / 2, ch = (h + 1) / 2;
    int64_t ms = t_us / 1000;
    int shift = static_cast<int>(shift_hash(ms) % static_cast<uint32_t>(c->shifts));
    std::memcpy(yplane, c->y.data() + static_cast<size_t>(2 * shift) * w, static_cast<size_t>(w) * h);
    std::memcpy(uv, c->uv.data() + static_cast<size_t>(shift) * cw * 2, static_cast<size_t>(cw) * 2 * ch);

    // A white square that crosses the picture in four seconds and bounces
    // up and down in three.
    int side = std::max(2, std::min(w, h) / 6) & ~1;
    int span_x = std::max(1, w - side), span_y = std::max(1, h - side);
    int64_t px = ms * span_x / 4000 % (2 * span_x), py = ms * span_y / 3000 % (2 * span_y);
    int sx = static_cast<int>(px < span_x ? px : 2 * span_x - px) & ~1;
    int sy = static_cast<int>(py < span_y ? py : 2 * span_y - py) & ~1;
    for (int y = sy; y < std::min(h, sy + side); y++)
        std::memset(yplane + static_cast<size_t>(y) * w + sx, 235, std::min(side, w - sx));
    for (int y = sy / 2; y < std::min(ch, (sy + side) / 2); y++)
        std::memset(uv + static_cast<size_t>(y) * cw * 2 + sx, 128, std::min(side, cw * 2 - sx));
}

void scene::refresh(int64_t t_us)
{
    if (checked_ && t_us - last_check_us_ < kRecheckUs)
        return;
    if (!checked_) {
        host_config cfg = config();
        path_ = cfg.picture_path;
        mode_ = cfg.mode;
        checked_ = true;
    }
    last_check_us_ = t_us;
    if (path_.empty())
        return;
    struct stat st;
    std::string id = "missing";
    if (::stat(path_.c_str(), &st) == 0)
        id = strf("%lld/%lld/%lld/%ld", static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_ino),
                  static_cast<long>(st.st_mtim.tv_nsec));
    if (id == file_id_)
        return;
    file_id_ = id;
    cache_.clear();
    rgb_image img;
    std::string why;
    if (load_picture(path_, img, why)) {
        picture_ = std::move(img);
        have_picture_ = true;
    } else {
        have_picture_ = false;
        host_log("frame picture %s: %s; showing the test pattern", path_.c_str(), why.c_str());
    }
}

scene::nv12_ptr scene::picture_at(int w, int h, int64_t t_us)
{
    std::lock_guard<std::mutex> held(lock_);
    refresh(t_us);
    if (!have_picture_)
        return nullptr;
    auto key = std::make_pair(w, h);
    auto it = cache_.find(key);
    if (it != cache_.end())
        return it->second;
    auto nv12 = std::make_shared<std::vector<uint8_t>>();
    rgb_to_nv12(picture_, mode_, w, h, *nv12);
    cache_[key] = nv12;
    return nv12;
}

void scene::render(int w, int h, int64_t t_us, std::vector<uint8_t> &out)
{
    nv12_ptr pic = picture_at(w, h, t_us);
    if (pic) {
        unwatched pixel_work;
        out = *pic;
    } else {
        render_pattern(w, h, t_us, out);
    }
}

void scene::reset()
{
    std::lock_guard<std::mutex> held(lock_);
    checked_ = false;
    path_.clear();
    file_id_.clear();
    have_picture_ = false;
    picture_ = rgb_image();
    cache_.clear();
}

scene &camera_scene()
{
    static scene *s = new scene;
    return *s;
}

} // namespace imp_host
