// Fixture of the in-process speaker tests: a fresh stand-in whose call trace
// and speaker output go to files of a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/capture.h"
#include "platform/imp_host.h"

class speaker_fixture : public testing::Test {
protected:
    void SetUp() override
    {
        trace_ = dir_.file("trace.txt");
        speaker_ = dir_.file("speaker.pcm");
        setenv("TAMZU_PLATFORM_TRACE", trace_.c_str(), 1);
        setenv("TAMZU_PLATFORM_SPEAKER", speaker_.c_str(), 1);
        imp_host_reset();
    }
    void TearDown() override
    {
        unsetenv("TAMZU_PLATFORM_TRACE");
        unsetenv("TAMZU_PLATFORM_SPEAKER");
        imp_host_reset();
    }
    temp_dir dir_;
    std::string trace_, speaker_;
};
