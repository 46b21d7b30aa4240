// Runs the calling program again through the sandbox script (private
// /tamzu, /var, /tmp, /run and network), with the same arguments. The build
// tree keep_dir stays visible in there even when it lies under /tmp.
#pragma once

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

// Returns only when that cannot be done, with 1.
inline int reexec_in_sandbox(int argc, char** argv, const char* script, const char* keep_dir)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    std::string keep = keep_dir;
    if (const char* more = getenv("TAMZU_SANDBOX_KEEP"))
        keep += std::string(":") + more;
    setenv("TAMZU_SANDBOX_KEEP", keep.c_str(), 1);
    std::vector<char*> args = {const_cast<char*>(script), const_cast<char*>("--"), self};
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    perror("execv sandbox");
    return 1;
}
