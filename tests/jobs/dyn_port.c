/* Ports, connect and accept, join.  The first argument names the case:
 *   server FILE   opens a port, writes its name to FILE, accepts, pings each
 *                 client process, accepts again after MPI_Comm_free (the
 *                 connections are reused), then disconnects
 *   client FILE   waits (bounded) for FILE, connects twice to the name in it
 *   groups        the two halves of one job meet at a port
 *   timeout       an accept on a port with "timeout" "0" fails on every member
 *   join          ranks 0 and 1 join over a loopback socket
 *   close         closing a port twice, and an unknown name; disconnecting
 *                 MPI_COMM_NULL (nothing) and MPI_COMM_WORLD (refused)
 *   strangers     as groups, but before each connect the connecting root
 *                 opens connections to the port that are not ours: silent,
 *                 junk, a damaged opening, one closed at once; the accept
 *                 drops them and meets the real peer.  Then an accept with
 *                 strangers only ends by its time-out with MPI_ERR_PORT
 *   replays       as groups, but the connecting root's opening is first
 *                 captured at a listening socket of the test's own (that
 *                 connect fails with MPI_ERR_PORT), then before each connect
 *                 replayed to the port: as captured, followed by bytes that
 *                 are no answer to anything, and with one bit flipped at
 *                 each byte past 96; the accept drops them all and meets
 *                 the real peer */
#include <mpi.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dyn_check.h"

static void check_name(const char *port) {
    regex_t re;
    regcomp(&re, "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+:[0-9]+$", REG_EXTENDED | REG_NOSUB);
    CHECK(regexec(&re, port, 0, NULL, 0) == 0, "port name '%s'", port);
    regfree(&re);
}

/* Every local process pings every remote one and back. */
static void ping(MPI_Comm ic, int me) {
    int rsize = 0;
    MPI_Comm_remote_size(ic, &rsize);
    for (int r = 0; r < rsize; r++) {
        int out = 1000 * me + r, in = -1;
        MPI_Sendrecv(&out, 1, MPI_INT, r, 5, &in, 1, MPI_INT, r, 5, ic, MPI_STATUS_IGNORE);
        CHECK(in == 1000 * r + me, "ping %d got %d", r, in);
    }
}

static int server(const char *file, int rank, int size) {
    char port[MPI_MAX_PORT_NAME] = "";
    if (rank == 0) {
        MPI_Open_port(MPI_INFO_NULL, port);
        check_name(port);
        dyn_publish_port(file, port);
    }
    MPI_Comm ic;
    for (int round = 0; round < 2; round++) {
        MPI_Comm_accept(port, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic);
        int rsize = 0, inter = 0;
        MPI_Comm_remote_size(ic, &rsize);
        MPI_Comm_test_inter(ic, &inter);
        CHECK(rsize == 3 && inter, "server sees %d remote", rsize);
        ping(ic, rank);
        if (round == 0) MPI_Comm_free(&ic);
    }
    MPI_Comm_disconnect(&ic);
    if (rank == 0) {
        MPI_Close_port(port);
        unlink(file);
    }
    (void)size;
    return 0;
}

static int client(const char *file, int rank) {
    char port[MPI_MAX_PORT_NAME] = "";
    if (rank == 0) {
        dyn_read_port(file, port);
    }
    MPI_Comm ic;
    for (int round = 0; round < 2; round++) {
        MPI_Comm_connect(port, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic);
        int rsize = 0;
        MPI_Comm_remote_size(ic, &rsize);
        CHECK(rsize == 2, "client sees %d remote", rsize);
        ping(ic, rank);
        if (round == 0) MPI_Comm_free(&ic);
    }
    MPI_Comm_disconnect(&ic);
    return 0;
}

/* The world in two halves, side 0 the lower ranks, and a port opened by
   world rank 0 whose name every rank holds. */
static int halves(int rank, int size, MPI_Comm *half, int *hrank, char *port) {
    int side = rank < size / 2 ? 0 : 1;
    MPI_Comm_split(MPI_COMM_WORLD, side, rank, half);
    MPI_Comm_rank(*half, hrank);
    if (rank == 0) MPI_Open_port(MPI_INFO_NULL, port);
    MPI_Bcast(port, MPI_MAX_PORT_NAME, MPI_CHAR, 0, MPI_COMM_WORLD);
    return side;
}

static void groups(int rank, int size) {
    MPI_Comm half, ic;
    int hrank;
    char port[MPI_MAX_PORT_NAME] = "";
    int side = halves(rank, size, &half, &hrank, port);
    if (side == 0) MPI_Comm_accept(port, MPI_INFO_NULL, 0, half, &ic);
    else MPI_Comm_connect(port, MPI_INFO_NULL, 0, half, &ic);
    ping(ic, hrank);
    MPI_Comm_disconnect(&ic);
    MPI_Comm_free(&half);
    if (rank == 0) MPI_Close_port(port);
}

