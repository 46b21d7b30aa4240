// File upload of webapi; see upload.h.
//
// Uploads land only below /var or /tmp, never in the system's own
// configuration and run-time directories /var/etc and /var/run (tmsg.ini and
// language there steer webapi itself): the directory is opened first and
// its real path checked against the one opened (same device and inode), the
// file is opened relative to that directory without following a link at its
// name, and must be a regular file. A write that fails or falls short puts
// the file back to the size it had and fails the upload.
#include "webapi/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "webapi/cgi.h"

static const char* const upload_roots[] = {"/var", "/tmp"};
static const char* const upload_refused[] = {"/var/etc", "/var/run"};

// Closes a descriptor when it goes out of scope.
class upload_fd {
public:
    explicit upload_fd(int fd) : fd_(fd) {}
    ~upload_fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    upload_fd(const upload_fd&) = delete;
    upload_fd& operator=(const upload_fd&) = delete;
    int get() const { return fd_; }
    // Closes now; false when the close reports an error.
    bool release_close()
    {
        int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
};

// True when dir is root or lies below it.
static bool upload_below(const char* dir, const char* root)
{
    size_t n = strlen(root);
    return strncmp(dir, root, n) == 0 && (dir[n] == '\0' || dir[n] == '/');
}

bool upload_dir_allowed(const char* resolved_dir)
{
    for (const char* refused : upload_refused) {
        // Also where the refused directory really lies, when it is a link.
        char real[PATH_MAX];
        if (upload_below(resolved_dir, refused) ||
            (realpath(refused, real) && strcmp(real, "/") != 0 && upload_below(resolved_dir, real)))
            return false;
    }
    for (const char* root : upload_roots) {
        if (upload_below(resolved_dir, root))
            return true;
    }
    return false;
}

// A file name that held a NUL byte, in any part, refuses the upload.
static bool upload_name_has_nul(void)
{
    for (const cgi_part& part : cgi_parts)
        if (part.filename_nul)
            return true;
    return false;
}

static bool upload_plain_name(const char* name)
{
    return name[0] != '\0' && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Opens dir as a directory that really lies below one of the upload roots.
static int upload_open_dir(const char* dir)
{
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    char real[PATH_MAX];
    struct stat opened, named;
    if (!realpath(dir, real) || !upload_dir_allowed(real) || fstat(dfd, &opened) != 0 ||
        stat(real, &named) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        close(dfd);
        return -1;
    }
    return dfd;
}

static bool upload_write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= (size_t)n;
    }
    return true;
}

// Writes data into name inside dfd; flags add to O_WRONLY or O_RDWR.
static bool upload_store(int dfd, const char* name, int flags, const char* data, size_t length)
{
    struct stat st;
    // Refuse anything but a regular file before opening (opening a FIFO or a
    // device can block or act), then check again what was opened.
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        return false;
    upload_fd fd(openat(dfd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    off_t before = (flags & O_TRUNC) ? 0 : st.st_size;
    bool ok = upload_write_all(fd.get(), data, length);
    if (!ok && ftruncate(fd.get(), before) != 0)
        ok = false;
    if (!fd.release_close())
        ok = false;
    return ok;
}

static void upload_answer(const char* text)
{
    webapi_send_headers(UPLOAD_ANSWER_STATUS);
    fputs(text, stdout);
}

static int upload_fail(void)
{
    upload_answer(UPLOAD_ERROR_TEXT);
    return -1;
}

int cgi_save_upload(char* path, int size)
{
    const char* dir = cgi_part_text("dir");
    if (!dir)
        dir = UPLOAD_DEFAULT_DIR;
    const char* name = cgi_part_filename("file");
    int cur_slice = cgi_part_int("cur_slice", -1);
    bool sliced = cgi_part_text("all_slice") != nullptr;
    int all_slice = cgi_part_int("all_slice", -1);
    const char* data = nullptr;
    int32_t length = cgi_part_get("file", &data);

    if (!name || !upload_plain_name(name) || !path || size <= 0 || upload_name_has_nul())
        return upload_fail();
    int n = snprintf(path, (size_t)size, "%s/%s", dir, name);
    if (n < 0 || n >= size)
        return upload_fail();
    if (length <= 0 || !data)
        return upload_fail();

    upload_fd dfd(upload_open_dir(dir));
    if (dfd.get() < 0)
        return upload_fail();

    int flags;
    if (!sliced)
        flags = O_RDWR | O_CREAT | O_TRUNC;
    else if (cur_slice == 1)
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else
        flags = O_WRONLY | O_CREAT | O_APPEND;
    if (!upload_store(dfd.get(), name, flags, data, (size_t)length))
        return upload_fail();

    if (!sliced || cur_slice == all_slice)
        return 1;
    upload_answer(UPLOAD_TRYING_TEXT);
    return 0;
}
