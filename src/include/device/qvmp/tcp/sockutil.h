// Socket utilities of the start-up: the process's listening socket and the
// mesh of TCP streams between peers that reach each other by TCP.
#pragma once
#include <cstdint>

struct qvmp_proc;

extern "C" {
// Starts the socket layer once per process (nothing to start on Linux).
void __init_WSAEnvironment(void);
// A listening IPv4 stream socket on any local address and the port (any free
// port when negative); the bound port goes to *port_out.  -1 on failure.
int qvmp_mksrvsock(int port, int *port_out);
// The same on one local address (network order).
int qvmp_mksrvsock_on(uint32_t addr, int port, int *port_out);
// Opens the process's listening socket for its peers on the address the job
// gives it (the loopback when none), in place of any open one, and sets the
// port to publish.  Stops the process when no socket can be made.
void qvmp_open_listener(uint32_t addr);
// One connected stream per TCP peer; 0, or -1 after a message.
int qvmp_connect_sockprocs(void);
// Debugger interface: names the queue-display library, fills the layout table.
int qvmp_tv_init(void);
extern char MPIR_dll_name[2048];
// The record layouts a message-queue debugger reads, filled by qvmp_tv_init:
// the sizes of an int and a pointer; the communicator's size and the offsets
// of its list link, context id, size, rank, name and member list; the
// request's size and the offsets of its list link, buffer, count, datatype,
// peer, tag, matched source, matched tag, length, kind, flags, message class
// and context id; the stored envelope's size and the offsets of its list
// link, context id, tag, source and length.
constexpr int QVMP_TV_LAYOUT_WORDS = 29;
extern int qvmp_tv_layout[QVMP_TV_LAYOUT_WORDS];
extern int MPI_DEBUG_CONT;
extern int mpi_debug_cont;
}

extern "C" {
// Files a connected stream on an entry, ready for the transport: blocking
// mode word, its read-ahead area, no unit in transfer and no mark of an
// earlier stream.  0, or -1 when the area cannot be had (no message).
int qvmp_sock_file(qvmp_proc *p, int fd);
// The blocking two-way exchange over an entry's socket: the active side
// writes first, the passive side reads first.  0, or -1 after a message.
int qvmp_sock_exchange(qvmp_proc *p, const void *out, int outlen, void *in, int inlen);
}

namespace qvmp::tcp {
// Waits until fd is readable, at most seconds (negative: no bound), with a
// progress pass every few milliseconds: a process that waits in a handshake
// with a process of another job still consumes what its own job's processes
// send it and returns their credits, which with few envelope slots per peer
// they need before they can send it more (and reach the handshake
// themselves).  False on a time-out (errno ETIMEDOUT) or a failure.
bool wait_readable(int fd, int seconds);
} // namespace qvmp::tcp
