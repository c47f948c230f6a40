// The collective topology of a communicator and the shared collective areas.
//
// Shared collective areas: at MPI_Init (after the predefined communicators
// exist) qvmp_comm_makepouch gives every process one 64 KB area in its own
// shared slice and fills qvmp_colldata, indexed by world rank, with the
// address here of the area of every process reached through shared memory
// (null for the others).  Each process writes only its own area.  The array
// lives until MPI_Finalize calls qvmp_comm_freepouch.  The area's pages are
// left to its first use: an idle rank keeps none of its 64 KB resident.  So
// that no first touch meets a full /dev/shm, mpirun counts every rank's area
// in the room it requires before the job starts, and the owner backs its
// area (qvmp_coll_area_back) before the first collective that writes it;
// every other member touches it only after that.  At thread level 3 two
// threads of a process may be inside collectives of two communicators at
// once, each giving the global lock up while it waits, so there a member
// gives each communicator built after its process's area an area of its
// own, just after its flag block (below), where its heap has room; the
// process's area serves the others (the world's).  Every member learns from
// each other member's block which of the two that member writes.
//
// Collective topology: qvmp_comm_makecoll runs qvmp_collinit for every new
// intracommunicator (MPI_COMM_WORLD included).  For two or more members it
// sorts them into host order (job key, host id, node id, rank), builds the
// record below with three nested binomial trees (local, node, host) for every
// possible root, stores it in extension slot 1, and gives each member an
// flag block (below) in its shared slice whose address every member of the
// host learns.  qvmp_collinit is collective over the communicator: the
// members of one host exchange messages (tag 0) on it, so it must already be
// linked.  qvmp_collfree releases the record and the communicator's extension
// table; the flag block goes back to the heap once every member of the host
// has released its record too, since a slower member may still wait on a
// word of it after this one has left the communicator's last collective.
//
// Host id is the process entry's shared-memory domain (equal values share
// memory); node id is its locality domain.
//
// Threads: no lock of its own; callers hold the global lock at thread level 3
// (communicator construction and release, MPI_Init).
#pragma once
#include <cstddef>
#include <cstdint>

struct qvmp_comm;
struct qvmp_proc;

// Size of each process's shared collective area.
constexpr int QVMP_COLLDATA_SIZE = 65536;

// One level of a binomial tree.  Position 0 of ranks is the level's root;
// position i has the parent i with its lowest set bit cleared and the
// children i + 2^k for k below mylevel that are below count.
struct qvmp_hcube {
    int count;   // members in this level's group
    int myidx;   // the caller's position in ranks, -1 when it takes no part
    int mylevel; // trailing zero bits of myidx, at most the level's dimension; -1 with myidx -1
    int *ranks;  // count comm ranks
};

// The three levels seen from the caller for one root; the rank lists follow
// the record (local, node, host).
struct qvmp_colllayout {
    qvmp_hcube local; // my node's members in host order, the root in front when on my node
    qvmp_hcube node;  // one head per node of my host, the root's node in front when on my host
    qvmp_hcube host;  // one head per host, the root's host in front
};

