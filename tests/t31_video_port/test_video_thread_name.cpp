// Thread names of the video port's writers: a name longer than the kernel's
// 15 characters is cut, not left unset.
#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "t31_video_port/t31_video_internal.h"

namespace {

std::string named(const char* name)
{
    char got[64] = "";
    std::thread t([&] {
        video_name_thread(name);
        pthread_getname_np(pthread_self(), got, sizeof(got));
    });
    t.join();
    return got;
}

TEST(video_thread_name, long_names_are_cut_to_fifteen_characters)
{
    EXPECT_EQ("get_video_strea", named("get_video_stream"));
    EXPECT_EQ("get_frame", named("get_frame"));
    EXPECT_EQ("abcdefghijklmno", named("abcdefghijklmno"));
}

}  // namespace
