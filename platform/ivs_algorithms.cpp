/*
 * The two IVS algorithms as the stand-in offers them: person detection and
 * code scanning. Each keeps a copy of its parameter block, analyses every
 * (frame_skip + 1)th picture of its channel and yields one result per
 * analysed picture. Both run on the IVS channel's worker thread.
 *
 * Person detection is scripted: the file named by TAMZU_PLATFORM_PERSONS is
 * read at every analysed picture, one person per line "x0 y0 x1 y1
 * confidence [track-id]"; a missing or empty file gives a result with no
 * person, a first line "none" gives no result at all. Code scanning is real:
 * the luma plane of the picture goes through libzbar.
 */
#include "platform/host_env.h"
#include "platform/imp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>

#include <zbar.h>

// Compiled as C++, zbar.h puts its C interface into namespace zbar.
using namespace zbar;

namespace {

constexpr int kPersonDetVersion = PERSONDET_VERSION;
constexpr size_t kPersonLineMax = 256;
constexpr size_t kKeptDecodes = 8; // texts of this many decodes stay readable

// The pictures that frame_skip leaves to be analysed: one every frame_skip +
// 1 picture periods of the channel, on a fixed schedule, so that a picture
// that came late or that the frame source dropped under load neither stretches
// the period nor shifts the analyses after it. The picture period is the
// median of the last intervals between pictures, each divided by the pictures
// the channel made in it (its sequence numbers tell): neither a late picture
// nor pictures that never reached the algorithm move it, not even when a
// busy machine lets the algorithm see only every few pictures for long.
struct picture_pacer {
    static constexpr size_t kIntervals = 15;
    bool started = false;
    int64_t anchor_us = 0;  // scheduled time of the last analysis
    int64_t last_us = -1;   // time stamp of the previous picture
    uint32_t last_seq = 0;  // and its sequence number
    int64_t intervals[kIntervals] = {};
    size_t seen = 0;        // intervals recorded

    int64_t period_us() const
    {
        size_t n = seen < kIntervals ? seen : kIntervals;
        if (n == 0)
            return 0;
        int64_t v[kIntervals];
        std::copy(intervals, intervals + n, v);
        std::nth_element(v, v + n / 2, v + n);
        return v[n / 2];
    }

    bool analyse(const IMPFrameInfo *frame, int32_t frame_skip)
    {
        int64_t every = frame_skip > 0 ? static_cast<int64_t>(frame_skip) + 1 : 1;
        int64_t t = frame->timeStamp;
        if (last_us >= 0 && t > last_us) {
            uint32_t made = frame->seq - last_seq;
            intervals[seen++ % kIntervals] = (t - last_us) / (made > 0 ? made : 1);
        }
        last_us = t;
        last_seq = frame->seq;
        if (!started) {
            started = true;
            anchor_us = t;
            return true;
        }
        int64_t period = period_us();
        if (period == 0)
            return false;
        int64_t due = anchor_us + every * period;
        if (t + period / 2 < due)
            return false;
        // Far behind (input was stopped): the schedule starts again here.
        anchor_us = t - due > every * period ? t : due;
        return true;
    }
};

// ---- Person detection ----

struct persondet_state {
    persondet_param param;
    picture_pacer pacer;
    std::string script; // TAMZU_PLATFORM_PERSONS when the channel was made
};

// One line of the script into p; false for a line that is no person.
bool parse_person(const char *line, persondet_person &p)
{
    char *end = nullptr;
    long v[4];
    const char *at = line;
    for (long &x : v) {
        x = std::strtol(at, &end, 10);
        if (end == at)
            return false;
        at = end;
    }
    float conf = std::strtof(at, &end); // "nan" and "inf" pass through on purpose
    if (end == at)
        return false;
    at = end;
    long track = std::strtol(at, &end, 10);
    std::memset(&p, 0, sizeof p);
    p.x0 = static_cast<int32_t>(v[0]);
    p.y0 = static_cast<int32_t>(v[1]);
    p.x1 = static_cast<int32_t>(v[2]);
    p.y1 = static_cast<int32_t>(v[3]);
    p.show_box[0] = p.x0;
    p.show_box[1] = p.y0;
    p.show_box[2] = p.x1;
    p.show_box[3] = p.y1;
    p.confidence = conf;
    p.track_id = end == at ? 0 : static_cast<int32_t>(track);
    return true;
}

// Fills out from the script; false when the script asks for no result.
// The count is the number of persons in the script, also beyond the 50
// entries the record holds: callers must not trust it blindly.
bool run_person_script(const std::string &path, persondet_param_output_t *out)
{
    out->count = 0;
    if (path.empty())
        return true;
    FILE *f = std::fopen(path.c_str(), "re");
    if (!f)
        return true;
    char line[kPersonLineMax];
    bool first = true;
    bool give = true;
    while (std::fgets(line, sizeof line, f)) {
        if (first && std::strncmp(line, "none", 4) == 0) {
            give = false;
            break;
        }
        first = false;
        persondet_person p;
        if (!parse_person(line, p))
            continue;
        if (out->count < PERSONDET_MAX_PERSONS)
            out->person[out->count] = p;
        out->count++;
    }
    std::fclose(f);
    return give;
}

int persondet_process(IMPIVSInterface *inf, const IMPFrameInfo *frame, void *result)
{
    auto *st = static_cast<persondet_state *>(inf->priv);
    if (!st->pacer.analyse(frame, st->param.frame_skip))
        return 0;
    return run_person_script(st->script, static_cast<persondet_param_output_t *>(result)) ? 1 : 0;
}

int persondet_set_param(IMPIVSInterface *inf, const void *param)
{
    auto *st = static_cast<persondet_state *>(inf->priv);
    std::memcpy(&st->param, param, sizeof st->param);
    return 0;
}

// ---- Code scanning ----

// The texts of one decode; they outlive the next decode by kKeptDecodes - 1.
struct decoded_codes {
    std::string type_name[SCANCODE_MAX_CODES];
    std::string text[SCANCODE_MAX_CODES];
};

struct scancode_state {
    scancode_param param;
    picture_pacer pacer;
    std::deque<std::unique_ptr<decoded_codes>> kept;
    zbar_image_scanner_t *scanner = nullptr;

