// t31_video_capture: the video port's capture test as a program.
// "t31_video_capture [by_fd]" writes VIDEO_OUT_DIR/stream_ch<N>.<coding>
// (or stream-<N>.<coding> with a non-zero by_fd); exit status 0 or 1.
#include "t31_video_port/t31_video.h"

int main(int argc, char** argv)
{
    return main0(argc, argv) == 0 ? 0 : 1;
}