// Each member's flag block in its shared slice: the two fan flag columns
// (words 0 and 1, stored by the member's parent too), on a cache line of
// their own the lockdown words that only the member stores (entered, passed),
// and the released count that every member of the host adds one to as it
// releases its record (the block goes back to the heap only once all have).
// The rest of the first line, stored by the member alone, carries the small
// allreduce of one node: its count of those calls (word 2) and two slots of
// a call number and up to 16 bytes of data (words 4 and 10, data 8 bytes on),
// where the allreduce of ranks that share processors leaves its own too.
// The third line, stored by the member alone, carries the broadcasts it roots
// on one host: two slots (words 32 and 40) of a call number and up to 24
// bytes of data (8 bytes on); the fourth its count of those broadcasts done
// (word 48), which a root reads before it writes a slot or its area again.
// In the block of rank 0 only, the rest of the fourth line serves the small
// allreduce of ranks that share processors: the count of members that
// arrived at it, added to by every member (word 52), and its result: the
// call number, the rank that published it and up to 16 bytes of data (word
// 56, data 8 bytes on).  The
// second half, stored by the member alone, carries the broadcasts it roots
// where the ranks share processors: eight slots of eight words from word 64,
// laid out as the two of the third line.  Word 20, stored once by the member
// before the blocks' addresses are exchanged, is 1 when the member's area of
// this communicator follows the block (QVMP_FLAGBLOCK_BYTES on), else 0.
// Word 3, stored by the member alone, is the fan step of the last reduction
// fan-in in which it read its children's flag words and areas: a child that
// handed its part up returns at once and waits for that count to reach its
// step only before it writes its word or its area again.
constexpr int QVMP_FLAGBLOCK_BYTES = 512;
constexpr int QVMP_FLAGBLOCK_TAKEN = 3;
constexpr int QVMP_FLAGBLOCK_LINECALL = 2;
constexpr int QVMP_FLAGBLOCK_LINESLOT = 4;
constexpr int QVMP_FLAGBLOCK_SLOTWORDS = 6;
constexpr int QVMP_FLAGBLOCK_SLOTBYTES = 16;
constexpr int QVMP_FLAGBLOCK_LOCKDOWN = 16;
constexpr int QVMP_FLAGBLOCK_OWNAREA = 20;
constexpr int QVMP_FLAGBLOCK_RELEASED = 24;
constexpr int QVMP_FLAGBLOCK_POST = 32;
constexpr int QVMP_FLAGBLOCK_POSTWORDS = 8;
constexpr int QVMP_FLAGBLOCK_POSTBYTES = 24;
constexpr int QVMP_FLAGBLOCK_DONE = 48;
constexpr int QVMP_FLAGBLOCK_ARRIVED = 52;
constexpr int QVMP_FLAGBLOCK_RESULT = 56;
constexpr int QVMP_FLAGBLOCK_DEEPPOST = 64;
constexpr int QVMP_FLAGBLOCK_DEEPSLOTS = 8;
static_assert(QVMP_FLAGBLOCK_POST + 2 * QVMP_FLAGBLOCK_POSTWORDS <= QVMP_FLAGBLOCK_DONE &&
                  QVMP_FLAGBLOCK_DONE < QVMP_FLAGBLOCK_BYTES / 4,
              "the broadcast's slots and its done count lie on lines of their own");
static_assert(QVMP_FLAGBLOCK_DONE < QVMP_FLAGBLOCK_ARRIVED &&
                  QVMP_FLAGBLOCK_ARRIVED < QVMP_FLAGBLOCK_RESULT &&
                  QVMP_FLAGBLOCK_RESULT + 2 + QVMP_FLAGBLOCK_SLOTBYTES / 4 <= QVMP_FLAGBLOCK_BYTES / 4,
              "the counted allreduce's words follow the done count in the block");
static_assert(QVMP_FLAGBLOCK_RESULT + 2 + QVMP_FLAGBLOCK_SLOTBYTES / 4 <= QVMP_FLAGBLOCK_DEEPPOST &&
                  QVMP_FLAGBLOCK_DEEPPOST + QVMP_FLAGBLOCK_DEEPSLOTS * QVMP_FLAGBLOCK_POSTWORDS <=
                      QVMP_FLAGBLOCK_BYTES / 4 &&
                  (QVMP_FLAGBLOCK_DEEPSLOTS & (QVMP_FLAGBLOCK_DEEPSLOTS - 1)) == 0,
              "the deep broadcast slots, a power of two of them, fill the block's second half");
static_assert(QVMP_FLAGBLOCK_LINECALL < QVMP_FLAGBLOCK_TAKEN &&
                  QVMP_FLAGBLOCK_TAKEN < QVMP_FLAGBLOCK_LINESLOT,
              "the taken count lies between the line count and the line slots");
