/*
 * The chip's media platform: system and binding, ISP and sensor, overlay
 * pool, frame source, video encoder (H.264 and JPEG), IVS channels with the
 * person-detection and code-scanning algorithms, speaker output and
 * microphone input, and the platform's log call.
 *
 * Every call returns an int: 0 or more is success, a negative value failure.
 * What a Get call hands out (encoded stream, frame, IVS result) stays valid
 * until the matching Release. Every call is thread-safe.
 */
#ifndef TAMZU_PLATFORM_IMP_H
#define TAMZU_PLATFORM_IMP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Log call                                                            */
/* ------------------------------------------------------------------ */

enum {
    IMP_LOG_LEVEL_INFO = 3, /* progress; lower levels are dropped */
    IMP_LOG_LEVEL_ERROR = 6,
};

enum {
    IMP_LOG_OUT_STDOUT = 0,
};

/* Option flags of a log line; 0 prints the message alone, with no prefix. */
enum {
    IMP_LOG_OPTION_TAG = 0x1,  /* "[tag] " */
    IMP_LOG_OPTION_FILE = 0x2, /* "file:line " */
    IMP_LOG_OPTION_FUNC = 0x4, /* "func: " */
};

/* The option flags that callers pass to imp_log_write; 0 unless changed. */
extern int imp_log_options;

/* Prints one formatted message to the console. The message is printed as it
 * stands: no newline is added, so two calls may make one line. */
void imp_log_write(int level, int option, int out, const char *tag, const char *file, int line,
                   const char *func, const char *fmt, ...)
    __attribute__((format(printf, 8, 9)));

/* ------------------------------------------------------------------ */
/* System and binding                                                  */
/* ------------------------------------------------------------------ */

enum {
    DEV_ID_FS = 0,  /* frame source */
    DEV_ID_ENC = 1, /* encoder */
    DEV_ID_IVS = 3, /* picture analysis */
};

/* One end of a binding: {device, group, output}. */
typedef struct {
    int deviceID;
    int groupID;
    int outputID;
} IMPCell;

int IMP_System_Init(void);
int IMP_System_Exit(void);
/* Pictures of srcCell (a frame-source channel) go to dstCell (an encoder
 * group or an IVS group). */
int IMP_System_Bind(const IMPCell *srcCell, const IMPCell *dstCell);
int IMP_System_UnBind(const IMPCell *srcCell, const IMPCell *dstCell);

/* ------------------------------------------------------------------ */
/* ISP and sensor                                                      */
/* ------------------------------------------------------------------ */

enum {
    IMP_SENSOR_CBUS_I2C = 1,
    IMP_SENSOR_CBUS_SPI = 2,
};

enum {
    IMPISP_RUNNING_MODE_DAY = 0,
    IMPISP_RUNNING_MODE_NIGHT = 1,
};

typedef struct {
    char type[20]; /* I2C device type */
    int addr;      /* I2C address */
    int i2c_adapter_id;
} IMPSensorI2CInfo;

typedef struct {
    char name[32];
    int cbus_type; /* IMP_SENSOR_CBUS_* */
    IMPSensorI2CInfo i2c;
    int rst_gpio;
    int pwdn_gpio;
    int power_gpio;
} IMPSensorInfo;

int IMP_ISP_Open(void);
int IMP_ISP_Close(void);
int IMP_ISP_AddSensor(IMPSensorInfo *pinfo);
int IMP_ISP_DelSensor(IMPSensorInfo *pinfo);
int IMP_ISP_EnableSensor(void);
int IMP_ISP_DisableSensor(void);
int IMP_ISP_EnableTuning(void);
int IMP_ISP_DisableTuning(void);
int IMP_ISP_Tuning_SetContrast(unsigned char contrast);
int IMP_ISP_Tuning_SetSharpness(unsigned char sharpness);
int IMP_ISP_Tuning_SetSaturation(unsigned char saturation);
int IMP_ISP_Tuning_SetBrightness(unsigned char brightness);
int IMP_ISP_Tuning_SetISPRunningMode(int mode); /* IMPISP_RUNNING_MODE_* */

