// The daemon-forwarded transport: messages to peers of connection method 4
// travel as fixed-size fragments through the daemon area of this host's
// control segment, which the daemons (here: mpirun's relay) carry to the
// destination's inbound queue.
//
// A fragment is one 16384-byte slot of the pool: a 128-byte header (layout
// in qvmp/startup/ctlseg.h, F_*) and at most P payload bytes, P being the control
// segment's fragment payload word.  A short standard send is one type-0
// fragment; a synchronous or long one starts with a type-1 fragment (its first
// P bytes) that the receiver answers with a type-3 acknowledgement naming the
// receiving request, and a long one then sends type-0 body fragments to it.
// Receivers return one credit (type 2) for every threshold's worth of
// fragments; a sender keeps at most the flow-control limit of uncredited
// fragments per peer, and sends to one peer leave in the order they started.
//
// The queues (outbound and inbound, each {lock, free count, queued count,
// capacity} with a free and a queued array of slot indexes) are shared with
// the daemon and every process of the host: every change happens under the
// queue's spin lock, the array written before the count with a full barrier
// between.  A slot's contents are written before its index is queued and
// read only after the index is removed.
//
// Trust: slot indexes and counts read from the queues are checked against the
// pool before use; a fragment's lengths, type and class are checked as a
// whole (qvmp_fraghdr_check); its sender is found by process id and address
// among the known processes; request handles are looked up among this
// process's active requests, never followed.  Anything else ends the job
// naming the sender.
//
// Threads: the steps run under the caller's global lock at thread level 3.
#pragma once
#include "qvmp/startup/ctlseg.h"
#include "qvmp/store/envelope.h"
#include "qvmp/startup/proc.h"

#include <cstddef>
#include <cstdint>

struct qvmp_req;

// Packet types.
enum : uint32_t {
    FRAG_EAGER = 0,        // whole short message, or a body fragment of a long one
    FRAG_ENVACK = 1,       // envelope that wants an acknowledgement
    FRAG_CREDIT = 2,
    FRAG_ACK = 3,
    FRAG_CANCEL = 4,
    FRAG_CANCEL_YES = 5,
    FRAG_CANCEL_NO = 6,
    FRAG_DAEMON_BODY0 = 110, // from the job daemon: body data (110 to 112)
    FRAG_DAEMON_BODY2 = 112,
    FRAG_DAEMON_ACK = 113,
    FRAG_OS_LOCK = 114,    // one-sided requests to the target process
    FRAG_OS_UNLOCK = 115,
    FRAG_OS_GET = 116,
    FRAG_OS_PUT = 117,
    FRAG_SPAWN = 123,
};

// A fragment header as its fields.
struct qvmp_fraghdr {
    uint32_t type = 0;
    uint32_t payload = 0;
    unsigned char src_addr[16] = {};
    int64_t src_pid = 0;
    unsigned char dst_addr[16] = {};
    int64_t dst_pid = 0;
    uint64_t sreq = 0;     // 56: sender-side request handle
    uint64_t rreq = 0;     // 64: receiver-side request handle
    int64_t total = 0;     // 72: message length
    int32_t rank = 0;      // 80: the sender's rank in the communicator
    int32_t tag = 0;
    int64_t cid = 0;       // 88
    uint32_t msgclass = 0; // 96
};

void qvmp_fraghdr_encode(const qvmp_fraghdr &h, void *slot);
void qvmp_fraghdr_decode(const void *slot, qvmp_fraghdr &h);
// Checks a received header on its own against the payload size P: a known
// type, a payload within P and within what the type allows, a length and a
// class in range.  Null when usable, otherwise a short reason.
const char *qvmp_fraghdr_check(const qvmp_fraghdr &h, uint32_t payload_max);

// The daemon area as this process uses it (set on first use from the
// control segment, or by a test with qvmp_commd_use).
struct qvmp_commd_area {
    char *outq = nullptr, *inq = nullptr;  // queue headers
    uint32_t *outfree = nullptr, *outqueued = nullptr, *infree = nullptr, *inqueued = nullptr;
    char *pool = nullptr;
    size_t slots = 0;          // slots in the pool
    char *pairs = nullptr;     // pair of local rank k at pairs + 8k
    uint32_t payload = 0;      // P
    int32_t ack_threshold = 0; // fragments per credit
    int32_t flow_limit = 0;    // uncredited fragments per peer
};
// Makes the area of this process's control segment current: 0, or -1 after a
// message when the segment's daemon words cannot be used.
int qvmp_commd_setup(void);
// Makes a given area current (tests); an area without a pool makes none
// current.
void qvmp_commd_use(const qvmp_commd_area &a);
const qvmp_commd_area &qvmp_commd_current(void);

extern "C" {
// Takes a free slot of a queue (last in, first out): 1 with *index set, 0
// when none is free, -1 when the queue's words are out of range.
int qvmp_commd_getfrag(char *queue, uint32_t *free_array, uint32_t *index);
// Puts index at the end of the queue's array (count word at count_off),
// adding amount to *counter when given; 0 or -1.
int qvmp_commd_fragput(char *queue, size_t count_off, uint32_t *array, uint32_t index, uint32_t *counter,
                  int amount);
// Removes position pos of an array of *count entries (the caller holds the
// queue's lock); 0.
int qvmp_commd_fragremove(uint32_t *count, uint32_t *array, uint32_t pos);
// The process entry that sent a fragment; fatal when it is unknown.
qvmp_proc *qvmp_commdfragtoproc(const void *frag);
int qvmp_commdrecvbody(qvmp_req *r, const void *frag);
int qvmp_commdrecvack(qvmp_req *r, const void *frag);
// Where the body of a receive's message ends: at what the receive keeps (its
// acknowledgement asks the sender for that much), or for a request to the
// job daemon at its length.
long qvmp_commd_body_end(const qvmp_req *r);
}

// The slot of an index (the caller has checked it against the pool).
inline char *qvmp_commd_slot(uint32_t index) {
    return qvmp_commd_current().pool + size_t(index) * qvmp::ctl::FRAG_SLOT;
}
// The slot of an index taken from the outbound free array, its first bytes
// backed for this process to write a fragment of that many bytes into: the
// pool's pages come at their first use (qvmp_shm_back_or_end; without room
// in /dev/shm the process ends with the error).
char *qvmp_commd_slot_out(uint32_t index, size_t bytes);
// This process's pair of words: [0] fragments it queued outbound, [1]
// fragments queued inbound for it.
uint32_t *qvmp_commd_pair(void);