    scancode_state() = default;
    scancode_state(const scancode_state &) = delete;
    scancode_state &operator=(const scancode_state &) = delete;
    ~scancode_state()
    {
        if (scanner)
            zbar_image_scanner_destroy(scanner);
    }
};

struct code_type {
    int32_t code;
    zbar_symbol_type_t symbol;
};

constexpr code_type kCodeTypes[] = {
    {SCANCODE_TYPE_EAN8, ZBAR_EAN8},       {SCANCODE_TYPE_EAN13, ZBAR_EAN13},
    {SCANCODE_TYPE_CODE39, ZBAR_CODE39},   {SCANCODE_TYPE_CODE128, ZBAR_CODE128},
    {SCANCODE_TYPE_QRCODE, ZBAR_QRCODE},
};

// Enables exactly the symbologies that the parameter block's list names.
void configure_scanner(zbar_image_scanner_t *scanner, const scancode_param &param)
{
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    for (int i = 0; i < SCANCODE_MAX_TYPES && param.types[i] != 0; i++)
        for (const code_type &t : kCodeTypes)
            if (t.code == param.types[i])
                zbar_image_scanner_set_config(scanner, t.symbol, ZBAR_CFG_ENABLE, 1);
}

const char *type_name_of(zbar_symbol_type_t type)
{
    return type == ZBAR_QRCODE ? "QRCODE" : zbar_get_symbol_name(type);
}

// Decodes the luma plane of frame into codes; the number of codes found.
int32_t decode_picture(scancode_state *st, const IMPFrameInfo *frame, decoded_codes &codes)
{
    zbar_image_t *img = zbar_image_create();
    if (!img)
        return -1;
    zbar_image_set_format(img, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(img, frame->width, frame->height);
    // NV12 begins with its luma plane, which is Y800 as it stands.
    zbar_image_set_data(img, reinterpret_cast<const void *>(frame->virAddr),
                        static_cast<unsigned long>(frame->width) * frame->height, nullptr);
    int n = zbar_scan_image(st->scanner, img);
    int32_t count = 0;
    if (n > 0) {
        for (const zbar_symbol_t *sym = zbar_image_first_symbol(img); sym; sym = zbar_symbol_next(sym)) {
            if (count < SCANCODE_MAX_CODES) {
                codes.type_name[count] = type_name_of(zbar_symbol_get_type(sym));
                codes.text[count].assign(zbar_symbol_get_data(sym), zbar_symbol_get_data_length(sym));
            }
            count++;
        }
    }
    zbar_image_destroy(img);
    return count;
}

int scancode_process(IMPIVSInterface *inf, const IMPFrameInfo *frame, void *result)
{
    auto *st = static_cast<scancode_state *>(inf->priv);
    if (!st->pacer.analyse(frame, st->param.frame_skip))
        return 0;
    auto *out = static_cast<scancode_result *>(result);
    std::memset(out, 0, sizeof *out);
    out->timestamp = frame->timeStamp;
    std::unique_ptr<decoded_codes> codes(new (std::nothrow) decoded_codes);
    if (!codes || frame->virAddr == 0 || frame->size < frame->width * frame->height)
        return -1;
    int32_t count = decode_picture(st, frame, *codes);
    if (count < 0)
        return -1;
    out->count = count;
    for (int32_t i = 0; i < count && i < SCANCODE_MAX_CODES; i++) {
        out->codes[i].type_name = codes->type_name[i].c_str();
        out->codes[i].text = codes->text[i].c_str();
        out->codes[i].length = static_cast<int32_t>(codes->text[i].size());
    }
    st->kept.push_back(std::move(codes));
    while (st->kept.size() > kKeptDecodes)
        st->kept.pop_front();
    return 1;
}

int scancode_set_param(IMPIVSInterface *inf, const void *param)
{
    auto *st = static_cast<scancode_state *>(inf->priv);
    std::memcpy(&st->param, param, sizeof st->param);
    configure_scanner(st->scanner, st->param);
    return 0;
}

// ---- Interfaces ----

template <class State, class Result>
IMPIVSInterface *make_interface(State *st, int (*process)(IMPIVSInterface *, const IMPFrameInfo *, void *),
                                int (*set_param)(IMPIVSInterface *, const void *))
{
    auto *inf = new (std::nothrow) IMPIVSInterface;
    if (!inf)
        return nullptr;
    std::memset(inf, 0, sizeof *inf);
    inf->param = &st->param;
    inf->paramSize = sizeof st->param;
    inf->resultSize = sizeof(Result);
    inf->priv = st;
    inf->process = process;
    inf->setParam = set_param;
    return inf;
}

template <class State>
void free_interface(IMPIVSInterface *inf)
{
    if (!inf)
        return;
    delete static_cast<State *>(inf->priv);
    delete inf;
}

} // namespace

extern "C" {

int PersonDetGetVersion(void)
{
    const char *v = std::getenv("TAMZU_PLATFORM_PERSONDET_VERSION");
    if (!v || !*v)
        return kPersonDetVersion;
    char *end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(v, &end, 16);
    if (*end != '\0' || errno != 0) {
        imp_host::host_log("TAMZU_PLATFORM_PERSONDET_VERSION: \"%s\" is no hexadecimal number; ignored", v);
        return kPersonDetVersion;
    }
    return static_cast<int>(n);
}

IMPIVSInterface *PersonDetInterfaceInit(const persondet_param *param)
{
    if (!param)
        return nullptr;
    auto *st = new (std::nothrow) persondet_state;
    if (!st)
        return nullptr;
    std::memcpy(&st->param, param, sizeof *param);
    const char *script = std::getenv("TAMZU_PLATFORM_PERSONS");
    st->script = script ? script : "";
    IMPIVSInterface *inf = make_interface<persondet_state, persondet_param_output_t>(st, persondet_process,
                                                                                      persondet_set_param);
    if (!inf)
        delete st;
    return inf;
}

void PersonDetInterfaceExit(IMPIVSInterface *inf)
{
    free_interface<persondet_state>(inf);
}

IMPIVSInterface *ScanCodeInterfaceInit(const scancode_param *param)
{
    if (!param)
        return nullptr;
    auto *st = new (std::nothrow) scancode_state;
    if (!st)
        return nullptr;
    std::memcpy(&st->param, param, sizeof *param);
    st->scanner = zbar_image_scanner_create();
    if (!st->scanner) {
        delete st;
        return nullptr;
    }
    configure_scanner(st->scanner, st->param);
    IMPIVSInterface *inf = make_interface<scancode_state, scancode_result>(st, scancode_process, scancode_set_param);
    if (!inf)
        delete st;
    return inf;
}

void ScanCodeInterfaceExit(IMPIVSInterface *inf)
{
    free_interface<scancode_state>(inf);
}

} // extern "C"