/* ------------------------------------------------------------------ */
/* Overlay memory pool                                                 */
/* ------------------------------------------------------------------ */

int IMP_OSD_SetPoolSize(int size);

/* ------------------------------------------------------------------ */
/* Frame source                                                        */
/* ------------------------------------------------------------------ */

enum {
    PIX_FMT_NV12 = 10,
};

enum {
    FS_PHY_CHANNEL = 0, /* a physical channel */
    FS_EXT_CHANNEL = 1, /* takes its pictures from another channel */
};

enum {
    IMP_FS_MAX_CHN = 6,
};

typedef struct {
    int enable;
    int left;
    int top;
    int width;
    int height;
} IMPFSChnCrop;

typedef struct {
    int enable;
    int outwidth;
    int outheight;
} IMPFSChnScaler;

typedef struct {
    int picWidth;  /* pixels of the channel's pictures */
    int picHeight;
    int pixFmt;    /* PIX_FMT_NV12 */
    IMPFSChnCrop crop;
    IMPFSChnScaler scaler;
    int outFrmRateNum; /* pictures per second = num / den */
    int outFrmRateDen;
    int nrVBs;         /* frame buffers of the channel */
    int type;          /* FS_PHY_CHANNEL or FS_EXT_CHANNEL */
    IMPFSChnCrop fcrop;
} IMPFSChnAttr;

/* One picture of a frame-source channel (NV12: Y plane, then interleaved
 * UV at half resolution). */
typedef struct {
    int index;
    uint32_t width;
    uint32_t height;
    uint32_t pixfmt;
    uint32_t size;      /* bytes at virAddr */
    uintptr_t phyAddr;
    uintptr_t virAddr;  /* the picture's bytes */
    int64_t timeStamp;  /* monotonic clock, microseconds */
    uint32_t seq;       /* picture number of the channel, from 0 */
} IMPFrameInfo;

int IMP_FrameSource_CreateChn(int chnNum, IMPFSChnAttr *chnAttr);
int IMP_FrameSource_DestroyChn(int chnNum);
int IMP_FrameSource_SetChnAttr(int chnNum, const IMPFSChnAttr *chnAttr);
int IMP_FrameSource_GetChnAttr(int chnNum, IMPFSChnAttr *chnAttr);
/* Both fail on a channel that is already in the state asked for. */
int IMP_FrameSource_EnableChn(int chnNum);
int IMP_FrameSource_DisableChn(int chnNum);
/* Extension channel extChn takes its pictures from physical channel
 * sourceChn, scaled, and only while that channel is enabled; until this is
 * called it has no source and cannot be enabled. */
int IMP_FrameSource_SetSource(int extChn, int sourceChn);
/* depth > 0 keeps the channel's last depth pictures for GetFrame; 0 none. */
int IMP_FrameSource_SetFrameDepth(int chnNum, int depth);
/* Blocks until the next kept picture (at most 10 seconds). */
int IMP_FrameSource_GetFrame(int chnNum, IMPFrameInfo **frame);
int IMP_FrameSource_ReleaseFrame(int chnNum, IMPFrameInfo *frame);

/* ------------------------------------------------------------------ */
/* Video encoder                                                       */
/* ------------------------------------------------------------------ */

/* Encoder profile code: the coding in the high byte, the profile in the
 * low bits. */
enum {
    IMP_ENC_TYPE_AVC = 0,
    IMP_ENC_TYPE_HEVC = 1,
    IMP_ENC_TYPE_JPEG = 4,
};

#define IMP_ENC_TYPE_OF(profile) ((uint32_t)(profile) >> 24)

enum {
    IMP_ENC_PROFILE_AVC_BASELINE = 66,
    IMP_ENC_PROFILE_AVC_MAIN = 77,
    IMP_ENC_PROFILE_AVC_HIGH = 100,
    IMP_ENC_PROFILE_HEVC_MAIN = 0x1000001,
    IMP_ENC_PROFILE_JPEG = 0x4000000,
};

