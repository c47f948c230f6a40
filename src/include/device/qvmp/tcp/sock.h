// The TCP transport: its wire unit, the per-peer read-ahead area, the send
// and receive steps the progress engine calls, and the socket utilities of
// the start-up mesh.
//
// Wire.  Every unit on a stream begins with the 40-byte header below, all
// fields little-endian.  A unit that carries more than 4 data bytes is the
// first 36 header bytes followed directly by the data, so the header's last
// four bytes (the inline field) are the data's first four; every other unit is
// the 40-byte header alone, a message of at most 4 bytes travelling in its
// inline field.  Unit kinds by flags: a start (class, plus SOCKHDR_SYNC when
// an acknowledgement is wanted) carries its data when its length is at most
// the eager limit, and nothing (a rendezvous) above it; an acknowledgement
// (SOCKHDR_ACK) names the receiving request and the request it answers; a
// body (SOCKHDR_BODY) carries a long message's data to the receiving request,
// as much of it as the acknowledgement asked for (a receive that keeps less
// than the message asks for less);
// cancel requests, cancel replies and break notices carry at most 4 bytes.
//
// Trust.  Everything in a header came from another process: it is decoded and
// checked (qvmp_sockhdr_check) before any field is used as a size, a rank or a
// handle, and request handles are only looked up among this process's active
// requests, never followed.  A peer whose stream ends or carries something
// that cannot be a unit ends the job with a message naming its rank.
//
// The mesh.  qvmp_connect_sockprocs (start-up, one thread) gives every TCP peer one
// stream: the lower rank connects to the higher rank's listening socket and
// announces its world rank as 4 bytes in network order; the higher rank files
// the stream under that rank only when the job expects a connection from it,
// from its published address, and has not had one yet.  Streams and their
// read-ahead areas live until the process ends.
//
// Threads: the steps run under the caller's global lock at thread level 3;
// nothing here locks.
#pragma once
#include "qvmp/store/envelope.h"
#include "qvmp/startup/proc.h"

#include <cstddef>
#include <cstdint>

struct qvmp_req;

// ---- the unit header ----
constexpr int QVMP_SOCKHDR_BYTES = 40;
constexpr int QVMP_SOCKHDR_LEAD = 36;   // header bytes in front of a unit's data
constexpr int QVMP_SOCK_INLINE = 4;     // data bytes the inline field holds

constexpr uint16_t SOCKHDR_SYNC = 0x0001;
constexpr uint16_t SOCKHDR_ACK = 0x0004;
constexpr uint16_t SOCKHDR_BODY = 0x0008;
constexpr uint16_t SOCKHDR_CANCEL = 0x0020;
constexpr uint16_t SOCKHDR_CANCELREPLY = 0x0040;
constexpr uint16_t SOCKHDR_BREAK = 0x0080;
constexpr uint16_t SOCKHDR_CLASS = 0xf000;
// The eager limit's floor (and default).
constexpr long QVMP_TCP_LSIZE_MIN = 16384;
// Largest message length a header may carry.
constexpr int64_t QVMP_SOCK_MAXLEN = QVMP_MSG_MAXLEN;

// A header as its fields (qvmp_sockhdr_encode/decode give the wire bytes).
struct qvmp_sockhdr {
    uint16_t flags = 0;      // 0: kind bits and the message class
    uint16_t src = 0;        // 2: the sender's rank in the communicator
    int32_t cid = 0;         // 4
    int64_t len = 0;         // 8: low word, high word
    uint64_t rreq = 0;       // 16: receiver-side request handle
    uint64_t sreq = 0;       // 24: sender-side request handle
    int32_t tag = 0;         // 32
    unsigned char data[QVMP_SOCK_INLINE] = {}; // 36: inline data
};

// What a checked header is.
enum class qvmp_sockunit {
    start_inline,     // start of at most 4 bytes, data in the header
    start_eager,      // start with 5 .. eager-limit bytes following
    start_rendezvous, // start above the eager limit, data after the acknowledgement
    ack,
    body,             // the data of a rendezvous follow
    cancel,
    cancel_reply,
    brk,
};

void qvmp_sockhdr_encode(const qvmp_sockhdr &h, unsigned char out[QVMP_SOCKHDR_BYTES]);
void qvmp_sockhdr_decode(const unsigned char in[QVMP_SOCKHDR_BYTES], qvmp_sockhdr &h);
// Checks a decoded header on its own: known flag bits, one kind at most, a
// length in range for the kind.  Null when it can be a unit (kind stored),
// otherwise a short reason for the fatal message.
const char *qvmp_sockhdr_check(const qvmp_sockhdr &h, long eager_limit, qvmp_sockunit *kind);
// True when a unit of this kind has data bytes after the first 36.
inline bool qvmp_sockunit_has_data(qvmp_sockunit k) {
    return k == qvmp_sockunit::start_eager || k == qvmp_sockunit::body;
}

