// main of every end-to-end test binary: outside the sandbox it runs itself
// again through tools/sandbox.sh, so each test gets private /tamzu, /var,
// /tmp, /run and network; listing the tests needs no sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "support/sandbox.h"
#include "support/sandbox_reexec.h"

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
        return reexec_in_sandbox(argc, argv, TAMZU_SANDBOX_SCRIPT, TAMZU_BINARY_DIR);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