enum {
    IMP_ENC_RC_MODE_FIXQP = 0,
    IMP_ENC_RC_MODE_CBR = 1,
};

enum {
    IMP_ENC_MAX_GROUP = 8,
    IMP_ENC_MAX_CHN = 8,
};

typedef struct {
    uint32_t eProfile; /* IMP_ENC_PROFILE_* or any profile code */
    uint16_t uWidth;
    uint16_t uHeight;
} IMPEncoderEncAttr;

typedef struct {
    uint32_t frmRateNum;
    uint32_t frmRateDen;
} IMPEncoderFrmRate;

typedef struct {
    uint32_t uTargetBitRate;  /* kbps */
    int16_t iInitialQP;       /* -1: the encoder chooses */
    int16_t iMinQP;
    int16_t iMaxQP;
    uint32_t uMaxPictureSize; /* kbits */
} IMPEncoderAttrCbr;

typedef struct {
    int16_t iInitialQP;
} IMPEncoderAttrFixQP;

typedef struct {
    int rcMode; /* IMP_ENC_RC_MODE_* */
    IMPEncoderAttrFixQP attrFixQp;
    IMPEncoderAttrCbr attrCbr;
} IMPEncoderAttrRcMode;

typedef struct {
    IMPEncoderFrmRate outFrmRate;
    uint32_t maxGop;
    IMPEncoderAttrRcMode attrRcMode;
} IMPEncoderRcAttr;

typedef struct {
    uint32_t uGopLength;       /* pictures from one IDR to the next */
    uint32_t uMaxSameSenceCnt;
} IMPEncoderGopAttr;

typedef struct {
    IMPEncoderEncAttr encAttr;
    IMPEncoderRcAttr rcAttr;
    IMPEncoderGopAttr gopAttr;
} IMPEncoderChnAttr;

/* One piece of an encoded picture; for H.264 one NAL unit behind its 4-byte
 * start code 00 00 00 01. Its bytes start at ring_base + offset and continue
 * at ring_base when they run past the end of the ring. */
typedef struct {
    uint32_t offset;
    uint32_t length;
    int64_t timestamp; /* picture time, monotonic clock, microseconds */
    uint32_t nalType;  /* H.264 NAL unit type; 0 for JPEG */
    bool frameEnd;     /* the last pack of the picture */
} encoder_pack;

/* One encoded picture, filled by IMP_Encoder_GetStream into the caller's
 * record. The pack array and the ring bytes belong to the platform and stay
 * valid until IMP_Encoder_ReleaseStream for this stream. */
typedef struct {
    uintptr_t phy_addr;  /* physical address of the ring */
    uintptr_t ring_base; /* address of the start of the channel's ring */
    uint32_t ring_size;  /* bytes of the ring */
    encoder_pack *packs;
    uint32_t pack_count;
    uint32_t seq;        /* stream number of the channel, from 0 */
    bool isIDR;          /* an H.264 IDR picture (with SPS and PPS) */
} encoder_stream;

typedef struct {
    bool registered;           /* the channel is registered in a group */
    uint32_t leftPics;         /* pictures waiting to be encoded */
    uint32_t leftStreamBytes;  /* ring bytes of streams not yet taken */
    uint32_t leftStreamFrames; /* streams not yet taken */
    uint32_t curPacks;         /* packs of the next stream */
    bool receiving;            /* between StartRecvPic and StopRecvPic */
} IMPEncoderChnStat;

/* Fills *chnAttr. profile: IMP_ENC_PROFILE_* code; rcMode:
 * IMP_ENC_RC_MODE_*; uGopLength: pictures per GOP; iInitialQP: the QP of
 * fixed-QP mode (-1: the encoder chooses); uTargetBitRate in kbps. */
int IMP_Encoder_SetDefaultParam(IMPEncoderChnAttr *chnAttr, uint32_t profile, int rcMode,
                                uint16_t uWidth, uint16_t uHeight, uint32_t frmRateNum,
                                uint32_t frmRateDen, uint32_t uGopLength, int uMaxSameSenceCnt,
                                int iInitialQP, uint32_t uTargetBitRate);
