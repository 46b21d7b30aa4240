/*
 * Controls of the host stand-in of the media platform, for tests only;
 * product code includes platform/imp.h alone.
 *
 * Environment read by the stand-in (at its first call and at every
 * imp_host_reset):
 *   TAMZU_FRAME_PICTURE=path       picture shown to the camera (JPEG, binary
 *                                  PGM or PPM); unset: a moving test pattern
 *                                  under moving noise, detailed enough that
 *                                  the encoders run at their bit rates.
 *                                  The file is read again when it changes.
 *   TAMZU_FRAME_PICTURE_MODE=m     fit (default: scaled to fit, centred),
 *                                  stretch (fills the picture) or centre
 *                                  (native size, centred)
 *   TAMZU_PLATFORM_RING_SIZE=n     bytes of every encoder channel's ring
 *                                  (unset: about one second of the
 *                                  channel's stream, 128 KiB to 2 MiB)
 *   TAMZU_PLATFORM_TRACE=path      append one line per platform call
 *   TAMZU_PLATFORM_TRACE_TIME=1    end each trace line with " @" and the
 *                                  monotonic time in microseconds at which
 *                                  the call returned
 *   TAMZU_PLATFORM_SPEAKER=path    append the PCM of every frame the
 *                                  speaker accepts
 *   TAMZU_PLATFORM_FAIL=list       comma-separated calls that fail: NAME
 *                                  fails every call, NAME:N only calls whose
 *                                  channel or group is N
 *   TAMZU_PLATFORM_PERSONS=path    persons the detector sees, read at every
 *                                  analysed picture: one per line "x0 y0 x1
 *                                  y1 confidence [track-id]" (pixels of
 *                                  1280 x 720, confidence 0 to 1); missing
 *                                  or empty: nobody; first line "none": no
 *                                  result at all. Read when the channel's
 *                                  algorithm is made.
 *   TAMZU_PLATFORM_PERSONDET_VERSION=hex  version PersonDetGetVersion
 *                                  reports (default 10118)
 */
#ifndef TAMZU_PLATFORM_IMP_HOST_H
#define TAMZU_PLATFORM_IMP_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ends every worker, forgets every channel, group, binding and handed-out
 * record, and reads the environment again. */
void imp_host_reset(void);

/* Pictures that encoder channel encChn dropped because its ring was full,
 * too many of its streams were taken and not released, or a picture did not
 * match it; -1 for a channel that does not exist. */
int64_t imp_host_dropped_pictures(int encChn);

#ifdef __cplusplus
}
#endif

#endif
