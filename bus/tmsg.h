// The local message bus: one UDP datagram per request and per reply on
// 127.0.0.1, the owner of a URL found by prefix in a table of ports.
// Requests: "POST %s MSG/1.0\r\n\r\n%s"; replies: "MSG/1.0 %d OK\r\n\r\n%s".
//
// Two variants come from this source: the full one (TMSG_FULL defined; extra
// prefixes from /var/etc/tmsg.ini, a time-out argument, tmsg::post, "/show")
// for webapi, and the basic one (static table, every request waits 400 ms)
// for tamzu_main. The serving side is the same in both.
#pragma once

#define TMSG_BUF_SIZE 32768  // every bus buffer; a datagram carries at most 32767 bytes
#define TMSG_URL_MAX 127
#define TMSG_HANDLER_MAX 256
#define TMSG_EXEC_MAX 32
#define TMSG_WAIT_MS 400

class tmsg {
public:
    tmsg();
    ~tmsg();
    tmsg(const tmsg&) = delete;
    tmsg& operator=(const tmsg&) = delete;

#ifdef TMSG_FULL
    int request(const char* url, const char* body, int timeout_ms);
    int post(const char* url, const char* body);
#else
    int request(const char* url, const char* body);
#endif
    // Body of the last reply, valid until the next request or destruction.
    const char* body() const { return reply_body; }

private:
    char* buf;
    const char* reply_body;
};

int tmsg_lookup_port(const char* url);
#ifdef TMSG_FULL
void tmsg_load_ini(void);
#endif

// Serving side.
typedef void (*tmsg_handler_fn)(const char* body);
int tmsg_init(const char* url);
int tmsg_register(const char* url, tmsg_handler_fn handler);
void tmsg_reply(int code, const char* body);