int IMP_Encoder_CreateGroup(int encGroup);
int IMP_Encoder_DestroyGroup(int encGroup);
int IMP_Encoder_CreateChn(int encChn, const IMPEncoderChnAttr *attr);
int IMP_Encoder_DestroyChn(int encChn);
int IMP_Encoder_RegisterChn(int encGroup, int encChn);
int IMP_Encoder_UnRegisterChn(int encChn);
int IMP_Encoder_StartRecvPic(int encChn);
/* Succeeds for any created channel, also when it is not receiving. */
int IMP_Encoder_StopRecvPic(int encChn);
/* Waits until a stream is ready (0) or timeoutMsec passes (negative);
 * timeoutMsec 0 waits without limit while the channel receives. */
int IMP_Encoder_PollingStream(int encChn, uint32_t timeoutMsec);
/* Takes the next stream; with block set waits for it (at most 10 seconds)
 * while the channel receives. */
int IMP_Encoder_GetStream(int encChn, encoder_stream *stream, bool block);
int IMP_Encoder_ReleaseStream(int encChn, encoder_stream *stream);
/* Drops the streams not yet taken and makes the next picture an IDR. */
int IMP_Encoder_FlushStream(int encChn);
int IMP_Encoder_Query(int encChn, IMPEncoderChnStat *stat);
/* A descriptor that is readable while a stream is ready. */
int IMP_Encoder_GetFd(int encChn);

/* ------------------------------------------------------------------ */
/* Audio output (speaker) and audio input (microphone)                 */
/* ------------------------------------------------------------------ */

enum {
    IMP_AUDIO_MAX_DEV = 2,
    IMP_AUDIO_MAX_CHN = 1,
};

enum {
    AUDIO_SAMPLE_RATE_8000 = 8000,
    AUDIO_SAMPLE_RATE_16000 = 16000,
    AUDIO_SAMPLE_RATE_48000 = 48000,
};

enum {
    AUDIO_BIT_WIDTH_16 = 16,
};

enum {
    AUDIO_SOUND_MODE_MONO = 1,
    AUDIO_SOUND_MODE_STEREO = 2,
};

/* Waiting mode of IMP_AO_SendFrame and IMP_AI_GetFrame. */
enum {
    IMP_AUDIO_BLOCK = 0,   /* wait for room or for a frame */
    IMP_AUDIO_NOBLOCK = 1, /* fail at once */
};

/* Attributes of an audio device. */
typedef struct {
    int samplerate; /* Hz */
    int bitwidth;   /* bits a sample */
    int soundmode;  /* AUDIO_SOUND_MODE_* */
    int frmNum;     /* frames the device buffers */
    int numPerFrm;  /* samples a frame */
    int chnCnt;     /* channels */
} IMPAudioIOAttr;

/* One frame of PCM. For a send the caller fills virAddr and len; a frame
 * from the microphone is filled by the platform and stays valid until
 * IMP_AI_ReleaseFrame. */
typedef struct {
    int bitwidth;
    int soundmode;
    uintptr_t virAddr; /* the samples */
    uintptr_t phyAddr;
    int64_t timeStamp; /* monotonic clock, microseconds */
    int seq;
    int len;           /* bytes */
} IMPAudioFrame;

typedef struct {
    int usrFrmDepth; /* microphone frames kept for the caller */
    int reserved;
} IMPAudioIChnParam;

typedef struct {
    int chnTotalNum; /* frames the speaker buffers */
    int chnFreeNum;
    int chnBusyNum;  /* frames queued, not yet played */
} IMPAudioOChnState;

