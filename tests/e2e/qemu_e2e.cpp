// The programs of the cross build for the unit's MIPS processor, run under
// qemu-user in the sandbox, each through one short pass of its work: the
// daemon on the stand-in platform answers the bus, hands the main stream to
// a SIP client, plays a prompt and ends on SIGTERM; every link variant of
// webapi forwards a GET and stores an upload.
//
// TAMZU_MIPSEL_BUILD_DIR names the cross build; its qemu_programs.txt
// (tests/e2e/CMakeLists.txt) says how qemu runs its programs and where they
// are. Without TAMZU_MIPSEL_BUILD_DIR the tests skip. A build directory
// below /tmp, /var or /run must also be in TAMZU_SANDBOX_KEEP.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/media/handoff_client.h"
#include "support/bus_peers.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "support/speaker_sound.h"
#include "webapi/webapi_e2e_util.h"

namespace {

// Deadlines far above what qemu needs on a busy machine of two cores.
const int kStartMs = 60000;
const int kReplyMs = 10000;
const int kStreamMs = 60000;
const int kPlayMs = 30000;
const int kDialogsPort = 9810;
// Pictures of the main stream the SIP client reads and ffprobe decodes.
const int kPictures = 12;
const char* const kSpeaker = "/tmp/speaker.pcm";

struct mipsel_build {
    std::vector<std::string> emulator;  // qemu and its options
    std::string tamzu_main;
    std::vector<std::pair<std::string, std::string>> webapi;  // variant target, program
};

// Reads dir/qemu_programs.txt; false with the reason in *why.
bool load_mipsel_build(const std::string& dir, mipsel_build* b, std::string* why)
{
    std::string path = dir + "/qemu_programs.txt";
    if (access(path.c_str(), R_OK) != 0) {
        *why = "cannot read " + path + " (a cross build configured with its tests, and visible in the sandbox?)";
        return false;
    }
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (key == "emulator")
            b->emulator.push_back(value);
        else if (key == "tamzu_main")
            b->tamzu_main = value;
        else if (key.rfind("webapi", 0) == 0)
            b->webapi.emplace_back(key, value);
    }
    std::vector<std::string> programs = {b->tamzu_main};
    for (const auto& w : b->webapi)
        programs.push_back(w.second);
    if (b->emulator.empty() || b->tamzu_main.empty() || b->webapi.empty()) {
        *why = path + " lacks the emulator, tamzu_main or webapi";
        return false;
    }
    for (const std::string& p : programs)
        if (access(p.c_str(), X_OK) != 0) {
            *why = "no program " + p + " (build the cross build first)";
            return false;
        }
    return true;
}

class qemu_e2e : public testing::Test {
protected:
    void SetUp() override
    {
        const char* dir = getenv("TAMZU_MIPSEL_BUILD_DIR");
        if (!dir || !*dir)
            GTEST_SKIP() << "TAMZU_MIPSEL_BUILD_DIR is not set: no cross build to run under qemu";
        std::string why;
        ASSERT_TRUE(load_mipsel_build(dir, &build, &why)) << why;
    }
    void TearDown() override
    {
        if (daemon.running())
            daemon.signal(SIGKILL);
        daemon.wait(kStartMs);
    }
    // The command line that runs program under qemu.
    std::vector<std::string> under_qemu(const std::string& program) const
    {
        std::vector<std::string> cmd = build.emulator;
        cmd.push_back(program);
        return cmd;
    }

    mipsel_build build;
    test_process daemon;
};

// Reads SIP messages until `pictures` pictures (IDR or other slices) have
// come or the deadline passes; returns the NAL units in order.
std::vector<std::string> read_pictures(handoff_client& c, int pictures, int timeout_ms)
{
    std::vector<std::string> nals;
    int seen = 0;
    long long end = mono_ms() + timeout_ms;
    std::string nal;
    while (seen < pictures && mono_ms() < end && c.read_sip(&nal, (int)(end - mono_ms()))) {
        nals.push_back(nal);
        seen += nal_type(nal) == NAL_IDR || nal_type(nal) == NAL_SLICE;
    }
    return nals;
}

TEST_F(qemu_e2e, daemon_answers_streams_plays_a_prompt_and_ends_with_15_on_sigterm)
{
    fake_ui ui;
    ASSERT_TRUE(ui.start());
    unlink(kSpeaker);
    sandbox_write("/tamzu/data/sys.xml", "<sys><rtsp><main_resolution>2</main_resolution></rtsp></sys>");
    make_wav("/tmp/prompt.wav", 0.4, 440);
    std::string raw = raw_of("/tmp/prompt.wav");
    ASSERT_EQ(raw.size(), 6400u);

    proc_options opt;
    opt.env = {std::string("TAMZU_PLATFORM_SPEAKER=") + kSpeaker};
    ASSERT_TRUE(daemon.start(under_qemu(build.tamzu_main), opt));
    ASSERT_TRUE(daemon.wait_out("room_id is ", kStartMs)) << daemon.out() << daemon.err();

    bus_reply run = bus_request(kDialogsPort, "/dialogs/run", "", kReplyMs);
    EXPECT_EQ(run.code, 200);
    EXPECT_EQ(run.body, "");

    {
        handoff_client sip;
        ASSERT_TRUE(sip.connect_to(SIP_SOCK, kStartMs)) << daemon.out();
        std::vector<std::string> nals = read_pictures(sip, kPictures, kStreamMs);
        ASSERT_GE(nals.size(), 3u);
        EXPECT_EQ(nal_type(nals[0]), NAL_SPS);
        EXPECT_EQ(nal_type(nals[1]), NAL_PPS);
        ASSERT_TRUE(write_file("/tmp/sip.h264", join_annexb(nals)));
        probe_result p = probe_h264("/tmp/sip.h264");
        EXPECT_EQ(p.codec, "h264");
        EXPECT_EQ(p.width, 1280);
        EXPECT_EQ(p.height, 720);
        EXPECT_EQ(p.frames, kPictures);
        EXPECT_EQ(p.errors, "");
    }

    // The decoder pads the last block to 320 bytes (a whole silent block
    // when the data fills its blocks) and adds six silent blocks.
    const std::string want = raw + std::string(320 - raw.size() % 320, '\0') + std::string(1920, '\0');
    ASSERT_EQ(bus_request(kDialogsPort, "/dialogs/prompt", "<params><url>/tmp/prompt.wav</url></params>", kReplyMs).code,
              200);
    EXPECT_TRUE(wait_until([&] { return read_file(kSpeaker).size() >= want.size(); }, kPlayMs))
        << read_file(kSpeaker).size() << " bytes reached the speaker";
    EXPECT_TRUE(read_file(kSpeaker) == want) << "the speaker got other bytes than the prompt's";

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(kStartMs), SIGTERM);
    EXPECT_NE(daemon.out().find("error: tamzu_main Terminated"), std::string::npos) << daemon.out();
}

TEST_F(qemu_e2e, each_webapi_variant_forwards_a_get_and_stores_an_upload)
{
    for (const auto& variant : build.webapi) {
        SCOPED_TRACE(variant.first + " " + variant.second);
        for (const webapi_case& c : {webapi_get_case(), webapi_upload_case()})
            expect_webapi_case(under_qemu(variant.second), c);
    }
}

}  // namespace
