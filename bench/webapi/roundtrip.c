/* The least a webapi request can cost: one bus request to 127.0.0.1:9801
 * and one reply, from a program that loads nothing but libc. The benchmark
 * compares webapi with it. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#define UI_PORT 9801
#define WAIT_MS 400
#define BUF_SIZE 32768

int main(void)
{
    static char buf[BUF_SIZE];
    static const char request[] =
        "POST /ui/webapi/request MSG/1.0\r\n\r\n"
        "{\n\t\"uri\":\t\"/api/status?a=1\",\n\t\"method\":\t\"GET\",\n\t\"data\":\t{\n\t\t\"a\":\t\"1\"\n\t}\n}";
    struct sockaddr_in to;
    struct timeval tv = {WAIT_MS / 1000, (WAIT_MS % 1000) * 1000};
    fd_set rd;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 1;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(UI_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, request, sizeof(request) - 1, 0, (struct sockaddr*)&to, sizeof(to));
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    if (select(fd + 1, &rd, NULL, NULL, &tv) != 1) {
        close(fd);
        return 1;
    }
    ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
    close(fd);
    if (n <= 0)
        return 1;
    buf[n] = '\0';
    fputs(buf, stdout);
    return 0;
}
