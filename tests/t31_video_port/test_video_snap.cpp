// JPEG snapshot grab on the platform stand-in: a picture that decodes at
// 1280 x 720, the file replaced and never written through a symbolic link,
// channel 7 stopped on every exit, and a bounded wait when no picture comes.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/imp_host.h"
#include "platform/platform_helpers.h"
#include "support/camera_view.h"
#include "support/proc.h"
#include "video_test_util.h"

namespace {

class video_snap : public video_platform_test {
protected:
    // Brings the pipeline up (after any faults were set).
    void bring_up()
    {
        stdout_capture cap;
        ASSERT_EQ(0, _t31_video_init(2, 1, 25, 15, 2048, 512));
        cap.stop();
    }

    // The snapshot thread's sequence: channel 3 on, grab, channel 3 off.
    int grab(const std::string& path, std::string* out = nullptr)
    {
        EXPECT_EQ(0, IMP_FrameSource_EnableChn(3));
        stdout_capture cap;
        int ret = sample_get_jpeg_snap(path.c_str());
        std::string text = cap.stop();
        EXPECT_EQ(0, IMP_FrameSource_DisableChn(3));
        if (out)
            *out = text;
        return ret;
    }

    // Trace lines of encoder channel 7 calls, from the grab's start on.
    std::vector<std::string> chn7_calls()
    {
        std::vector<std::string> out;
        int from = find_call("IMP_Encoder_StartRecvPic chn=7");
        std::vector<std::string> lines = trace();
        for (int i = from < 0 ? (int)lines.size() : from; i < (int)lines.size(); i++)
            if (lines[i].find(" chn=7") != std::string::npos)
                out.push_back(lines[i]);
        return out;
    }

    bool last_is_stop7()
    {
        std::vector<std::string> c = chn7_calls();
        return !c.empty() && c.back() == "IMP_Encoder_StopRecvPic chn=7 -> 0";
    }
};

TEST_F(video_snap, grabbed_picture_decodes_at_1280x720)
{
    bring_up();
    std::string path = dir_.file("vi_tmp.jpg");
    mode_t old = umask(022);
    std::string out;
    int ret = grab(path, &out);
    umask(old);
    ASSERT_EQ(0, ret) << out;

    std::string data = read_file(path);
    int w = 0, h = 0;
    ASSERT_TRUE(jpeg_size(data, &w, &h)) << data.size() << " bytes";
    EXPECT_EQ(1280, w);
    EXPECT_EQ(720, h);
    if (have_ffprobe()) {
        EXPECT_EQ("mjpeg,1280,720,1", ffprobe_video(path, ""));
    }

    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777u);
    EXPECT_NE(std::string::npos, out.find("Open Snap file " + path + " OK\n")) << out;

    std::vector<std::string> c = chn7_calls();
    ASSERT_GE(c.size(), 5u);
    EXPECT_EQ("IMP_Encoder_StartRecvPic chn=7 -> 0", c[0]);
    size_t at = 1;
    if (c[1] == "IMP_Encoder_PollingStream chn=7 timeout=1000 -> -1") {
        // A machine loaded far beyond the unit's can keep the first picture
        // past the first poll; the late poll then takes it.
        EXPECT_NE(std::string::npos, out.find("Polling stream timeout\n")) << out;
        EXPECT_EQ("IMP_Encoder_PollingStream chn=7 timeout=3000 -> 0", c[2]);
        at = 2;
    } else {
        EXPECT_NE(std::string::npos, out.find("Polling successful\n")) << out;
        EXPECT_EQ("IMP_Encoder_PollingStream chn=7 timeout=1000 -> 0", c[1]);
    }
    ASSERT_GE(c.size(), at + 4);
    EXPECT_EQ("IMP_Encoder_GetStream chn=7 block=1 -> 0", c[at + 1]);
    EXPECT_EQ(0u, c[at + 2].find("IMP_Encoder_ReleaseStream chn=7 seq="));
    EXPECT_EQ("IMP_Encoder_StopRecvPic chn=7 -> 0", c[at + 3]);
}

// Frame-source channel 3 takes its pictures from channel 1 alone: with the
// stream channels off a grab still works, with channel 1 off no picture
// comes. A bring-up that gave channel 3 another source fails here.
TEST_F(video_snap, snapshots_show_the_pictures_of_channel_1)
{
    bring_up();
    std::string path = dir_.file("vi_tmp.jpg");
    ASSERT_EQ(0, IMP_FrameSource_DisableChn(0));
    ASSERT_EQ(0, IMP_FrameSource_DisableChn(2));
    std::string out;
    ASSERT_EQ(0, grab(path, &out)) << out;
    int w = 0, h = 0;
    EXPECT_TRUE(jpeg_size(read_file(path), &w, &h));
    EXPECT_EQ(w, 1280);

    ASSERT_EQ(0, IMP_FrameSource_EnableChn(0));
    ASSERT_EQ(0, IMP_FrameSource_EnableChn(2));
    ASSERT_EQ(0, IMP_FrameSource_DisableChn(1));
    ASSERT_EQ(0, IMP_FrameSource_EnableChn(3));
    ASSERT_EQ(0, IMP_Encoder_FlushStream(7));  // what the grab left behind
    ASSERT_EQ(0, IMP_Encoder_StartRecvPic(7));
    EXPECT_LT(IMP_Encoder_PollingStream(7, 1500), 0) << "a picture came although channel 1 is off";
    EXPECT_EQ(0, IMP_Encoder_StopRecvPic(7));
    EXPECT_EQ(0, IMP_FrameSource_DisableChn(3));
}

