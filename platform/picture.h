/*
 * What the camera sees: a moving test pattern, or the picture that a test
 * chose with TAMZU_FRAME_PICTURE, rendered as NV12 at any channel size.
 * Also the picture file readers (JPEG, binary PGM and PPM).
 */
#ifndef TAMZU_PLATFORM_PICTURE_H
#define TAMZU_PLATFORM_PICTURE_H

#include "platform/host_env.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace imp_host {

struct rgb_image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // width * height * 3 bytes
};

constexpr int kMaxPictureSide = 8192;

// Reads a JPEG, binary PGM (P5) or binary PPM (P6) file; false with the
// reason in why.
bool load_picture(const std::string &path, rgb_image &out, std::string &why);

// Bytes of an NV12 picture of w x h.
inline size_t nv12_size(int w, int h)
{
    return static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
}

// NV12 of w x h showing img placed as mode says, on a grey background.
void rgb_to_nv12(const rgb_image &img, picture_mode mode, int w, int h, std::vector<uint8_t> &out);

// The moving test pattern at time t_us (monotonic, microseconds): colour
// bars under noise that is shifted anew for every picture, and a white
// square.
void render_pattern(int w, int h, int64_t t_us, std::vector<uint8_t> &out);

class scene {
public:
    // Fills out with the NV12 picture of w x h at time t_us.
    void render(int w, int h, int64_t t_us, std::vector<uint8_t> &out);
    // Forget the picture; the next render reads the settings again.
    void reset();

private:
    using nv12_ptr = std::shared_ptr<const std::vector<uint8_t>>;
    nv12_ptr picture_at(int w, int h, int64_t t_us);
    void refresh(int64_t t_us);

    std::mutex lock_;
    bool checked_ = false;
    int64_t last_check_us_ = 0;
    std::string path_;
    std::string file_id_; // size, time and inode of the file last read
    picture_mode mode_ = picture_mode::fit;
    bool have_picture_ = false;
    rgb_image picture_;
    std::map<std::pair<int, int>, nv12_ptr> cache_;
};

scene &camera_scene();

} // namespace imp_host

#endif