// ---- the read-ahead area of one peer ----
constexpr int QVMP_PREREAD_BYTES = 16384;
// Reads of this many bytes or more get no read-ahead.
constexpr long QVMP_PREREAD_MAXWANT = 33554432;
struct qvmp_preread {
    unsigned char data[QVMP_PREREAD_BYTES];
    // Read position, write position, bytes available at the read position,
    // bytes wrapped to the start, free bytes from the write position to the
    // end, free bytes in front of the read position.  The area is refilled
    // only when empty, so nothing ever wraps.
    uint32_t rpos, wpos, avail, wrapped, freeend, freefront;
};
// Allocates an empty area; null when out of memory.
qvmp_preread *qvmp_preread_new(void);

// ---- settings (read by the device start-up) ----
extern "C" {
extern int qvmp_tcp_lsize;        // MPI_TCP_LSIZE: eager limit, at least 16384
extern int qvmp_sock_exw;         // MPI_SOCK_EXW: sends in a row without a new poll
extern int qvmp_sock_anysrc[4];   // MPI_SOCK_ANYSRC: period and window (send, other)
extern int qvmp_accept_factor;    // TDTOQWERTYHACK: accept time-out per process
extern int qvmp_tcp_corecvlimit;  // MPI_TCP_CORECVLIMIT: long bodies streaming in at once
extern int qvmp_listen_sock;
extern int qvmp_listen_port;
}

// ---- transport steps (the engine calls them, qvmp/req/engine.h) ----
extern "C" {
// One read through the peer's read-ahead area: the bytes read, 0 when the
// stream holds nothing now (or has ended: errno is then 0), -1 with errno.
long qvmp_sockread_raw(qvmp_proc *p, void *buf, long len);
// Test seam, null outside the tests (and not exported by the shipped
// library): when set, qvmp_sockread_raw asks it before each read system call on a
// peer's socket, with the bytes that call would ask for; a non-zero result is
// taken as the call's error number and nothing is read.  It lets a test make
// reads fail as Linux rarely does on TCP (ENOBUFS).
extern int (*qvmp_sock_readfault)(const qvmp_proc *p, long asked);
}

// Helpers shared by the send and receive sides.
namespace qvmp::sock {
// Puts the peer's socket into blocking (1) or non-blocking (0) mode unless it
// is in it; 0, or -1 when the mode cannot be set.
int set_mode(qvmp_proc *p, int blocking);
// Ends the job over a broken or misbehaving stream, naming the peer.
[[noreturn]] void lost(qvmp_proc *p, const char *what, const char *detail);
// The eager limit in force.
long eager_limit();
// What a receive's acknowledgement asks its sender for: a message within the
// eager limit's length; of a longer one the body bytes the receive keeps, but
// more than the eager limit (so the body stays a long message's unit), the
// rest is dropped on arrival.  The sender's body is that long.
long body_want(const qvmp_req *r);
} // namespace qvmp::sock

// ---- socket utilities ----
extern "C" {
void __init_WSAEnvironment(void);
// Reads until len bytes have arrived through the peer's read-ahead area; a
// read that moves nothing ends the loop; the bytes moved, or -1 on an error.
long qvmp_readsock(qvmp_proc *p, void *buf, long len);
int qvmp_setnodelay(int sock);
int qvmp_sock_bufsize(int sock, int size);
// A connected IPv4 stream to addr:port (network-order address), from local
// when non-zero; -1 on failure, -2 when SO_REUSEADDR cannot be set on it.
int qvmp_mkcltsock(uint32_t local, uint32_t addr, int port);
// plain: qvmp_mkcltsock; otherwise from a random local port above 5000.
int qvmp_mkcltsock_bind0(uint32_t local, uint32_t addr, int port, int plain);
// The next connection on a listening socket within seconds (negative: no
// wait); -1 on time-out (errno ETIMEDOUT) or failure, -2 when SO_REUSEADDR
// cannot be set on the result.
int qvmp_accept_timeout(int sock, int seconds);
}

// The IPv4 address (network order) of a process entry.
inline uint32_t qvmp_proc_ipv4(const qvmp_proc *p) {
    uint32_t a;
    __builtin_memcpy(&a, p->addr + 12, 4);
    return a;
}

// The answer the mesh gives to a rank announced on an accepted connection.
enum class qvmp_announce {
    ok,
    bad_rank,        // outside the world, or this process
    not_expected,    // not a TCP peer of lower rank
    duplicate,       // that rank has a stream already
    wrong_address,   // the connection does not come from its address
};
// Pure check of an announcement: the announced rank, this process's rank,
// the world's entries, and the connection's source address.
qvmp_announce qvmp_check_announce(int rank, int myrank, const qvmp_proc *entries, int nprocs,
                                  uint32_t from);
