// Collectives over point-to-point messages: what the whole set shares
// (tags, single transfers, batches of persistent requests, scratch memory),
// the barrier and the broadcast.
//
// Traffic between clients goes through each client's master; a job has a
// single client, where the barrier is every rank meeting rank 0 and the
// broadcast is the root sending to every other rank directly.
#include "qvmp/alloc.h"
#include "qvmp/coll_pt2pt.h"
#include "qvmp/coll_pt2pt_util.h"
#include "qvmp/coll_shm.h"
#include "qvmp/comm.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/f2c.h"
#include "qvmp/flags.h"
#include "qvmp/pack.h"
#include "qvmp/startup/proc.h"
#include "qvmp/req/req.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

namespace qvmp::pt2ptcoll {

// The fixed tag is used only with several clients; with a single client the number of the routine
// being run is the tag. So the barrier's `tag(110)` gives 110 with two clients, but the current
// routine's number with one. Both ends of a transfer must arrive at the same value or their
// messages never match.
int tag(int fixed) {
    if (qvmp_nclients > 1 && fixed >= 0) return fixed;
    // a nested use without an outer routine (never from the entries) keeps
    // the fixed tag so that the value stays a valid tag
    return qvmp_current_routine >= 0 ? qvmp_current_routine : (fixed >= 0 ? fixed : 0);
}

long coll_xsize() {
    // the word comes from the launcher: a value below 0 would make every
    // size look small
    long v = qvmp_shmem.ctl ? qvmp::ctl::get32(qvmp_shmem.ctl, qvmp::ctl::COLL_XSIZE) : 1024;
    return v < 0 ? 0 : v;
}

int coll_maxlinear() {
    int v = qvmp_shmem.ctl ? qvmp::ctl::get32(qvmp_shmem.ctl, qvmp::ctl::COLL_MAXLINEAR) : 4;
    // Values below 1 are raised to 1, so a lone master takes the linear path and the trees run
    // with two or more masters.
    return v < 1 ? 1 : v;
}

void *zero_buf() { return qvmp_flinteroperate ? qvmp_f_mpi_bottom : nullptr; }

namespace {
// A failed wait leaves its request behind: cancel it first in high
// availability, then free it.
int wait1(MPI_Request *req, MPI_Status *status) {
    // Callers may pass a null status, so the wait then writes into a local one.
    MPI_Status local;
    int rc = TMPI_Wait(req, status ? status : &local);
    if (rc != 0 && *req != MPI_REQUEST_NULL) {
        if (qvmp_hamode) TMPI_Cancel(req);
        TMPI_Request_free(req);
    }
    // The wait's own error is reported; results of the cancel and the free are dropped.
    return rc;
}
} // namespace

int send1(const void *buf, long count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
    MPI_Request req = MPI_REQUEST_NULL;
    if (int rc = TMPI_LONG_Isend(buf, count, type, dest, tag, comm, &req)) return rc;
    return wait1(&req, nullptr);
}

int recv1(void *buf, long count, MPI_Datatype type, int src, int tag, MPI_Comm comm,
          MPI_Status *status) {
    MPI_Request req = MPI_REQUEST_NULL;
    if (int rc = TMPI_LONG_Irecv(buf, count, type, src, tag, comm, &req)) return rc;
    return wait1(&req, status);
}

Batch::~Batch() {
    clean();
    QVMP_FREE(reqs_);
    QVMP_FREE(stats_);
}

// Only entries below `n_` are released, and null ones are skipped, so this works on an empty batch
// and on one whose requests are partly freed.
void Batch::clean() {
    for (int i = 0; i < n_; i++)
        if (reqs_[i] != MPI_REQUEST_NULL) qvmp_reqclean(reqs_[i]);
    n_ = 0;
}

int Batch::reserve(int n) {
    // Leftover requests are released first, because `clean()` still reads the array freed next.
    clean();
    QVMP_FREE(reqs_);
    QVMP_FREE(stats_);
    cap_ = 0;
    // At least one cell is requested, so a null result means failure even for `n` of 0. After a
    // failure `cap_` stays 0 and a later `send()` or `recv()` returns an error instead of writing.
    reqs_ = static_cast<MPI_Request *>(QVMP_MALLOC(sizeof(MPI_Request) * size_t(n > 0 ? n : 1)));
    stats_ = static_cast<MPI_Status *>(QVMP_MALLOC(sizeof(MPI_Status) * size_t(n > 0 ? n : 1)));
    if (!reqs_ || !stats_) return QVMP_ERR_MALLOC;
    cap_ = n;
    return 0;
}

// Sets up a persistent request only; nothing moves until `run()`, so the buffer must stay valid
// until then. An entry counts once its init has succeeded, and one failure drops the whole batch.
int Batch::send(const void *buf, long count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
    if (n_ >= cap_) return QVMP_ERR_INTERN;
    reqs_[n_] = MPI_REQUEST_NULL;
    int rc = TMPI_LONG_Send_init(buf, count, type, dest, tag, comm, &reqs_[n_]);
    if (rc != 0) {
        clean();
        return rc;
    }
    n_++;
    return 0;
}

int Batch::recv(void *buf, long count, MPI_Datatype type, int src, int tag, MPI_Comm comm) {
    if (n_ >= cap_) return QVMP_ERR_INTERN;
    reqs_[n_] = MPI_REQUEST_NULL;
    int rc = TMPI_LONG_Recv_init(buf, count, type, src, tag, comm, &reqs_[n_]);
    if (rc != 0) {
        clean();
        return rc;
    }
    n_++;
    return 0;
}

// Starts all requests together, waits for them and frees them. The batch ends up empty but keeps
// its capacity, so it can be filled again without another `reserve()`.
int Batch::run() {
    if (n_ == 0) return 0;
    if (int rc = TMPI_Startall(n_, reqs_)) {
        clean();
        return rc;
    }
    if (int rc = TMPI_Waitall(n_, reqs_, stats_)) {
        // `clean()` sets `n_` to 0, so the count is saved for the scan of the statuses, which
        // `clean()` leaves alone.
        int n = n_;
        clean();
        // This code only says that the cause is in the statuses, so the first nonzero one is
        // returned in its place.
        if (rc == QVMP_ERR_IN_STATUS)
            for (int i = 0; i < n; i++)
                if (stats_[i].MPI_ERROR != 0) return stats_[i].MPI_ERROR;
        return rc;
    }
    for (int i = 0; i < n_; i++) {
        if (int rc = TMPI_Request_free(&reqs_[i])) {
            clean();
            return rc;
        }
    }
    n_ = 0;
    return 0;
}

Mem::~Mem() { QVMP_FREE(p); }

Members::~Members() { QVMP_FREE(list); }

int Members::load(int num, MPI_Comm comm) {
    QVMP_FREE(list);
    list = qvmp::locals_to_master(num, comm);
    count = qvmp::num_master_locals(num, comm);
    return list ? 0 : QVMP_ERR_MALLOC;
}

// An earlier block is freed and its contents are lost. A request for 0 bytes still allocates one,
// so null always means failure.
int Mem::alloc(size_t bytes) {
    QVMP_FREE(p);
    p = QVMP_MALLOC(bytes > 0 ? bytes : 1);
    return p ? 0 : QVMP_ERR_MALLOC;
}

int dtbuf(long count, MPI_Datatype type, Mem &m, void **data) {
    long span = 0, offset = 0;
    qvmp_long_dtbufsize(count, type, &span, &offset);
    // Checked before the conversion to `size_t`, which would turn a negative span into a huge
    // size.
    if (span < 0) return QVMP_ERR_MALLOC;
    if (int rc = m.alloc(size_t(span))) return rc;
    *data = m.bytes() + offset;
    return 0;
}

int copy(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf, long rcount,
         MPI_Datatype rtype) {
    // In place means that the data is already in the receive buffer, so nothing is copied.
    if (sbuf == MPI_IN_PLACE) return 0;
    return qvmp_sbuf2rbuf(sbuf, scount, stype, rbuf, rcount, rtype);
}

long extent(MPI_Datatype type) { return qvmp_dtype_extent(type); }

int pack_size(long count, MPI_Datatype type, MPI_Comm comm, long *bytes) {
    return TMPI_LONG_Pack_size(count, type, comm, bytes);
}

int size_of(MPI_Comm comm) { return comm->size; }
int rank_of(MPI_Comm comm) { return comm->rank; }

// Smallest `d` with 2^d >= n: 5 gives 3, 4 gives 2, and 1 gives 0.
int ceil_log2(int n) {
    int d = 0;
    while ((1L << d) < n) d++;
    return d;
}

// Highest set bit of `v` among the low `d` bits: 6 with `d` 3 gives 2. Zero gives -1, so a tree
// root's child loops begin at bit 0.
int top_bit(int v, int d) {
    for (int k = d - 1; k >= 0; k--)
        if (v & (1 << k)) return k;
    return -1;
}

} // namespace qvmp::pt2ptcoll