int IMP_AO_SetPubAttr(int audioDevId, IMPAudioIOAttr *attr);
int IMP_AO_GetPubAttr(int audioDevId, IMPAudioIOAttr *attr);
int IMP_AO_Enable(int audioDevId);
int IMP_AO_Disable(int audioDevId);
int IMP_AO_EnableChn(int audioDevId, int aoChn);
int IMP_AO_DisableChn(int audioDevId, int aoChn);
int IMP_AO_SetVol(int audioDevId, int aoChn, int aoVol);   /* -30 to 120 */
int IMP_AO_GetVol(int audioDevId, int aoChn, int *aoVol);
int IMP_AO_SetGain(int audioDevId, int aoChn, int aoGain); /* 0 to 31 */
int IMP_AO_GetGain(int audioDevId, int aoChn, int *aoGain);
/* Queues one frame of at most numPerFrm samples; IMP_AUDIO_BLOCK waits
 * until the speaker has room, so sends keep pace with the playing. */
int IMP_AO_SendFrame(int audioDevId, int aoChn, IMPAudioFrame *data, int block);
int IMP_AO_QueryChnStat(int audioDevId, int aoChn, IMPAudioOChnState *status);
/* Plays out what is queued. */
int IMP_AO_FlushChnBuf(int audioDevId, int aoChn);
/* Drops what is queued. */
int IMP_AO_ClearChnBuf(int audioDevId, int aoChn);

int IMP_AI_SetPubAttr(int audioDevId, IMPAudioIOAttr *attr);
int IMP_AI_GetPubAttr(int audioDevId, IMPAudioIOAttr *attr);
int IMP_AI_Enable(int audioDevId);
int IMP_AI_Disable(int audioDevId);
int IMP_AI_EnableChn(int audioDevId, int aiChn);
int IMP_AI_DisableChn(int audioDevId, int aiChn);
int IMP_AI_SetChnParam(int audioDevId, int aiChn, IMPAudioIChnParam *chnParam);
int IMP_AI_GetChnParam(int audioDevId, int aiChn, IMPAudioIChnParam *chnParam);
int IMP_AI_SetVol(int audioDevId, int aiChn, int aiVol);
int IMP_AI_GetVol(int audioDevId, int aiChn, int *aiVol);
int IMP_AI_SetGain(int audioDevId, int aiChn, int aiGain);
int IMP_AI_GetGain(int audioDevId, int aiChn, int *aiGain);
/* Waits up to timeoutMs for a microphone frame (0 or more: one is there). */
int IMP_AI_PollingFrame(int audioDevId, int aiChn, unsigned int timeoutMs);
int IMP_AI_GetFrame(int audioDevId, int aiChn, IMPAudioFrame *frm, int block);
int IMP_AI_ReleaseFrame(int audioDevId, int aiChn, IMPAudioFrame *frm);
/* Echo cancelling of microphone aiChn against speaker aoDevId/aoChn. */
int IMP_AI_EnableAec(int aiDevId, int aiChn, int aoDevId, int aoChn);
int IMP_AI_DisableAec(int aiDevId, int aiChn);

/* ------------------------------------------------------------------ */
/* IVS: picture analysis                                               */
/* ------------------------------------------------------------------ */

enum {
    IMP_IVS_MAX_GROUP = 4,
    IMP_IVS_MAX_CHN = 8,
};

typedef struct IMPIVSInterface IMPIVSInterface;

/* An analysis algorithm as an IVS channel runs it. Built by the algorithm's
 * Init call from its parameter block and freed by its Exit call. */
struct IMPIVSInterface {
    void *param;          /* the algorithm's copy of its parameter block */
    int paramSize;
    int resultSize;       /* bytes of one result record */
    void *priv;           /* the algorithm's own state */
    /* Analyses one picture. Returns 1 with a result written to result,
     * 0 when the picture was skipped, negative on failure. */
    int (*process)(IMPIVSInterface *inf, const IMPFrameInfo *frame, void *result);
    /* Takes a new parameter block of paramSize bytes. */
    int (*setParam)(IMPIVSInterface *inf, const void *param);
};

