// Bus peers for tests: a fake user-interface process that serves a bus port
// (9801 unless told otherwise) from its own thread, records every request
// and answers as scripted; and a plain client that sends raw datagrams or
// requests to any bus port and reads one reply. Neither uses the bus library.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/udp_peer.h"

#define FAKE_UI_PORT 9801

struct bus_request_record {
    long long mono_ms = 0;   // monotonic arrival time
    std::string method, url, version;
    bool has_body = false;   // the datagram holds "\r\n\r\n"
    std::string body;        // text after the first "\r\n\r\n"
    std::string raw;         // the whole datagram
    int sender_port = 0;
};

// How the fake answers one URL.
struct fake_ui_answer {
    enum kind { reply, raw, silent };
    kind what = reply;
    int code = 200;
    std::string text;  // reply: the body (empty: head only); raw: the whole datagram
    int delay_ms = 0;  // wait before answering (holds up later requests)
    bool names_request = false;  // text is a template, see naming()

    static fake_ui_answer ok(const std::string& body = "", int code = 200);
    // A reply whose body names the request it answers, so that a reply
    // handed to another requester shows: in the template, every "{url}"
    // becomes the request's URL, "{body}" its body and "{n}" its number
    // among all requests the fake has received (1 for the first; clear()
    // does not start the count again).
    static fake_ui_answer naming(const std::string& body_template, int code = 200);
    static fake_ui_answer raw_text(const std::string& datagram);
    static fake_ui_answer nothing();
    fake_ui_answer& after(int ms)
    {
        delay_ms = ms;
        return *this;
    }
};

class fake_ui : public udp_peer {
public:
    explicit fake_ui(int port = FAKE_UI_PORT) : want_port_(port) {}
    ~fake_ui() override { stop(); }

    // Binds 127.0.0.1 at the port (0: any free port) and starts serving.
    bool start();
    int port() const { return port_; }

    // Answer for one exact URL, and for every other URL (default: 200, no body).
    void answer(const std::string& url, const fake_ui_answer& a);
    void answer_default(const fake_ui_answer& a);

    std::vector<bus_request_record> requests() const;
    std::vector<bus_request_record> requests(const std::string& url) const;
    // Waits until at least n requests for url (empty: any URL) were recorded.
    bool wait_for(const std::string& url, size_t n, int timeout_ms) const;
    void clear();

private:
    void on_datagram(const char* data, size_t n, const sockaddr_in& from, socklen_t from_len) override;

    int want_port_;
    int port_ = -1;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<bus_request_record> log_;
    size_t received_ = 0;
    std::map<std::string, fake_ui_answer> answers_;
    fake_ui_answer default_answer_;
};

// Splits a request datagram the way a bus server reads it.
bus_request_record bus_parse_request(const std::string& datagram);

struct bus_reply {
    bool received = false;  // a datagram came back in time
    int code = -1;          // its second token as a number, or -1
    bool has_body = false;
    std::string body;
    std::string raw;
};

// A UDP socket bound to from_addr (port 0) that sends datagrams to bus ports
// on 127.0.0.1 and reads what comes back.
class bus_client {
public:
    explicit bus_client(const char* from_addr = "127.0.0.1");
    ~bus_client();
    bus_client(const bus_client&) = delete;
    bus_client& operator=(const bus_client&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int local_port() const;
    bool send(int port, const std::string& datagram);
    // Waits up to timeout_ms for one datagram.
    bus_reply receive(int timeout_ms);
    // send + receive.
    bus_reply exchange(int port, const std::string& datagram, int timeout_ms);

private:
    int fd_ = -1;
};

// "POST <url> MSG/1.0\r\n\r\n<body>".
std::string bus_request_text(const std::string& url, const std::string& body = "");
// One request from a fresh client.
bus_reply bus_request(int port, const std::string& url, const std::string& body = "", int timeout_ms = 2000);