using namespace qvmp::pt2ptcoll;

namespace {

// The caller's client: its master's number and its member list (the master
// first, then ascending ranks).
struct Client {
    int num = -1;
    int count = 0;
    int *list = nullptr;
    ~Client() { QVMP_FREE(list); }
    int load(MPI_Comm comm, int rank) {
        // The master's number comes first, since both lookups below depend on it.
        num = qvmp::local_master_num(rank, comm);
        count = qvmp::num_master_locals(num, comm);
        list = qvmp::locals_to_master(num, comm);
        return list ? 0 : QVMP_ERR_MALLOC;
    }
};

// The masters phase of the barrier among n masters, the caller being master m.
int barrier_masters(MPI_Comm comm, int m, int n, int t) {
    void *z = zero_buf();
    auto rank = [comm](int num) { return qvmp::master_rank(num, comm); };
    if (n <= coll_maxlinear()) {
        // Master 0 hears from every other master before it releases any.
        if (m == 0) {
            for (int i = 1; i < n; i++)
                if (int rc = recv1(z, 0, MPI_BYTE, rank(i), t, comm)) return rc;
            for (int i = 1; i < n; i++)
                if (int rc = send1(z, 0, MPI_BYTE, rank(i), t, comm)) return rc;
            return 0;
        }
        if (int rc = send1(z, 0, MPI_BYTE, rank(0), t, comm)) return rc;
        return recv1(z, 0, MPI_BYTE, rank(0), t, comm);
    }
    // Binomial tree: clearing the top bit of `m` gives its parent, and adding a higher bit gives a
    // child. With `n` 6, master 1 has `top` 0, parent 0 and children 5 and 3.
    int d = ceil_log2(n), top = top_bit(m, d);
    for (int k = d - 1; k > top; k--)
        if (m + (1 << k) < n)
            if (int rc = recv1(z, 0, MPI_BYTE, rank(m + (1 << k)), t, comm)) return rc;
    // A master reports upwards only after its whole subtree has arrived, then blocks until the
    // release comes down.
    if (m > 0) {
        int parent = rank(m - (1 << top));
        if (int rc = send1(z, 0, MPI_BYTE, parent, t, comm)) return rc;
        if (int rc = recv1(z, 0, MPI_BYTE, parent, t, comm)) return rc;
    }
    for (int k = top + 1; k < d; k++)
        if (m + (1 << k) < n)
            if (int rc = send1(z, 0, MPI_BYTE, rank(m + (1 << k)), t, comm)) return rc;
    return 0;
}

} // namespace

