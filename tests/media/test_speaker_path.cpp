// Speaker path in one process on the host stand-in: the gain setters and
// their tables, and the playback drain of pcm_data_fifo (whole frames sent,
// short remainders dropped, a full FIFO refusing more).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/capture.h"
#include "control/usr_data.h"
#include "media/pcm_play.h"
#include "media/speaker_gain.h"
#include "platform/imp.h"
#include "platform/imp_host.h"
#include "support/proc.h"
#include "t31_audio_port/speaker_fixture.h"
#include "t31_audio_port/t31_audio.h"

namespace {

class speaker_path : public speaker_fixture {
protected:
    void SetUp() override
    {
        speaker_fixture::SetUp();
        pcm_data_fifo.byte_fifo_clear();
        Global_usr_data.volume_music = 3;
        Global_usr_data.volume_talk = 3;
        Global_usr_data.call_device_type = 0;
        stdout_capture quiet;
        audio_play_init();
        quiet.stop();
    }
    void TearDown() override
    {
        speaker_fixture::TearDown();
        pcm_data_fifo.byte_fifo_clear();
    }
    static int gain()
    {
        int g = -1;
        EXPECT_EQ(IMP_AO_GetGain(AODevID, AO_Chn, &g), 0);
        return g;
    }
    int sends() const { return count_in(read_whole_lines(trace_), "IMP_AO_SendFrame "); }
};

TEST_F(speaker_path, gain_tables_by_volume_number_clamped_to_five)
{
    struct row {
        bool music;
        int volume;
        int gain;
    } rows[] = {{true, 3, 12},  {true, 0, 19},  {true, 5, 8},  {true, 6, 8},   {true, 255, 8},
                {false, 3, 13}, {false, 0, 22}, {false, 5, 7}, {false, 200, 7}};
    for (const auto& r : rows) {
        stdout_capture cap;
        if (r.music) {
            Global_usr_data.volume_music = (uint8_t)r.volume;
            _set_music_AO_volume();
        } else {
            Global_usr_data.volume_talk = (uint8_t)r.volume;
            _set_talk_AO_volume();
        }
        std::string out = mask_timestamps(cap.stop());
        EXPECT_EQ(gain(), r.gain) << r.music << " " << r.volume;
        EXPECT_NE(out.find(std::string("AUDIO [IMP_AO_SetGain(AODevID, AO_Chn, ") +
                           (r.music ? "talk2volume2[Global_usr_data.volume_music])"
                                    : "talk2volume1[Global_usr_data.volume_talk]+Global_usr_data.call_device_type)")),
                  std::string::npos) << out;
        EXPECT_NE(out.find(":aogain=" + std::to_string(r.gain) + " "), std::string::npos) << out;
        EXPECT_NE(out.find("\33[33m"), std::string::npos) << "yellow value line";
    }
    Global_usr_data.volume_talk = 3;
    Global_usr_data.call_device_type = 2;
    _set_talk_AO_volume();
    EXPECT_EQ(gain(), 15) << "call_device_type adds to the talk gain";
}

TEST_F(speaker_path, test_and_mute_setters)
{
    stdout_capture cap;
    _set_test_AO_volume(30, 0);
    std::string out = cap.stop();
    int v = -1;
    ASSERT_EQ(IMP_AO_GetVol(AODevID, AO_Chn, &v), 0);
    EXPECT_EQ(v, 30);
    EXPECT_EQ(gain(), 0);
    EXPECT_NE(out.find("\33[31m"), std::string::npos);
    size_t volume_line = out.find(":chnVol=30 "), gain_line = out.find(":aogain=0 ");
    ASSERT_NE(volume_line, std::string::npos) << out;
    ASSERT_NE(gain_line, std::string::npos) << out;
    EXPECT_LT(volume_line, gain_line) << out;
    EXPECT_EQ(_t31_ao_last_volume(), 30);
    EXPECT_EQ(_t31_ao_last_gain(), 0);
    _set_test_AO_volume(90, 31);
    EXPECT_EQ(gain(), 31);
    Global_usr_data.volume_music = 0;
    stdout_capture cap2;
    _set_mute_AO_volume();
    EXPECT_NE(cap2.stop().find("AUDIO [IMP_AO_SetGain(AODevID, AO_Chn, 0) "), std::string::npos);
    EXPECT_EQ(gain(), 0);
}

TEST_F(speaker_path, drain_sends_whole_frames_and_drops_the_remainder)
{
    std::vector<uint8_t> pcm(1000);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = (uint8_t)(i * 7 + 1);
    ASSERT_EQ(pcm_data_fifo.byte_fifo_write(pcm.data(), 1000), 1000);
    EXPECT_EQ(play_pcm_drain(), 3);
    EXPECT_EQ(pcm_data_fifo.byte_fifo_used(), 0);
    EXPECT_EQ(read_file(speaker_), std::string(pcm.begin(), pcm.begin() + 960));
    // The next frame plays whole: the 40 bytes are gone, not in front of it.
    std::vector<uint8_t> next(320, 0x5A);
    ASSERT_EQ(pcm_data_fifo.byte_fifo_write(next.data(), 320), 320);
    EXPECT_EQ(play_pcm_drain(), 1);
    EXPECT_EQ(read_file(speaker_).substr(960), std::string(next.begin(), next.end()));
}

TEST_F(speaker_path, short_remainder_alone_sends_nothing)
{
    int before = sends();
    std::vector<uint8_t> scrap(100, 3);
    ASSERT_EQ(pcm_data_fifo.byte_fifo_write(scrap.data(), 100), 100);
    EXPECT_EQ(play_pcm_drain(), 0);
    EXPECT_EQ(pcm_data_fifo.byte_fifo_used(), 0);
    EXPECT_EQ(sends(), before);
    EXPECT_EQ(read_file(speaker_), "");
    // A whole frame after it is sent, and counted where the scrap was not.
    std::vector<uint8_t> frame(PCM_FRAME_BYTES, 4);
    ASSERT_EQ(pcm_data_fifo.byte_fifo_write(frame.data(), PCM_FRAME_BYTES), PCM_FRAME_BYTES);
    EXPECT_EQ(play_pcm_drain(), 1);
    EXPECT_EQ(sends(), before + 1);
}

TEST_F(speaker_path, full_fifo_refuses_a_further_frame)
{
    std::vector<uint8_t> frame(PCM_FRAME_BYTES, 9);
    int stored = 0;
    while (pcm_data_fifo.byte_fifo_write(frame.data(), PCM_FRAME_BYTES) == PCM_FRAME_BYTES)
        stored++;
    EXPECT_EQ(stored, 1638);
    EXPECT_EQ(pcm_data_fifo.byte_fifo_used(), 1638 * 320);
    EXPECT_EQ(PCM_DATA_FIFO_SIZE - pcm_data_fifo.byte_fifo_used(), 128);
    EXPECT_EQ(pcm_data_fifo.byte_fifo_write(frame.data(), PCM_FRAME_BYTES), 0);
    EXPECT_EQ(pcm_data_fifo.byte_fifo_used(), 1638 * 320);
}

} // namespace
