// IVS channel start and stop for the analysis threads; see ivs_chn.h.
#include "media/ivs_chn.h"

#include <chrono>
#include <thread>

// Brings an IVS channel up as create, register, start input, and takes it down in the reverse
// order with a pause once input has stopped. A step runs only if the one before it succeeded, and
// no progress is recorded here, so -1 alone does not tell the caller how far the channel got.
#define IVS_STOP_WAIT_S 1

// __LINE__ counts lines of this file, while the tag, source name and function printed beside it
// are the caller's.
#define IVS_ERR(site, ...)                                                                                      \
    imp_log_write(IMP_LOG_LEVEL_ERROR, imp_log_options, IMP_LOG_OUT_STDOUT, (site).tag, (site).src, __LINE__, \
                  (site).func, __VA_ARGS__)

int ivs_chn_start(int grp_num, int chn_num, IMPIVSInterface* interface, const ivs_log_site& site)
{
    if (IMP_IVS_CreateChn(chn_num, interface) < 0) {
        IVS_ERR(site, "IMP_IVS_CreateChn(%d) failed\n", chn_num);
        return -1;
    }
    if (IMP_IVS_RegisterChn(grp_num, chn_num) < 0) {
        IVS_ERR(site, "IMP_IVS_RegisterChn(%d, %d) failed\n", grp_num, chn_num);
        return -1;
    }
    if (IMP_IVS_StartRecvPic(chn_num) < 0) {
        IVS_ERR(site, "IMP_IVS_StartRecvPic(%d) failed\n", chn_num);
        return -1;
    }
    return 0;
}

int ivs_chn_stop(int chn_num, const ivs_log_site& site)
{
    if (IMP_IVS_StopRecvPic(chn_num) < 0) {
        IVS_ERR(site, "IMP_IVS_StopRecvPic(%d) failed\n", chn_num);
        return -1;
    }
    // Blocks the calling thread for the whole second, even if the channel is already idle.
    std::this_thread::sleep_for(std::chrono::seconds(IVS_STOP_WAIT_S));
    // A failure from here on leaves input stopped, so calling again starts with a second
    // IMP_IVS_StopRecvPic.
    if (IMP_IVS_UnRegisterChn(chn_num) < 0) {
        IVS_ERR(site, "IMP_IVS_UnRegisterChn(%d) failed\n", chn_num);
        return -1;
    }
    if (IMP_IVS_DestroyChn(chn_num) < 0) {
        IVS_ERR(site, "IMP_IVS_DestroyChn(%d) failed\n", chn_num);
        return -1;
    }
    return 0;
}