static_assert(QVMP_FLAGBLOCK_LINESLOT + 2 * QVMP_FLAGBLOCK_SLOTWORDS <= 16,
              "the small allreduce's slots lie in the block's first cache line");

static_assert(QVMP_FLAGBLOCK_LOCKDOWN + 2 <= QVMP_FLAGBLOCK_OWNAREA &&
                  QVMP_FLAGBLOCK_OWNAREA < QVMP_FLAGBLOCK_RELEASED,
              "the own-area word lies beside the lockdown words, read only at set-up");

// What a member left in one half of a collective area of its own for the
// readers of a broadcast it rooted on the communicator of t (t null:
// nothing): done once every member but me of the n has done call.
struct qvmp_arealoan {
    const struct qvmp_colltopo *t;
    int me, n;
    int32_t call;
};

// What a member handed up to its parent in a reduction fan-in (t null:
// nothing pending): its flag word and area are free again once the parent's
// taken count (taken) has reached step seq.
struct qvmp_handup {
    const struct qvmp_colltopo *t;
    const int32_t *taken;
    int32_t seq;
};

// Locality tag of a member relative to the caller.
enum : int { QVMP_TAG_NODE = 0, QVMP_TAG_HOST = 1, QVMP_TAG_REMOTE = 2 };

struct qvmp_colltopo {
    int32_t **flagwords;  // per comm rank: that member's flag block here, or null
    qvmp_colllayout *cur; // layout of cur_root
    int seq;              // fan sequence counter
    int dim;              // smallest d with 2^d >= size
    int listlen;          // ints of rank lists per layout (even)
    int cur_root;         // root of cur
    int leader;           // my host's leader under the layout current before the last switch
    int lastcol;          // flag column of the last local-level or flat fan-out
    qvmp_hcube flat;      // the whole communicator in rank order
    int *tags;            // locality tag of each comm rank
    char *layouts;        // per-root layouts, root 0 first, qvmp_colltopo_stride bytes each
    int myhost;           // index of my host in root 0's host list
    int *hostcount;       // members per host, in the host order of root 0's layout
    int **hostranks;      // per host, its comm ranks in ascending order
    // Beyond the shared description: what the release needs.
    int size;        // members
    int nhosts;      // entries of hostcount and hostranks
    int32_t *myflag; // own flag block, or null without flag blocks
    // What the posted broadcast learns as it goes, in this process only: which
    // of its roads every member can take (judged at the first call, 0 until
    // then), and the least count of calls done that it last read of the other
    // members, or its own count after a step that met every member (a
    // barrier, the root of a reduce), which spares the reads of every later
    // wait it already covers.
    mutable int8_t post_reach;
    mutable int32_t post_seen;
    // Per comm rank: that member's collective area of this communicator here,
    // or null where its process's area serves (null without any such area).
    char **areas;
    // What this process left in the halves of its own area of this
    // communicator, as the process-wide record does for the process's area.
    mutable qvmp_arealoan loans[2];
    // What this process last handed up on this communicator: [0] for its
    // column-0 flag word, [1] for its own area of this communicator (the
    // process-wide area keeps a record of its own).
    mutable qvmp_handup handed[2];
    // Who reads this process's line slot of the last lines call that used
    // it, per slot (call parity): 0 nobody once this process has finished
    // the call (or no call yet), -1 every other member, r + 1 the root r of
    // a reduce.
    mutable int32_t line_reader[2];
    // The count of lines calls begun that member line_seen_rank (-1: none)
    // was last seen at, which spares the checks of it that it covers.
    mutable int32_t line_seen_rank;
    mutable int32_t line_seen_call;
};