int IMP_IVS_CreateGroup(int grpNum);
int IMP_IVS_DestroyGroup(int grpNum);
int IMP_IVS_CreateChn(int chnNum, IMPIVSInterface *handler);
int IMP_IVS_DestroyChn(int chnNum);
int IMP_IVS_RegisterChn(int grpNum, int chnNum);
int IMP_IVS_UnRegisterChn(int chnNum);
int IMP_IVS_StartRecvPic(int chnNum);
/* Succeeds also on a channel that is already stopped. */
int IMP_IVS_StopRecvPic(int chnNum);
/* Waits until a result is ready (0 or more) or the time runs out (negative).
 * timeoutMs 0: no wait; negative: at most 10 s. */
int IMP_IVS_PollingResult(int chnNum, int timeoutMs);
int IMP_IVS_GetResult(int chnNum, void **result);
int IMP_IVS_ReleaseResult(int chnNum, void *result);
/* Copies the channel's current parameter block to param. */
int IMP_IVS_GetParam(int chnNum, void *param);
int IMP_IVS_SetParam(int chnNum, void *param);

/* ---- Person detection, version 1.1.18 ---- */

#define PERSONDET_VERSION 0x10118
enum {
    PERSONDET_MAX_PERSONS = 50,
    PERSONDET_MAX_PERM = 8,
};

/* One region of the region table. */
typedef struct {
    int32_t reserved0[2];
    int32_t x;
    int32_t y;
    int32_t w;
    int32_t h;
    int32_t kind;
    int32_t reserved1[3];
} persondet_perm_t;

/* The parameter block, 416 bytes, little-endian. */
typedef struct {
    uint8_t ptime;          /* 0: the platform prints its processing time */
    int32_t frame_skip;     /* 4: pictures skipped between two analysed */
    int32_t reserved8;
    int32_t frameWidth;     /* 12 */
    int32_t frameHeight;    /* 16 */
    int32_t reserved20[3];
    int32_t sense;          /* 32 */
    float score;            /* 36 */
    int32_t reserved40;
    int32_t detdist;        /* 44 */
    uint8_t enable_move;    /* 48 */
    uint8_t move_mode;      /* 49 */
    int32_t move_sense;     /* 52 */
    int32_t move_min_h;     /* 56 */
    int32_t move_min_w;     /* 60 */
    uint8_t enable_perm;    /* 64 */
    uint8_t reserved65[7];
    persondet_perm_t perms[PERSONDET_MAX_PERM]; /* 72 */
    int32_t permcnt;        /* 392 */
    int32_t mod;            /* 396 */
    uint8_t is_update;      /* 400 */
    float prediction;       /* 404 */
    uint8_t track_mode;     /* 408 */
    uint8_t reserved409[7];
} persondet_param;

/* One person of a result, 60 bytes. */
typedef struct {
    int32_t x0, y0, x1, y1; /* box in pixels */
    int32_t show_box[4];
    float confidence;       /* 32: 0 to 1 */
    int32_t class_id;
    int32_t track_id;       /* 40 */
    int32_t reserved[4];
} persondet_person;

/* A result of channel 0: count at 0, persons from 824. */
typedef struct {
    int32_t count;
    int32_t reserved[205];
    persondet_person person[PERSONDET_MAX_PERSONS];
} persondet_param_output_t;

int PersonDetGetVersion(void);
IMPIVSInterface *PersonDetInterfaceInit(const persondet_param *param);
void PersonDetInterfaceExit(IMPIVSInterface *inf);

/* ---- Code scanning ---- */

enum {
    SCANCODE_MAX_TYPES = 25,
    SCANCODE_MAX_CODES = 3,
};

/* Code types of the parameter block's list. A result names a QR code
 * "QRCODE" and every other symbol by its own name ("EAN-13", "CODE-128"). */
enum {
    SCANCODE_TYPE_EAN8 = 1,
    SCANCODE_TYPE_EAN13 = 2,
    SCANCODE_TYPE_CODE39 = 5,
    SCANCODE_TYPE_CODE128 = 8,
    SCANCODE_TYPE_QRCODE = 15,
};

