// Pictures for the camera and readers of what it took; see camera_view.h.
#include "support/camera_view.h"

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/proc.h"
#include "support/sandbox.h"

// Builds grey pictures in memory, moves them to and from binary PGM files, and measures them.
// gray_bands, qr_picture and side_by_side return new pictures; show_picture puts one in place for
// the camera, and decode_jpeg_gray turns a JPEG back into the same type, so that mean_level can
// measure it. The QR and JPEG steps run outside programs through sh and exchange data with them in
// files.
#define QR_QUIET_MODULES 4

gray_picture gray_bands(int width, int height, const std::vector<uint8_t>& levels)
{
    gray_picture pic(width, height, 0);
    // Column x takes the level at x * count / width, rounded down: width 10 with 3 levels gives
    // columns 0-3, 4-6 and 7-9. levels must hold at least one entry.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            pic.px[(size_t)y * width + x] = levels[(size_t)x * levels.size() / width];
    return pic;
}

gray_picture qr_picture(const std::string& text, int module_px)
{
    char in[] = "/tmp/qr-text-XXXXXX";
    int fd = mkstemp(in);
    if (fd < 0)
        return gray_picture();
    close(fd);
    write_file(in, text);
    std::string ascii = std::string(in) + ".txt";
    int rc = sh("qrencode -8 -t ASCII -m " + std::to_string(QR_QUIET_MODULES) + " -r " + in + " -o " + ascii);
    std::string art = read_file(ascii);
    // Both files go before the result is checked, so a failed run leaves none behind.
    unlink(in);
    unlink(ascii.c_str());
    if (rc != 0 || art.empty())
        return gray_picture();
    // Two characters a module: "##" dark, "  " light.
    std::vector<std::string> rows;
    std::istringstream lines(art);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            rows.push_back(line);
    // A QR code is square, so the number of rows serves as the number of columns too.
    int modules = (int)rows.size();
    gray_picture pic(modules * module_px, modules * module_px, 255);
    for (int my = 0; my < modules; my++)
        for (int mx = 0; mx < modules; mx++) {
            // Module 3 is read from character 6; a row that ends earlier counts as light there.
            bool dark = (size_t)(2 * mx) < rows[my].size() && rows[my][2 * mx] == '#';
            if (!dark)
                continue;
            for (int y = 0; y < module_px; y++)
                memset(&pic.px[(size_t)(my * module_px + y) * pic.width + mx * module_px], 0, module_px);
        }
    return pic;
}

gray_picture side_by_side(const gray_picture& a, const gray_picture& b, int gap)
{
    // The taller picture sets the height: with heights 100 and 60 the lower one starts at row 20.
    int h = a.height > b.height ? a.height : b.height;
    gray_picture pic(a.width + gap + b.width, h, 255);
    for (int y = 0; y < a.height; y++)
        memcpy(&pic.px[(size_t)(y + (h - a.height) / 2) * pic.width], &a.px[(size_t)y * a.width], a.width);
    for (int y = 0; y < b.height; y++)
        memcpy(&pic.px[(size_t)(y + (h - b.height) / 2) * pic.width + a.width + gap], &b.px[(size_t)y * b.width],
               b.width);
    return pic;
}

bool write_pgm(const std::string& path, const gray_picture& pic)
{
    std::string data = "P5\n" + std::to_string(pic.width) + " " + std::to_string(pic.height) + "\n255\n";
    data.append((const char*)pic.px.data(), pic.px.size());
    return write_file(path, data);
}

bool read_pgm(const std::string& path, gray_picture& pic)
{
    std::string data = read_file(path);
    int w = 0, h = 0, maxval = 0, used = 0;
    // %n does not count as a conversion, so 3 means that all three numbers were read; used is then
    // the offset just behind maxval.
    if (sscanf(data.c_str(), "P5 %d %d %d%n", &w, &h, &maxval, &used) != 3 || maxval != 255 || w <= 0 || h <= 0)
        return false;
    size_t start = (size_t)used + 1;  // one whitespace byte after the header
    // Checked before the copy, which would otherwise read past the end of a short file; pic is
    // unchanged on failure.
    if (data.size() < start + (size_t)w * h)
        return false;
    pic = gray_picture(w, h, 0);
    memcpy(pic.px.data(), data.data() + start, pic.px.size());
    return true;
}

bool show_picture(const std::string& path, const gray_picture& pic)
{
    std::string tmp = path + ".new.pgm";
    return write_pgm(tmp, pic) && rename(tmp.c_str(), path.c_str()) == 0;
}

bool decode_jpeg_gray(const std::string& jpeg_path, gray_picture& pic)
{
    std::string out = jpeg_path + ".decoded.pgm";
    // A picture left from an earlier run must not pass for the result of this one.
    unlink(out.c_str());
    if (sh("ffmpeg -v error -y -i '" + jpeg_path + "' -pix_fmt gray -f image2 -c:v pgm '" + out + "'") != 0)
        return false;
    bool ok = read_pgm(out, pic);
    unlink(out.c_str());
    return ok;
}

double mean_level(const gray_picture& pic, int x0, int y0, int x1, int y1)
{
    double sum = 0;
    // x1 and y1 are exclusive, and an empty rectangle gives 0. at() checks no bounds, so the
    // rectangle must lie inside the picture.
    long n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++, n++)
            sum += pic.at(x, y);
    return n ? sum / n : 0;
}