/* A TCP connection to the port NAME (a.b.c.d:port), or -1. */
static int dial(const char *name) {
    unsigned a, b, c, d;
    int port;
    if (sscanf(name, "%u.%u.%u.%u:%d", &a, &b, &c, &d, &port) != 5) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
    if (connect(fd, (struct sockaddr *)&to, sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Connections of strangers: fds[0] stays silent, the others say something
 * that is not an opening of ours, or go at once. */
static void strangers_dial(const char *port, int fds[4]) {
    static const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    /* the right mark, a plausible length, a checksum that does not match */
    uint32_t damaged[3 + 3 + 18] = {0x5658504fu, 4 * (3 + 18), 12345u};
    for (int i = 0; i < 4; i++) fds[i] = dial(port);
    CHECK(fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0 && fds[3] >= 0, "cannot reach the port");
    if (fds[1] >= 0) CHECK(write(fds[1], junk, sizeof junk - 1) > 0, "junk not written");
    if (fds[2] >= 0) CHECK(write(fds[2], damaged, sizeof damaged) > 0, "damaged opening not written");
    if (fds[3] >= 0) close(fds[3]);
    fds[3] = -1;
}

static void strangers(int rank, int size) {
    MPI_Comm half, ic;
    int hrank;
    char port[MPI_MAX_PORT_NAME] = "";
    int side = halves(rank, size, &half, &hrank, port);
    int fds[4] = {-1, -1, -1, -1};
    for (int round = 0; round < 2; round++) {
        if (side == 0) {
            MPI_Comm_accept(port, MPI_INFO_NULL, 0, half, &ic);
        } else {
            if (hrank == 0) strangers_dial(port, fds);
            MPI_Comm_connect(port, MPI_INFO_NULL, 0, half, &ic);
        }
        int rsize = 0;
        MPI_Comm_remote_size(ic, &rsize);
        CHECK(rsize == (side == 0 ? size - size / 2 : size / 2), "remote size %d", rsize);
        ping(ic, hrank);
        MPI_Comm_disconnect(&ic);
        for (int i = 0; i < 4; i++)
            if (fds[i] >= 0) close(fds[i]);
    }
    if (rank == 0) MPI_Close_port(port);
    /* Strangers only, at a port that waits 2 s: the accept waits out its
     * time-out and says so. */
    MPI_Info info;
    MPI_Info_create(&info);
    MPI_Info_set(info, "timeout", "2");
    if (rank == 0) MPI_Open_port(info, port);
    MPI_Info_free(&info);
    MPI_Bcast(port, MPI_MAX_PORT_NAME, MPI_CHAR, 0, MPI_COMM_WORLD);
    if (side == 1 && hrank == 0) strangers_dial(port, fds);
    MPI_Barrier(MPI_COMM_WORLD);
    if (side == 0) {
        MPI_Comm_set_errhandler(half, MPI_ERRORS_RETURN);
        ic = MPI_COMM_NULL;
        int rc = MPI_Comm_accept(port, MPI_INFO_NULL, 0, half, &ic);
        int cls = -1;
        MPI_Error_class(rc, &cls);
        CHECK(rc != MPI_SUCCESS && cls == MPI_ERR_PORT, "accept among strangers gave %d (class %d)", rc,
              cls);
        CHECK(ic == MPI_COMM_NULL, "a communicator from strangers");
    }
    MPI_Barrier(MPI_COMM_WORLD);
    for (int i = 0; i < 4; i++)
        if (fds[i] >= 0) close(fds[i]);
    MPI_Comm_free(&half);
    if (rank == 0) MPI_Close_port(port);
}

/* A listening socket on the address of the port name LIKE, its own name
 * (same address, a port of the kernel's choice) in NAME; -1 on failure. */
static int listen_beside(const char *like, char name[MPI_MAX_PORT_NAME]) {
    unsigned a, b, c, d;
    int port;
    if (sscanf(like, "%u.%u.%u.%u:%d", &a, &b, &c, &d, &port) != 5) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
    socklen_t len = sizeof at;
    if (bind(fd, (struct sockaddr *)&at, sizeof at) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (struct sockaddr *)&at, &len) != 0) {
        close(fd);
        return -1;
    }
    snprintf(name, MPI_MAX_PORT_NAME, "%u.%u.%u.%u:%d", a, b, c, d, ntohs(at.sin_port));
    return fd;
}

/* Reads len bytes from fd, waiting at most 60 s for each piece. */
static int read_bounded(int fd, void *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 60000) != 1) return -1;
        ssize_t r = read(fd, (char *)buf + got, len - got);
        if (r <= 0) return -1;
        got += (size_t)r;
    }
    return 0;
}

