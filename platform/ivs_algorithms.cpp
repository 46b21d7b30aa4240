/*
 * The two IVS algorithms as the stand-in offers them: person detection and
 * code scanning. Each keeps a copy of its parameter block, honours its
 * frame_skip and yields one result per analysed picture. The analyses
 * themselves are not part of the stand-in yet: person detection reports no
 * person and code scanning no code. A detector and a QR decoder plug into
 * persondet_process and scancode_process.
 */
#include "platform/imp.h"

#include <cstring>
#include <new>

namespace {

constexpr int kPersonDetVersion = PERSONDET_VERSION;

template <class Param>
struct algorithm_state {
    Param param;
    uint32_t pictures = 0;
};

// True for the pictures that frame_skip leaves to be analysed.
bool analyse_this(uint32_t &pictures, int32_t frame_skip)
{
    uint32_t every = frame_skip > 0 ? static_cast<uint32_t>(frame_skip) + 1 : 1;
    return pictures++ % every == 0;
}

int persondet_process(IMPIVSInterface *inf, const IMPFrameInfo *, void *result)
{
    auto *st = static_cast<algorithm_state<persondet_param> *>(inf->priv);
    if (!analyse_this(st->pictures, st->param.frame_skip))
        return 0;
    auto *out = static_cast<persondet_param_output_t *>(result);
    out->count = 0; // the detector goes here
    return 1;
}

int scancode_process(IMPIVSInterface *inf, const IMPFrameInfo *frame, void *result)
{
    auto *st = static_cast<algorithm_state<scancode_param> *>(inf->priv);
    if (!analyse_this(st->pictures, st->param.frame_skip))
        return 0;
    auto *out = static_cast<scancode_result *>(result);
    out->count = 0; // the code decoder goes here
    out->timestamp = frame->timeStamp;
    return 1;
}

template <class Param, class Result>
IMPIVSInterface *make_interface(const Param *param, int (*process)(IMPIVSInterface *, const IMPFrameInfo *, void *))
{
    if (!param)
        return nullptr;
    auto *st = new (std::nothrow) algorithm_state<Param>;
    auto *inf = new (std::nothrow) IMPIVSInterface;
    if (!st || !inf) {
        delete st;
        delete inf;
        return nullptr;
    }
    std::memcpy(&st->param, param, sizeof(Param));
    std::memset(inf, 0, sizeof *inf);
    inf->param = &st->param;
    inf->paramSize = sizeof(Param);
    inf->resultSize = sizeof(Result);
    inf->priv = st;
    inf->process = process;
    return inf;
}

template <class Param>
void free_interface(IMPIVSInterface *inf)
{
    if (!inf)
        return;
    delete static_cast<algorithm_state<Param> *>(inf->priv);
    delete inf;
}

} // namespace

extern "C" {

int PersonDetGetVersion(void)
{
    return kPersonDetVersion;
}

IMPIVSInterface *PersonDetInterfaceInit(const persondet_param *param)
{
    return make_interface<persondet_param, persondet_param_output_t>(param, persondet_process);
}

void PersonDetInterfaceExit(IMPIVSInterface *inf)
{
    free_interface<persondet_param>(inf);
}

IMPIVSInterface *ScanCodeInterfaceInit(const scancode_param *param)
{
    return make_interface<scancode_param, scancode_result>(param, scancode_process);
}

void ScanCodeInterfaceExit(IMPIVSInterface *inf)
{
    free_interface<scancode_param>(inf);
}

} // extern "C"
