// Captures what the code under test writes to standard output: descriptor 1
// goes to a temporary file between start() and stop().
#pragma once

#include <atomic>
#include <string>
#include <thread>

class stdout_capture {
public:
    stdout_capture();
    ~stdout_capture();
    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;

    // Flushes stdout and returns everything written since construction.
    std::string stop();

private:
    int saved_fd_ = -1;
    std::string path_;
};

// A thread that prints "noise" lines to standard output until stop() or
// destruction, so that a test sees whether another thread's output can land
// inside a line.
class stdout_noise {
public:
    stdout_noise();
    ~stdout_noise();
    stdout_noise(const stdout_noise&) = delete;
    stdout_noise& operator=(const stdout_noise&) = delete;
    void stop();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// True when text has the length of shape and matches it, '#' standing for
// any decimal digit.
bool shape_match(const std::string& text, const std::string& shape);

// Replaces every time prefix of a "[Talk]" or "[talk]" line with "<TS>"; a
// prefix whose text is not "YYYY-MM-DD hh:mm:ss:mmm" stays as it is.
std::string mask_timestamps(const std::string& text);

// A scratch directory removed with its contents at destruction.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