/* The opening the connecting group's root sends to a port, captured by the
 * accepting root at a socket of its own and handed to the connecting root
 * (world rank CROOT).  The capture's connect fails: nobody answers it. */
enum { MAX_CAPTURE = 4096, TRAILING = 8 };
static int capture(const char *port, int side, int hrank, int croot, MPI_Comm half,
                   unsigned char *out) {
    char fake[MPI_MAX_PORT_NAME] = "";
    int len = 0, ls = -1;
    if (side == 0 && hrank == 0) {
        ls = listen_beside(port, fake);
        CHECK(ls >= 0, "cannot listen beside %s", port);
    }
    MPI_Bcast(fake, MPI_MAX_PORT_NAME, MPI_CHAR, 0, MPI_COMM_WORLD);
    if (side == 1) {
        MPI_Comm ic = MPI_COMM_NULL;
        MPI_Comm_set_errhandler(half, MPI_ERRORS_RETURN);
        int rc = MPI_Comm_connect(fake, MPI_INFO_NULL, 0, half, &ic), cls = -1;
        MPI_Error_class(rc, &cls);
        CHECK(cls == MPI_ERR_PORT && ic == MPI_COMM_NULL, "connect to the capture gave %d", rc);
        MPI_Comm_set_errhandler(half, MPI_ERRORS_ARE_FATAL);
    } else if (hrank == 0 && ls >= 0) {
        struct pollfd pf = {ls, POLLIN, 0};
        int fd = poll(&pf, 1, 60000) == 1 ? accept(ls, NULL, NULL) : -1;
        uint32_t head[3];
        if (fd >= 0 && read_bounded(fd, head, sizeof head) == 0 && head[1] + sizeof head <= MAX_CAPTURE &&
            read_bounded(fd, out + sizeof head, head[1]) == 0) {
            memcpy(out, head, sizeof head);
            len = (int)(sizeof head + head[1]);
        }
        CHECK(len > 96, "captured %d bytes", len);
        if (fd >= 0) close(fd);
        close(ls);
    }
    if (hrank == 0 && side == 0) MPI_Send(&len, 1, MPI_INT, croot, 7, MPI_COMM_WORLD);
    if (hrank == 0 && side == 0) MPI_Send(out, len, MPI_BYTE, croot, 8, MPI_COMM_WORLD);
    if (hrank == 0 && side == 1) {
        MPI_Recv(&len, 1, MPI_INT, 0, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Recv(out, len, MPI_BYTE, 0, 8, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
    return len;
}

/* Replays of a captured opening of len bytes: as captured and silent after
 * it; as captured, then bytes that answer nothing, twice; and so with one
 * bit flipped at each byte from 96 to the end of those bytes.  The
 * connections stay open in fds until closed. */
static int replay(const char *port, const unsigned char *opening, int len, int *fds) {
    unsigned char stream[MAX_CAPTURE + TRAILING];
    const int total = len + TRAILING;
    memcpy(stream, opening, (size_t)len);
    memset(stream + len, 0, TRAILING);
    int n = 0;
    for (int row = -3; row < total - 96; row++) {
        const int at = row < 0 ? -1 : 96 + row;
        if (at >= 0) stream[at] ^= (unsigned char)(1u << (at % 8));
        int fd = dial(port);
        CHECK(fd >= 0, "cannot reach the port");
        if (fd >= 0) {
            const int bytes = row == -3 ? len : total;
            CHECK(write(fd, stream, (size_t)bytes) == bytes, "replay %d not written", row);
            fds[n++] = fd;
        }
        if (at >= 0) stream[at] ^= (unsigned char)(1u << (at % 8));
    }
    return n;
}

static void replays(int rank, int size) {
    MPI_Comm half, ic;
    int hrank;
    char port[MPI_MAX_PORT_NAME] = "";
    int side = halves(rank, size, &half, &hrank, port);
    static unsigned char opening[MAX_CAPTURE];
    static int fds[MAX_CAPTURE + TRAILING];
    const int len = capture(port, side, hrank, size / 2, half, opening);
    for (int round = 0; round < 2; round++) {
        int n = 0;
        if (side == 1 && hrank == 0) n = replay(port, opening, len, fds);
        MPI_Barrier(MPI_COMM_WORLD);
        if (side == 0) MPI_Comm_accept(port, MPI_INFO_NULL, 0, half, &ic);
        else MPI_Comm_connect(port, MPI_INFO_NULL, 0, half, &ic);
        int rsize = 0;
        MPI_Comm_remote_size(ic, &rsize);
        CHECK(rsize == (side == 0 ? size - size / 2 : size / 2), "remote size %d", rsize);
        ping(ic, hrank);
        MPI_Comm_disconnect(&ic);
        for (int i = 0; i < n; i++) close(fds[i]);
    }
    MPI_Comm_free(&half);
    if (rank == 0) MPI_Close_port(port);
}

static void accept_timeout(void) {
    MPI_Info info;
    MPI_Info_create(&info);
    MPI_Info_set(info, "timeout", "0");
    char port[MPI_MAX_PORT_NAME] = "";
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) MPI_Open_port(info, port);
    MPI_Info_free(&info);
    MPI_Comm ic = MPI_COMM_NULL;
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    int rc = MPI_Comm_accept(port, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic);
    int cls = -1;
    MPI_Error_class(rc, &cls);
    CHECK(rc != MPI_SUCCESS && (rc & 0x3fff) == 179, "accept time-out gave %d", rc);
    CHECK(cls == MPI_ERR_PORT, "class %d", cls);
    CHECK(ic == MPI_COMM_NULL, "a communicator after a time-out");
    if (rank == 0) MPI_Close_port(port);
}

static void join(int rank) {
    int fd = -1;
    if (rank == 0) {
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(ls, (struct sockaddr *)&a, sizeof a);
        listen(ls, 1);
        getsockname(ls, (struct sockaddr *)&a, &len);
        int port = ntohs(a.sin_port);
        MPI_Send(&port, 1, MPI_INT, 1, 0, MPI_COMM_WORLD);
        fd = accept(ls, NULL, NULL);
        close(ls);
    } else if (rank == 1) {
        int port = 0;
        MPI_Recv(&port, 1, MPI_INT, 0, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        CHECK(connect(fd, (struct sockaddr *)&a, sizeof a) == 0, "loopback connect");
    }
    if (rank > 1) return;
    MPI_Comm ic;
    int rc = MPI_Comm_join(fd, &ic);
    CHECK(rc == MPI_SUCCESS, "join: %d", rc);
    int rsize = 0;
    MPI_Comm_remote_size(ic, &rsize);
    CHECK(rsize == 1, "join remote size %d", rsize);
    int out = 10 + rank, in = -1;
    MPI_Sendrecv(&out, 1, MPI_INT, 0, 3, &in, 1, MPI_INT, 0, 3, ic, MPI_STATUS_IGNORE);
    CHECK(in == 11 - rank, "join message %d", in);
    /* The smaller identity (rank 0) accepted: it comes first in a merge. */
    MPI_Comm m;
    int mrank;
    MPI_Intercomm_merge(ic, 0, &m);
    MPI_Comm_rank(m, &mrank);
    CHECK(mrank == rank, "merged rank %d", mrank);
    MPI_Comm_free(&m);
    MPI_Comm_disconnect(&ic);
    close(fd);
}

static void close_twice(int rank) {
    if (rank != 0) return;
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    char a[MPI_MAX_PORT_NAME], b[MPI_MAX_PORT_NAME];
    MPI_Open_port(MPI_INFO_NULL, a);
    MPI_Open_port(MPI_INFO_NULL, b);
    CHECK(strcmp(a, b) != 0, "two ports, one name");
    CHECK(MPI_Close_port(a) == MPI_SUCCESS, "close");
    int cls = -1;
    MPI_Error_class(MPI_Close_port(a), &cls);
    CHECK(cls == MPI_ERR_PORT, "second close gave class %d", cls);
    MPI_Error_class(MPI_Close_port("1.2.3.4:5"), &cls);
    CHECK(cls == MPI_ERR_PORT, "unknown name gave class %d", cls);
    CHECK(MPI_Close_port(b) == MPI_SUCCESS, "the other port still closes");
    MPI_Comm none = MPI_COMM_NULL, world = MPI_COMM_WORLD;
    CHECK(MPI_Comm_disconnect(&none) == MPI_SUCCESS, "disconnect of MPI_COMM_NULL");
    MPI_Error_class(MPI_Comm_disconnect(&world), &cls);
    CHECK(cls == MPI_ERR_COMM, "disconnect of MPI_COMM_WORLD gave class %d", cls);
    CHECK(world == MPI_COMM_WORLD, "MPI_COMM_WORLD handle changed");
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const char *mode = argc > 1 ? argv[1] : "groups";
    if (!strcmp(mode, "server")) server(argv[2], rank, size);
    else if (!strcmp(mode, "client")) client(argv[2], rank);
    else if (!strcmp(mode, "groups")) groups(rank, size);
    else if (!strcmp(mode, "strangers")) strangers(rank, size);
    else if (!strcmp(mode, "replays")) replays(rank, size);
    else if (!strcmp(mode, "timeout")) accept_timeout();
    else if (!strcmp(mode, "join")) join(rank);
    else if (!strcmp(mode, "close")) close_twice(rank);
    MPI_Finalize();
    if (failures == 0 && rank == 0) printf("%s ok\n", mode);
    return failures ? 1 : 0;
}
