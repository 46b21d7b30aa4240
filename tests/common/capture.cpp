// Standard-output capture and scratch directories for the tests of common/.
#include "capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/proc.h"
#include "support/sandbox.h"

// Redirects descriptor 1 itself, so printf output and direct writes to the descriptor both land in
// a temporary file; stop() puts the descriptor back and then reads that file. A looping printer
// thread supplies rival output. The text helpers turn changing time prefixes into a fixed token,
// so captured lines can be compared with constants. Scratch paths lie under TMPDIR, or /tmp when
// it is unset or empty.
static std::string scratch_base()
{
    const char* dir = getenv("TMPDIR");
    return (dir && *dir) ? dir : "/tmp";
}

stdout_capture::stdout_capture()
{
    fflush(stdout);
    std::string pattern = scratch_base() + "/stdout-capture-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0)
        return;
    path_ = buf.data();
    // Descriptor 1 must be duplicated before dup2 replaces it, or stop() would have nothing to
    // restore.
    saved_fd_ = dup(1);
    dup2(fd, 1);
    close(fd);
}

stdout_capture::~stdout_capture()
{
    stop();
    if (!path_.empty())
        unlink(path_.c_str());
}

std::string stdout_capture::stop()
{
    // Buffered text has to reach the file before descriptor 1 is switched back. A later call, such
    // as the destructor's, skips the switch.
    fflush(stdout);
    if (saved_fd_ >= 0) {
        dup2(saved_fd_, 1);
        close(saved_fd_);
        saved_fd_ = -1;
    }
    return path_.empty() ? std::string() : read_file(path_);
}

// stop_ is declared before thread_, so it is initialised before the loop first reads it.
stdout_noise::stdout_noise()
    : thread_([this] {
          while (!stop_) {
              printf("noise\n");
              fflush(stdout);
          }
      })
{
}

stdout_noise::~stdout_noise()
{
    stop();
}

void stdout_noise::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

bool shape_match(const std::string& text, const std::string& shape)
{
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); i++) {
        bool ok = shape[i] == '#' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

std::string mask_timestamps(const std::string& text)
{
    static const std::string open = "\x1b[1;35m", close = "\x1b[0m", shape = "####-##-## ##:##:##:###";
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t at = text.find(open, pos);
        if (at == std::string::npos)
            return out + text.substr(pos);
        size_t end = at + open.size() + shape.size();
        // Near the end of the text substr comes back short and shape_match refuses it by size, so
        // compare, which throws for a start past the end, is not reached.
        if (shape_match(text.substr(at + open.size(), shape.size()), shape) &&
            text.compare(end, close.size(), close) == 0) {
            out += text.substr(pos, at - pos) + "<TS>";
            pos = end + close.size();
        } else {
            out += text.substr(pos, at + open.size() - pos);
            pos = at + open.size();
        }
    }
}

temp_dir::temp_dir()
{
    std::string pattern = scratch_base() + "/common-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        path_ = buf.data();
}

temp_dir::~temp_dir()
{
    if (!path_.empty())
        sh("rm -rf '" + path_ + "'");
}