// Bytes of one per-root layout: the three levels and listlen ints.
inline size_t qvmp_colltopo_stride(int listlen) {
    return sizeof(qvmp_colllayout) + sizeof(int) * static_cast<size_t>(listlen);
}
inline qvmp_colllayout *qvmp_colltopo_layout(const qvmp_colltopo *t, int root) {
    return reinterpret_cast<qvmp_colllayout *>(t->layouts +
                                               qvmp_colltopo_stride(t->listlen) * size_t(root));
}

// The root switch that every shared-memory collective with a root makes
// before its first fan step.
inline void qvmp_colltopo_switch_root(qvmp_colltopo *t, int root) {
    if (!t || root == t->cur_root) return;
    t->leader = t->cur->node.ranks[0];
    t->cur = qvmp_colltopo_layout(t, root);
    t->cur_root = root;
}

// A member as the host-order sort sees it.
struct qvmp_collpair {
    int rank;
    qvmp_proc *proc;
};

extern "C" {
// Per world rank: the shared collective area of that process here, or null.
extern void **qvmp_colldata;

int qvmp_comm_makepouch(void);
// Gives the process's area its pages at its first use: at the first claim
// of it, or before the program's first block of the heap (MPI_Alloc_mem),
// which must not take the room counted for it.  0 (also for a job of one,
// whose area is private, and once done), or QVMP_ERR_NO_MEM with a message
// when /dev/shm has no room left for it.  A communicator's own area is
// backed when it is made.
int qvmp_coll_area_back(void);
// MPI_Finalize, after the last communicator release: frees the private area
// of a job of one, the array and the list of flag blocks set aside (the
// shared areas and blocks go with their slices).
void qvmp_comm_freepouch(void);

int qvmp_collinit(qvmp_comm *comm);
int qvmp_collfree(qvmp_comm *comm);
int qvmp_coll_multihost(qvmp_comm *comm);
int qvmp_coll_multinode(qvmp_comm *comm);
int qvmp_coll_dump(qvmp_comm *comm);

// Words of the record qvmp_coll_interconnect fills.
enum { QVMP_COLLIC_WORDS = 10, QVMP_COLLIC_CLASS = 0, QVMP_COLLIC_NCPUS = 8 };
// Describes where a communicator's members are reached for the collective
// algorithms: result[QVMP_COLLIC_CLASS] the interconnect class (the codes of
// qvmp_coll_interconnect_str), result[QVMP_COLLIC_NCPUS] this machine's
// processors (0 when /proc/cpuinfo cannot be read); the other words are 0.
void qvmp_coll_interconnect(qvmp_comm *comm, int32_t result[QVMP_COLLIC_WORDS]);
// The pure parts: the class of n connection methods under the control
// segment's interconnect bits; the "processor" lines of a cpuinfo file (-1
// when it cannot be opened).
int qvmp_coll_interconnect_class(const int *methods, int n, uint32_t icbits);
int qvmp_cpuinfo_processors(const char *path);

// Host order of (rank, process entry) pairs, for qvmp_sort.
int qvmp_collinit_cmp(const void *a, const void *b);
// Smallest d >= 0 with 2^d >= n; -1 for n <= 0.
int qvmp_hcube_dim(int n);
// Highest set bit among the lowest count bits of value; -1 when none or count <= 0.
int qvmp_hcube_topbit(int value, int count);

void *qvmp_coll_malloc(size_t size);
void *qvmp_coll_realloc(void *p, size_t size);
void qvmp_coll_free(void *p);
}

// The pure part of qvmp_collinit: the record of a communicator of size
// members (size >= 2) seen from myrank, without flag blocks (every flagwords
// entry null), not stored anywhere.  host_members, when given, receives an
// allocated list of the members of the caller's host in host order
// (qvmp_coll_free it) and *nhost_members its length.  Returns 0 or 144.
int qvmp_colltopo_build(int size, int myrank, qvmp_proc *const *procs, qvmp_colltopo **out,
                        int **host_members, int *nhost_members);
// Frees a record made by qvmp_colltopo_build (not the flag block).
void qvmp_colltopo_release(qvmp_colltopo *t);
