// libFuzzer harness: a tmsg.ini file through the loader, then lookups of
// every stored prefix and of a few fixed URLs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bus/tmsg.h"
#include "bus/tmsg_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty path that cannot be opened: the table stays as the stream fills it.
    tmsg_ini_reset("");
    tmsg_exec_count();  // loads the (missing) file once
    if (size == 0)
        return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f)
        return 0;
    tmsg_ini_read(f, "fuzz");
    fclose(f);
    int count = tmsg_exec_count();
    if (count < 0 || count > TMSG_EXEC_MAX)
        __builtin_trap();
    for (int i = 0; i < count; i++) {
        const char* url = tmsg_exec_url(i);
        int port = tmsg_exec_port(i);
        if (!url || url[0] != '/' || strlen(url) > TMSG_URL_MAX || port < 1 || port > 65535)
            __builtin_trap();
        if (tmsg_lookup_port(url) < 0)
            __builtin_trap();
    }
    tmsg_lookup_port("/ui/x");
    tmsg_lookup_port("/show");
    return 0;
}