// Local ranks report to their master, the masters meet, then each master releases its local ranks.
// No release may be sent before the masters' phase ends, or a rank could leave before all have
// entered.
extern "C" int qvmp_pt2pt_barrier(MPI_Comm comm) {
    const int me = comm->rank, t = tag(110);
    void *z = zero_buf();
    if (!qvmp::is_master(me, comm)) {
        int master = qvmp::local_master_rank(me, comm);
        if (int rc = send1(z, 0, MPI_BYTE, master, t, comm)) return rc;
        return recv1(z, 0, MPI_BYTE, master, t, comm);
    }
    Client c;
    if (int rc = c.load(comm, me)) return rc;
    // Entry 0 is the master itself, so the loop starts at 1.
    for (int i = 1; i < c.count; i++)
        if (int rc = recv1(z, 0, MPI_BYTE, c.list[i], t, comm)) return rc;
    if (int rc = barrier_masters(comm, c.num, qvmp::num_masters(comm), t)) return rc;
    for (int i = 1; i < c.count; i++)
        if (int rc = send1(z, 0, MPI_BYTE, c.list[i], t, comm)) return rc;
    return 0;
}

// To be called by the root and by the masters of the other clients only. A master in the root's
// client that is not the root is sent nothing here and would wait forever.
extern "C" int qvmp_pt2pt_bcast_masters(MPI_Comm comm, void *buf, long count, MPI_Datatype type,
                                        int root) {
    const int me = comm->rank, t = tag(120);
    const int n = qvmp::num_masters(comm);
    const int rm = qvmp::local_master_num(root, comm);
    if (n <= coll_maxlinear()) {
        if (me == root) {
            for (int i = 0; i < n; i++)
                if (i != rm)
                    if (int rc = send1(buf, count, type, qvmp::master_rank(i, comm), t, comm))
                        return rc;
            return 0;
        }
        return recv1(buf, count, type, root, t, comm);
    }
    const int mynum = me == root ? rm : qvmp::local_master_num(me, comm);
    // Renumbers the masters so that the root's client is 0; adding `n` keeps the value from going
    // negative. With `n` 6, `rm` 4 and `mynum` 1, `rel` is 3, `top` is 1 and the data comes from
    // master (4 + 3 - 2) % 6 = 5.
    const int rel = (mynum - rm + n) % n;
    const int d = ceil_log2(n), top = top_bit(rel, d);
    // a master number of the root's client stands for the root itself
    auto peer = [&](int num) { return num == rm ? root : qvmp::master_rank(num, comm); };
    if (rel > 0)
        if (int rc = recv1(buf, count, type, peer((rm + rel - (1 << top)) % n), t, comm)) return rc;
    // The data has arrived by now, so it can be passed on, nearest child first.
    for (int k = top + 1; k < d; k++)
        if (rel + (1 << k) < n)
            if (int rc = send1(buf, count, type, peer((rm + rel + (1 << k)) % n), t, comm))
                return rc;
    return 0;
}

extern "C" int qvmp_pt2pt_bcast(void *buf, long count, MPI_Datatype type, int root,
                                MPI_Comm comm) {
    const int me = comm->rank, t = tag(120);
    const bool in_root_client = qvmp::are_local(me, root, comm);
    // One rank per client distributes the data: the root in its own client, the master in each
    // other one.
    const bool sender = me == root || (!in_root_client && qvmp::is_master(me, comm));
    if (!sender) {
        int from = in_root_client ? root : qvmp::local_master_rank(me, comm);
        return recv1(buf, count, type, from, t, comm);
    }
    // Must finish before the local sends, as a master of another client receives the data here.
    if (int rc = qvmp_pt2pt_bcast_masters(comm, buf, count, type, root)) return rc;
    Client c;
    if (int rc = c.load(comm, me)) return rc;
    Batch b;
    if (int rc = b.reserve(c.count + 1)) return rc;
    // The whole list is compared with `me` rather than skipping entry 0, because a root need not
    // be its client's master; that master then gets its copy here.
    for (int i = 0; i < c.count; i++)
        if (c.list[i] != me)
            if (int rc = b.send(buf, count, type, c.list[i], t, comm)) return rc;
    return b.run();
}
