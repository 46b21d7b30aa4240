// The IVS channel steps that person detection and QR scanning share: attach
// an algorithm to a channel of an IVS group and start its input, and the
// reverse. Failures are logged through the platform log call with the
// caller's tag, source file and function name.
#pragma once

#include "platform/imp.h"

// Who logs: the module's tag and source file, the calling function.
struct ivs_log_site {
    const char* tag;
    const char* src;
    const char* func;
};

// IMP_IVS_CreateChn, IMP_IVS_RegisterChn, IMP_IVS_StartRecvPic; the first
// failure is logged and gives -1, undoing nothing.
int ivs_chn_start(int grp_num, int chn_num, IMPIVSInterface* interface, const ivs_log_site& site);
// IMP_IVS_StopRecvPic, a 1-second wait for the channel to drain,
// IMP_IVS_UnRegisterChn, IMP_IVS_DestroyChn; the first failure is logged and
// gives -1, leaving the rest undone. The caller frees the algorithm after 0.
int ivs_chn_stop(int chn_num, const ivs_log_site& site);
