// Inside view of the bus library for its own sources, unit tests and
// fuzzers: the tmsg.ini loader on any file or stream, reply parsing, and the
// serving side's handling of one datagram without a socket of its own.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdio>

#include "bus/tmsg.h"

#define TMSG_INI_PATH "/var/etc/tmsg.ini"
#define TMSG_TOKEN_MAX 127  // method, URL, version and reply tokens

struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard();
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
};

// Copies the next blank-separated token of *text into out (at most
// TMSG_TOKEN_MAX characters, always terminated) and advances *text past it.
// Returns the token's full length; 0 when the text has no more tokens.
size_t tmsg_next_token(const char** text, char* out);

// Reads a NUL-terminated reply text: returns its code, or -1 when the second
// token is no number; *body is the text after the first "\r\n\r\n", or NULL.
int tmsg_parse_reply(const char* text, const char** body);

#ifdef TMSG_FULL
// Forgets the exec table; the next lookup loads path (NULL: the fixed path).
void tmsg_ini_reset(const char* path);
// Appends the rows of an open stream to the exec table as the loader does;
// path names the file in the conflict messages.
void tmsg_ini_read(FILE* f, const char* path);
int tmsg_exec_count(void);
const char* tmsg_exec_url(int row);
int tmsg_exec_port(int row);
#endif

// Handles one datagram as the receive thread does: cut to 32767 bytes,
// parsed, dispatched; the answers are dropped. Only for a process that has
// not joined the bus (the receive thread owns these buffers); else ignored.
void tmsg_handle_datagram(const char* data, size_t len, const struct sockaddr_in* peer);
int tmsg_handler_count(void);