/* The parameter block, 144 bytes, little-endian. */
typedef struct {
    int32_t reserved0;
    int32_t width;        /* 4 */
    int32_t height;       /* 8 */
    int32_t reserved12[3];
    int32_t frame_skip;   /* 24 */
    int32_t options[3];   /* 28 */
    int32_t types[SCANCODE_MAX_TYPES]; /* 40: code types, ended by 0 */
    int32_t reserved140;
} scancode_param;

/* Pointers are 4 bytes on the unit, so an entry is 12 bytes and the result
 * 48 there; on a 64-bit host the same fields are simply wider. */
typedef struct {
    const char *type_name; /* such as "QRCODE" */
    const char *text;      /* valid until the next picture is decoded */
    int32_t length;
} scancode_code;

/* A result of channel 1. */
typedef struct {
    int32_t count; /* codes decoded in the picture */
    scancode_code codes[SCANCODE_MAX_CODES];
    int64_t timestamp;
} scancode_result;

IMPIVSInterface *ScanCodeInterfaceInit(const scancode_param *param);
void ScanCodeInterfaceExit(IMPIVSInterface *inf);

#ifdef __cplusplus
}

static_assert(sizeof(persondet_param) == 416, "person-detection parameter block is 416 bytes");
static_assert(offsetof(persondet_param, perms) == 72, "region table at 72");
static_assert(offsetof(persondet_param, track_mode) == 408, "track mode at 408");
static_assert(sizeof(persondet_person) == 60, "one person is 60 bytes");
static_assert(offsetof(persondet_param_output_t, person) == 824, "persons from 824");
static_assert(sizeof(scancode_param) == 144, "code-scanning parameter block is 144 bytes");
static_assert(offsetof(scancode_param, types) == 40, "code types at 40");
static_assert(sizeof(void *) != 4 || sizeof(scancode_result) == 48, "code-scanning result is 48 bytes");
static_assert(sizeof(void *) != 4 || offsetof(scancode_result, codes[1]) == 16, "second code at 16");
static_assert(sizeof(void *) != 4 || offsetof(scancode_result, timestamp) == 40, "time stamp at 40");
static_assert(offsetof(persondet_param, frame_skip) == 4 && offsetof(persondet_param, frameWidth) == 12 &&
                  offsetof(persondet_param, frameHeight) == 16,
              "person detection: frame_skip at 4, picture size at 12 and 16");
static_assert(offsetof(persondet_param, sense) == 32 && offsetof(persondet_param, score) == 36 &&
                  offsetof(persondet_param, detdist) == 44,
              "person detection: sense at 32, score at 36, detdist at 44");
static_assert(offsetof(persondet_param, enable_move) == 48 && offsetof(persondet_param, move_mode) == 49 &&
                  offsetof(persondet_param, move_sense) == 52 && offsetof(persondet_param, move_min_h) == 56 &&
                  offsetof(persondet_param, move_min_w) == 60,
              "person detection: motion trigger from 48 to 63");
static_assert(offsetof(persondet_param, enable_perm) == 64 && sizeof(persondet_perm_t) == 40 &&
                  offsetof(persondet_param, perms[0].x) == 80 && offsetof(persondet_param, perms[1].x) == 120,
              "person detection: region table of 40-byte entries from 72");
static_assert(offsetof(persondet_param, permcnt) == 392 && offsetof(persondet_param, mod) == 396 &&
                  offsetof(persondet_param, is_update) == 400 && offsetof(persondet_param, prediction) == 404,
              "person detection: region count 392, mode 396, update flag 400, prediction 404");
static_assert(offsetof(persondet_person, confidence) == 32 && offsetof(persondet_person, track_id) == 40,
              "one person: confidence at 32, track id at 40");
static_assert(offsetof(scancode_param, width) == 4 && offsetof(scancode_param, height) == 8 &&
                  offsetof(scancode_param, frame_skip) == 24 && offsetof(scancode_param, options) == 28,
              "code scanning: picture size at 4 and 8, frame_skip at 24, options from 28");
#endif

#endif
