// What every new communicator gets before it is handed out, beyond its
// record: context ids agreed by its members, the host order with its flag
// bits, the IP ring, the node-local and node-leader sub-communicators and the
// predefined per-communicator attributes.
//
// Order in a constructor (and in MPI_Init for the predefined communicators):
// qvmp_cid_alloc, link the record, qvmp_comm_locality, qvmp_comm_makecoll
// (intracommunicators), qvmp_comm_ipring_create, qvmp_pdefcommattr_attach
// (when the routine hands the communicator to the application), then
// qvmp_comm_make_nodecomms.  qvmp_cid_alloc and qvmp_comm_make_nodecomms are
// collective over their communicator: every member calls them at the same
// step.
//
// Threads: no lock of its own; callers hold the global lock at thread level 3.
#pragma once
#include <cstdint>

struct qvmp_comm;
struct qvmp_proc;

// The IP ring of a communicator, kept in extension slot
// qvmp_comm_ext_ipring_offset; the slot owns the record and its two arrays.
struct qvmp_ipring {
    int *leaders; // one rank per host: the hosts' leaders by IPv4 address, then rank
    int *locals;  // the ranks on the caller's host, in the collective topology's order
    int nleaders;
    int nlocals;
    int local_index;     // the caller's position in locals
    int leader_index;    // the caller's position in leaders, -1 when no leader
    int leader_position; // the caller's position among the leaders in host order, -1 when no leader
};

// A member as the host order sees it: its host's IPv4 address (network
// order) and its rank.
struct qvmp_hostpair {
    unsigned char addr[4];
    int rank;
};

extern "C" {
// Context ids: up to two for the new communicator and its spares (cids holds
// at least 8 entries).  See the callers' table in the constructors.
int qvmp_cid_alloc(qvmp_comm *comm, int leader, qvmp_comm *peer, int remote_leader, int tag,
                   int mode, int two, int sock, int *cids, int *count);
// The next-context-id counter from the listed communicators.
void qvmp_cid_recount(void);

int qvmp_comm_locality(qvmp_comm *comm);
int qvmp_comm_make_nodecomms(qvmp_comm *comm);
int qvmp_comm_ipring_create(qvmp_comm *comm, qvmp_ipring **ring);
int qvmp_comm_ipring_free(qvmp_ipring *ring);
int qvmp_isIpRingLeader(int rank, const int *list, int count);
int qvmp_comm_ipring_print(qvmp_comm *comm);
int qvmp_pdefcommattr_attach(qvmp_comm *comm);

// Host order: by the four address bytes as unsigned numbers, most
// significant first, then by rank.  For qvmp_sort over qvmp_hostpair.
int qvmp_hostpair_cmp(const void *a, const void *b);
}

// The pure parts of the context-id agreement, over a combined map of 32
// words (bit c of word c/32: id c in use by some member).
// Free ids in ascending order, byte by byte, stopping after the first byte
// that brings the count to 14 or more; at most 21.  Returns the count.
int qvmp_cid_collect(const unsigned map[32], int out[21]);
// The counter's ceiling: 0x7ff0 with the small context-id space, else 0x100000.
int qvmp_cid_ceiling(void);

// The value of MPI_IO on a communicator, from the control record's
// input-output setting and the job's world id.
int qvmp_io_rank(const qvmp_comm *comm, int setting, int cwid);
// MPI_WTIME_IS_GLOBAL: 1 when every member shares the first one's job and host.
int qvmp_wtime_is_global(const qvmp_comm *comm);
