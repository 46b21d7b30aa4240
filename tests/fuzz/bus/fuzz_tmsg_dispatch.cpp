// libFuzzer harness: one bus datagram through the serving side's parsing and
// dispatch (handlers that reply and then read their body), and the same
// bytes read as a reply by the requesting side.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bus/tmsg.h"
#include "bus/tmsg_internal.h"

static size_t body_bytes = 0;

static void reply_then_read(const char* body)
{
    tmsg_reply(200, body);
    if (body)
        body_bytes += strlen(body);
}

static void reply_null(const char*)
{
    tmsg_reply(400, nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool registered = false;
    if (!registered) {
        tmsg_register("/dialogs/run", reply_then_read);
        tmsg_register("/dialogs/version", reply_null);
        tmsg_register("/x", reply_then_read);
        registered = true;
    }
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tmsg_handle_datagram((const char*)data, size, &peer);

    std::string text((const char*)data, size < TMSG_BUF_SIZE - 1 ? size : TMSG_BUF_SIZE - 1);
    const char* body = nullptr;
    tmsg_parse_reply(text.c_str(), &body);
    if (body && (body < text.c_str() || body > text.c_str() + text.size()))
        __builtin_trap();
    return 0;
}
