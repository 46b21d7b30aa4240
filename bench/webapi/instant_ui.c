/* A user-interface process that answers every bus request on
 * 127.0.0.1:9801 at once with code 200 and a small JSON body. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Binds one UDP socket to loopback and then loops for good: whatever datagram arrives, even an
   empty one, its sender gets the same fixed reply, and the received bytes are not looked at. */
#define UI_PORT 9801
#define BUF_SIZE 32768

int main(void)
{
    static char buf[BUF_SIZE];
    static const char reply[] = "MSG/1.0 200 OK\r\n\r\n{\"code\":200,\"message\":\"ok\",\"data\":{\"state\":1}}";
    struct sockaddr_in me;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 1;
    memset(&me, 0, sizeof(me));
    me.sin_family = AF_INET;
    me.sin_port = htons(UI_PORT);
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&me, sizeof(me)) != 0) {
        perror("instant_ui: bind 127.0.0.1:9801");
        return 1;
    }
    for (;;) {
        struct sockaddr_in from;
        socklen_t len = sizeof(from);
        if (recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr*)&from, &len) < 0)
            continue;
        /* The size of the literal counts its terminating NUL, so one is taken off to keep that
           byte out of the datagram. */
        sendto(fd, reply, sizeof(reply) - 1, 0, (struct sockaddr*)&from, len);
    }
}
