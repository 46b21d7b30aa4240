// Opening configuration files (apprc, tmsg.ini, sys.xml, the language file):
// only regular files are opened, never blocking on a FIFO or a device, and
// only up to a size bound far above any real file. Header-only, so that the
// bus library can use it without linking common.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Bound of the small text configuration files (apprc, tmsg.ini, the language
// file, limit, version): real ones hold a few hundred bytes.
#define CONFIG_FILE_MAX 65536L

// Opens path for reading when it is a regular file of at most max_size bytes.
// Null otherwise, with errno ENOENT (or what open said), EINVAL (not a
// regular file) or EFBIG (larger than max_size). The caller still stops
// reading after max_size bytes: the file may grow while it is read.
static inline int regular_file_open(const char* path, long max_size)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK: a FIFO swapped in after the stat must not hang the open.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int err = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        err = EINVAL;
    else if (st.st_size > max_size)
        err = EFBIG;
    if (err == 0)
        return fd;
    close(fd);
    errno = err;
    return -1;
}

static inline FILE* regular_file_fopen(const char* path, long max_size)
{
    int fd = regular_file_open(path, max_size);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "r");
    if (!f)
        close(fd);
    return f;
}

// The whole file into out; 0, or -1 with errno as regular_file_open sets it
// (EFBIG also when the file grew past max_size while it was read).
static inline int regular_file_read(const char* path, long max_size, std::string& out)
{
    out.clear();
    int fd = regular_file_open(path, max_size);
    if (fd < 0)
        return -1;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (n == 0)
            break;
        if ((long)(out.size() + (size_t)n) > max_size) {
            close(fd);
            out.clear();
            errno = EFBIG;
            return -1;
        }
        out.append(chunk, (size_t)n);
    }
    close(fd);
    return 0;
}

// Why regular_file_open refused, for log lines.
static inline const char* regular_file_why(int err)
{
    switch (err) {
    case EINVAL:
        return "not a regular file";
    case EFBIG:
        return "too large";
    default:
        return "cannot be opened";
    }
}
