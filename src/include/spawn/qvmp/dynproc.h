// Dynamic processes: ports, the handshake between the roots of two jobs, the
// intercommunicator built from it, the connections to processes of other
// jobs, the spawn request to the job daemon, and their release.
//
// Ports.  A port is a listening TCP socket of this process named
// "a.b.c.d:port".  Open ports sit in qvmp_port_list (a sentinel-headed,
// doubly linked list in opening order) with their count; they change only
// under the global lock.  An accept holds a reference on its port for the
// whole wait, so a close from another thread never frees it under the
// accept.
//
// Handshake, on one TCP connection: the connect side sends a 4-byte length
// and its peer description (qvmp/comm_build.h), the accept side answers the
// same way, then, when the connect side compares environments, the connect
// side sends a 4-byte length and its list of name\0value\0 pairs.  Word 2 of
// each description carries the sender's comparison mode.  Everything read
// from the other job is checked before use: a description must be exactly
// the header plus the announced members, with the leader among them.
//
// Connections.  Processes of other jobs live in world records of their own
// (qvmp/startup/world.h); a connected one has method 3 (TCP), a socket, a read-ahead
// area, and a place in the progress engine's process table, so that the
// engine polls it like a start-up peer.  The only authentication of a
// connection that arrives on the listening socket is its 8-byte id message
// (rank and process id low word), which suits a cluster's trusted network.
//
// Threads: all of it runs under the global lock at thread level 3; the
// handshake gives the lock up while it waits on a socket.
#pragma once
#include "mpi.h"
#include "qvmp/platform.h"
#include "qvmp_codes.h"

#include <cstddef>
#include <cstdint>

struct qvmp_comm;
struct qvmp_proc;
struct qvmp_group;

struct qvmp_port {
    int sock;
    int port;
    int timeout;        // seconds an accept waits; -1: for ever
    int refcount;
    char name[64];
    qvmp_port *next, *prev;
};

extern "C" {
extern qvmp_port qvmp_port_list;
extern int qvmp_nports;

// MPI_Comm_disconnect's release of a communicator whose members have just
// met in a barrier of their own (a window's, before its attributes are
// deleted): it waits for its pending operations but makes no
// synchronisation of its own, so a member whose free failed after that
// barrier keeps no other member waiting.
int qvmp_comm_disconnect_met(MPI_Comm *comm);

// Comparison mode 0, 1 or 2 and, when len is not null, the list's length.
int qvmp_envcompare_mode(int *len);
// The two ends of the handshake.  On success the remote description (heap,
// the caller frees it with QVMP_FREE), its length and the connected socket;
// on failure none of them.
int qvmp_port_connect(const char *name, void *own, int ownlen, void **remote, int *rlen,
                      int *sock);
int qvmp_port_accept(const char *name, void *own, int ownlen, MPI_Info info, void **remote,
                     int *rlen, int *sock);

// Connect (side 1) or accept (side 0) over comm with the given root: the
// same code on every member.
int qvmp_create_intercomm(int side, const char *port, MPI_Info info, int root, qvmp_comm *comm,
                          MPI_Comm *out);
int qvmp_connect_procs(int side, MPI_Info info, int rank, qvmp_group *group);
int qvmp_sockconnect_proc(qvmp_proc *p, int rank, qvmp_group *group);
void qvmp_disconnect_proc(qvmp_proc *p);
}

namespace qvmp::dyn {

// Largest member count a description from another job may announce.
constexpr int kMaxRemote = 65536;

// Checks a description as it arrives (before any field is used): 0 or 54.
int remote_desc_check(const void *buf, long len);

// The i-th remote member (0 <= i < m) a process of rank `rank` visits for
// its device connection, m being the larger of the two sides' sizes; a
// result beyond the remote size is skipped.  The connect side (side 1) of
// rank c visits (c + i) mod m, the accept side of rank a visits (a - i)
// mod m: the pair (c, a) comes at step (a - c) mod m on both sides, so all
// pairs are taken in one order common to every process, and each blocking
// exchange finds its partner also when the two sides differ in size.
int visit_order(int side, int rank, int i, int m);

// Whole transfers on a socket (qvmp_sock_write, qvmp_sock_read), each wait
// of a receive bounded by seconds (negative: no bound).
inline long send_full(int fd, const void *buf, long len) { return qvmp_sock_write(fd, buf, len); }
inline long recv_full(int fd, void *buf, long len, int seconds) {
    return qvmp_sock_read(fd, buf, len, seconds < 0 ? -1 : seconds * 1000);
}

// The spawn request text: one line per command (see the daemon's parser in
// the launcher).  Items are separated by single blanks; an item that holds a
// blank, or is empty, is enclosed in double quotes; a value that holds a
// double quote or a newline cannot be carried and gives 12.
struct spawn_cmd {
    const char *command;
    char **argv;        // null-terminated, or null
    int maxprocs;
    MPI_Info info;      // or MPI_INFO_NULL
};
int build_spawn_text(const spawn_cmd *cmds, int count, const char *hostname, char **text,
                     size_t *len);
// The whole request block: header words, port name, text.
int build_spawn_request(const spawn_cmd *cmds, int count, const char *port, const char *hostname,
                        void **req, int *len);

} // namespace qvmp::dyn
