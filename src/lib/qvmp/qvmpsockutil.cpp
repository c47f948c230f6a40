// The listening socket of the start-up and the TCP mesh.
#include "qvmp/sockutil.h"
#include "qvmp/errors.h"
#include "qvmp/platform.h"
#include "qvmp/proc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" void __init_WSAEnvironment(void) {}

extern "C" int qvmp_mksrvsock(int port, int *port_out) {
    __init_WSAEnvironment();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port < 0 ? 0 : port));
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    if (port_out) *port_out = ntohs(a.sin_port);
    return fd;
}

// The TCP transport is not part of this build: a job whose peers need it
// cannot start, and says so rather than failing on its first message.
extern "C" int connect_sockprocs(void) {
    if (qvmp_launch.count[QVMP_METHOD_TCP] == 0) return 0;
    qvmp_printf("%d peers need the TCP transport, which this build does not provide",
                qvmp_launch.count[QVMP_METHOD_TCP]);
    return -1;
}