// Pictures left in channel 7 by an earlier use are not handed out as the
// grab's: the grab shows the camera as it is now.
TEST_F(video_snap, pictures_left_from_earlier_are_not_the_grabs)
{
    auto show = [&](int luma) {
        ASSERT_TRUE(show_picture(dir_.file("scene.pgm"), gray_picture(32, 18, (uint8_t)luma)));
    };
    show(30);
    setenv("TAMZU_FRAME_PICTURE", dir_.file("scene.pgm").c_str(), 1);
    setenv("TAMZU_FRAME_PICTURE_MODE", "stretch", 1);
    imp_host_reset();
    bring_up();
    ASSERT_EQ(0, IMP_FrameSource_EnableChn(3));
    ASSERT_EQ(0, IMP_Encoder_StartRecvPic(7));
    IMPEncoderChnStat st{};
    ASSERT_TRUE(wait_until([&] { return IMP_Encoder_Query(7, &st) == 0 && st.leftStreamFrames >= 2; }, 10000));
    ASSERT_EQ(0, IMP_Encoder_StopRecvPic(7));
    ASSERT_EQ(0, IMP_FrameSource_DisableChn(3));

    show(220);
    // Wait until the camera shows the bright picture.
    ASSERT_EQ(0, IMP_FrameSource_SetFrameDepth(1, 1));
    ASSERT_TRUE(wait_until(
        [] {
            IMPFrameInfo* f = nullptr;
            if (IMP_FrameSource_GetFrame(1, &f) < 0)
                return false;
            bool bright = reinterpret_cast<const uint8_t*>(f->virAddr)[f->width * 9 + 16] > 200;
            IMP_FrameSource_ReleaseFrame(1, f);
            return bright;
        },
        10000));
    ASSERT_EQ(0, IMP_FrameSource_SetFrameDepth(1, 0));

    std::string path = dir_.file("vi_tmp.jpg");
    ASSERT_EQ(0, grab(path));
    std::string jpeg = read_file(path);
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(platform_test::decode_jpeg(std::vector<uint8_t>(jpeg.begin(), jpeg.end()), w, h, rgb));
    EXPECT_GT(rgb[(size_t)(h / 2 * w + w / 2) * 3], 200) << "the grab handed out an old picture";
    unsetenv("TAMZU_FRAME_PICTURE");
    unsetenv("TAMZU_FRAME_PICTURE_MODE");
}

TEST_F(video_snap, longer_old_file_is_cut_to_the_new_picture)
{
    bring_up();
    std::string path = dir_.file("vi_tmp.jpg");
    ASSERT_TRUE(write_file(path, std::string(3 << 20, 'Z')));
    ASSERT_EQ(0, grab(path));
    std::string data = read_file(path);
    int w = 0, h = 0;
    EXPECT_LT(data.size(), (size_t)(3 << 20));
    EXPECT_TRUE(jpeg_size(data, &w, &h));  // ends with the picture's EOI
    EXPECT_EQ(std::string::npos, data.find("ZZZZ"));
}

// A symbolic link at the path is refused: its target is neither truncated
// nor written, and the channel is stopped again.
TEST_F(video_snap, symbolic_link_at_the_path_is_refused)
{
    bring_up();
    std::string victim = dir_.file("precious.txt");
    ASSERT_TRUE(write_file(victim, "keep me"));
    std::string path = dir_.file("vi_tmp.jpg");
    ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
    std::string dangling = dir_.file("dangling.jpg");
    std::string absent = dir_.file("absent.txt");
    ASSERT_EQ(0, symlink(absent.c_str(), dangling.c_str()));

    std::string out;
    EXPECT_EQ(-1, grab(path, &out));
    EXPECT_EQ("keep me", read_file(victim));
    EXPECT_NE(std::string::npos, out.find("Open Snap file " + path + " failed: ")) << out;
    EXPECT_TRUE(last_is_stop7());
    EXPECT_TRUE(calls("IMP_Encoder_GetStream").empty());

    EXPECT_EQ(-1, grab(dangling));
    EXPECT_NE(0, access(absent.c_str(), F_OK));
    EXPECT_TRUE(last_is_stop7());
}

TEST_F(video_snap, open_failure_stops_the_channel)
{
    bring_up();
    std::string out;
    EXPECT_EQ(-1, grab(dir_.file("no/such/dir.jpg"), &out));
    EXPECT_NE(std::string::npos, out.find("failed: No such file or directory\n")) << out;
    EXPECT_TRUE(last_is_stop7());
}

