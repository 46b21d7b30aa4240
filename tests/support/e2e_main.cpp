// main of every end-to-end test binary: outside the sandbox it runs itself
// again through tools/sandbox.sh, so each test gets private /tamzu, /var,
// /tmp, /run and network; listing the tests needs no sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/sandbox.h"

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; i++)
        if (strstr(argv[i], "gtest_list_tests"))
            listing = true;
    if (!listing && !in_sandbox()) {
        if (geteuid() != 0) {
            fprintf(stderr, "end-to-end tests need root: they run in private namespaces\n");
            return 1;
        }
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0)
            return 1;
        self[n] = '\0';
        // The build tree stays visible even when it lies under /tmp.
        std::string keep = TAMZU_BINARY_DIR;
        if (const char* more = getenv("TAMZU_SANDBOX_KEEP"))
            keep += std::string(":") + more;
        setenv("TAMZU_SANDBOX_KEEP", keep.c_str(), 1);
        std::vector<char*> args;
        args.push_back(const_cast<char*>(TAMZU_SANDBOX_SCRIPT));
        args.push_back(const_cast<char*>("--"));
        args.push_back(self);
        for (int i = 1; i < argc; i++)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(args[0], args.data());
        perror("execv sandbox");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
