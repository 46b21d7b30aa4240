// What tests show the camera and read back from it: grey pictures as PGM
// files (bands, QR codes made with qrencode, pictures side by side) and the
// decoded contents of a JPEG (through ffmpeg).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct gray_picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> px;  // width * height bytes, row by row

    gray_picture() = default;
    gray_picture(int w, int h, uint8_t fill) : width(w), height(h), px((size_t)w * h, fill) {}
    uint8_t at(int x, int y) const { return px[(size_t)y * width + x]; }
};

// Vertical bands of the given grey levels, equally wide.
gray_picture gray_bands(int width, int height, const std::vector<uint8_t>& levels);
// The QR code of text (8-bit mode, as qrencode makes it), module_px pixels a
// module, with a quiet zone of four modules; empty when qrencode fails.
gray_picture qr_picture(const std::string& text, int module_px = 6);
// a and b next to each other on white, vertically centred.
gray_picture side_by_side(const gray_picture& a, const gray_picture& b, int gap = 40);

bool write_pgm(const std::string& path, const gray_picture& pic);
bool read_pgm(const std::string& path, gray_picture& pic);
// Shows pic to the camera at path (the file TAMZU_FRAME_PICTURE names): written
// beside and renamed, so the camera never reads half a picture.
bool show_picture(const std::string& path, const gray_picture& pic);
// Decodes a JPEG file to grey through ffmpeg.
bool decode_jpeg_gray(const std::string& jpeg_path, gray_picture& pic);
// Mean grey level of a rectangle.
double mean_level(const gray_picture& pic, int x0, int y0, int x1, int y1);