TEST_F(video_snap, get_failure_stops_the_channel)
{
    set_faults("IMP_Encoder_GetStream:7");
    bring_up();
    std::string out;
    EXPECT_EQ(-1, grab(dir_.file("vi_tmp.jpg"), &out));
    EXPECT_NE(std::string::npos, out.find("IMP_Encoder_GetStream() failed\n")) << out;
    EXPECT_TRUE(last_is_stop7());
}

// A full disk: -1, the stream given back and the channel stopped; a later
// grab to a good path works.
TEST_F(video_snap, write_failure_gives_the_stream_back_and_stops)
{
    bring_up();
    std::string out;
    EXPECT_EQ(-1, grab("/dev/full", &out));
    EXPECT_NE(std::string::npos, out.find("error:No space left on device\n")) << out;
    std::vector<std::string> c = chn7_calls();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(0u, c[c.size() - 2].find("IMP_Encoder_ReleaseStream chn=7 seq=")) << c[c.size() - 2];
    EXPECT_NE(std::string::npos, c[c.size() - 2].find("-> 0"));
    EXPECT_TRUE(last_is_stop7());

    std::string path = dir_.file("vi_tmp.jpg");
    EXPECT_EQ(0, grab(path));
    int w = 0, h = 0;
    EXPECT_TRUE(jpeg_size(read_file(path), &w, &h));
}

TEST_F(video_snap, start_failure_returns_before_opening)
{
    set_faults("IMP_Encoder_StartRecvPic:7");
    bring_up();
    std::string path = dir_.file("vi_tmp.jpg");
    std::string out;
    EXPECT_EQ(-1, grab(path, &out));
    EXPECT_NE(std::string::npos, out.find("IMP_Encoder_StartRecvPic(7) failed\n")) << out;
    EXPECT_NE(0, access(path.c_str(), F_OK));
}

TEST_F(video_snap, stop_failure_is_reported)
{
    set_faults("IMP_Encoder_StopRecvPic:7");
    bring_up();
    std::string out;
    EXPECT_EQ(-1, grab(dir_.file("vi_tmp.jpg"), &out));
    EXPECT_NE(std::string::npos, out.find("IMP_Encoder_StopRecvPic() failed\n")) << out;
}

TEST_F(video_snap, disabled_row_returns_at_once)
{
    bring_up();
    chn_conf[VIDEO_SNAP_ROW].enable = 0;
    size_t before = trace().size();
    ASSERT_GT(before, 0u) << "the bring-up is traced, so a call would be";
    std::string path = dir_.file("vi_tmp.jpg");
    EXPECT_EQ(0, sample_get_jpeg_snap(path.c_str()));
    EXPECT_EQ(before, trace().size());
    EXPECT_NE(0, access(path.c_str(), F_OK));
}

// The first poll times out; the picture that comes during the bounded
// second wait is taken.
TEST_F(video_snap, late_picture_after_poll_timeout_is_taken)
{
    bring_up();
    std::atomic<bool> done{false};
    std::thread camera([&] {
        wait_until([&] { return done || find_call("IMP_Encoder_PollingStream chn=7 timeout=1000 -> -") >= 0; },
                   20000);
        IMP_FrameSource_EnableChn(3);
    });
    std::string path = dir_.file("vi_tmp.jpg");
    stdout_capture cap;
    int ret = sample_get_jpeg_snap(path.c_str());
    std::string out = cap.stop();
    done = true;
    camera.join();
    IMP_FrameSource_DisableChn(3);

    EXPECT_EQ(0, ret) << out;
    EXPECT_NE(std::string::npos, out.find("Polling stream timeout\n")) << out;
    int w = 0, h = 0;
    ASSERT_TRUE(jpeg_size(read_file(path), &w, &h));
    EXPECT_EQ(1280, w);
    EXPECT_TRUE(last_is_stop7());
}

// No picture ever comes (channel 3 off): the grab gives up after its two
// bounded waits with a get that does not block, and stops the channel.
TEST_F(video_snap, no_picture_ends_without_an_unbounded_wait)
{
    bring_up();
    std::string path = dir_.file("vi_tmp.jpg");
    stdout_capture cap;
    int ret = sample_get_jpeg_snap(path.c_str());
    std::string out = cap.stop();
    EXPECT_EQ(-1, ret);
    EXPECT_NE(std::string::npos, out.find("Polling stream timeout\n")) << out;
    EXPECT_NE(std::string::npos, out.find("IMP_Encoder_GetStream() failed\n")) << out;
    std::vector<std::string> c = chn7_calls();
    ASSERT_EQ(5u, c.size());
    EXPECT_EQ(0u, c[1].find("IMP_Encoder_PollingStream chn=7 timeout=1000 -> -"));
    EXPECT_EQ(0u, c[2].find("IMP_Encoder_PollingStream chn=7 timeout=3000 -> -"));
    EXPECT_EQ(0u, c[3].find("IMP_Encoder_GetStream chn=7 block=0 -> -"));
    EXPECT_EQ("IMP_Encoder_StopRecvPic chn=7 -> 0", c[4]);
}

}  // namespace
