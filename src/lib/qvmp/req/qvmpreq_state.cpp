// State of the message engine: the process's engine record, the transport
// settings and their reading at device start-up.  Owner: the device
// start-up sets the settings once; the engine record lives for the process.
#include "qvmp/envreg.h"
#include "qvmp/req/engine.h"
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/startup/startutil.h"
#include "qvmp/startup/world.h"

#include <cstdlib>
#include <cstring>

namespace {
qvmp_engine own_engine;
using qvmp::env::Var;
} // namespace

extern "C" {
qvmp_engine *qvmp_eng = &own_engine;
int qvmp_nactive = 0;
int qvmp_nstart = 0;
int qvmp_async_progress = 1;
int qvmp_test_count = 1;
void (*qvmp_dlib_reqdone_notice_fp)(qvmp_req *) = nullptr;
}

qvmp_shm_settings qvmp_shmset;

namespace {
// The process's own record is usable from load on.
[[maybe_unused]] const bool own_ready = (qvmp_engine_init(&own_engine), true);
} // namespace

extern "C" void qvmp_engine_init(qvmp_engine *e) {
    std::memset(static_cast<void *>(e), 0, sizeof *e);
    for (qvmp_req *s : {&e->posted, &e->active, &e->done}) {
        s->rq_next = s->rq_prev = s;
        s->rq_list = -1;
    }
    e->fraglist.next = e->fraglist.prev = &e->fraglist;
    if (e == qvmp_eng) qvmp_nactive = qvmp_nstart = 0;
}

extern "C" qvmp_engine *qvmp_engine_select(qvmp_engine *e) {
    qvmp_engine *old = qvmp_eng;
    old->saved_nactive = qvmp_nactive;
    old->saved_nstart = qvmp_nstart;
    qvmp_eng = e;
    qvmp_nactive = e->saved_nactive;
    qvmp_nstart = e->saved_nstart;
    return old;
}

extern "C" void qvmp_engine_settings(int worldsize, int oversubscribed) {
    // A block size below one would make every request allocation fail.
    qvmp::env::get(Var::MPI_CANCELSUX, &qvmp_req_blocksize);
    if (long n; qvmp::env::get(Var::MPI_ASYNC_PROGRESS, &n)) qvmp_async_progress = n != 0;
    // Single copy: on with a threshold of 4096 (raised by MPI_P2PCNTL) unless
    // MPI_2BCOPY is set; the start-up probe may still turn it off.  Point-to-
    // point sends take it above the threshold MPI_P2PCNTL sets, and without
    // the variable where the copy road chooser finds it leads for the
    // traffic at hand.
    qvmp_shmset.shared_cores = oversubscribed != 0;
    if (!qvmp::env::given(Var::MPI_2BCOPY)) {
        qvmp_shmset.p2p = 1;
        qvmp_shmset.p2p_threshold = 4096;
        qvmp_shmset.p2p_sendmin = -1;
        if (long t; qvmp::env::get(Var::MPI_P2PCNTL, &t)) {
            if (t > qvmp_shmset.p2p_threshold) qvmp_shmset.p2p_threshold = t;
            qvmp_shmset.p2p_sendmin = qvmp_shmset.p2p_threshold;
        }
    } else {
        qvmp_shmset.p2p = 0;
    }
    if (qvmp_shmset.p2p_threshold < 0) qvmp_shmset.p2p_threshold = worldsize == 2 ? 1024 : 4096;
    int fragnum = 7;
    qvmp::env::get(Var::VXMP_FRAGNUM, &fragnum);
    qvmp_shmset.fragnum = fragnum;
}

extern "C" int qvmp_engine_attach(void) {
    qvmp_engine &e = own_engine;
    qvmp_world *w = qvmp_world_first();
    int n = w ? w->nprocs : 0;
    QVMP_FREE(e.ptable);
    e.ptable = static_cast<qvmp_proc **>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(qvmp_proc *)));
    if (!e.ptable) return QVMP_ERR_MALLOC;
    for (int i = 0; i < n; i++) e.ptable[i] = &w->entries[i];
    e.nptable = n;
    e.myproc = qvmp_myproc;
    e.slice = static_cast<char *>(qvmp_launch.slice_base);
    e.slice_size = qvmp_launch.slice_size;
    e.nenv = qvmp_launch.nenv;
    e.ntcp = qvmp_launch.count[QVMP_METHOD_TCP];
    e.nrdma = qvmp_launch.count[QVMP_METHOD_RDMA];
    e.ndevice = qvmp_launch.count[QVMP_METHOD_RDMA_MATCH];
    e.ndaemon = qvmp_launch.count[QVMP_METHOD_DAEMON];
    return 0;
}

extern "C" int qvmp_engine_fragarea(char *heap_start, long frag) {
    qvmp_engine &e = own_engine;
    e.fragsize = qvmp_fragsize();
    e.nfrag = e.fragsize > 0 ? static_cast<int>(frag / e.fragsize) : 0;
    // Offsets into a slice travel as 32-bit signed words (fragment lists, the
    // collective flag blocks): a slice must stay below 2 GB, and a fragment
    // area must hold at least one fragment.
    const long reach = 0x7fffffffL;
    long slice = static_cast<long>(qvmp_launch.slice_size);
    if (frag > 0 && (e.nfrag < 1 || slice > reach)) {
        const char *v = qvmp::env::text(Var::VXMP_FRAGSIZE);
        long page = sysconf(_SC_PAGESIZE);
        long nslots = e.nfrag > 0 ? e.nfrag : 1;
        long most = (reach - (slice - frag)) / nslots / page * page;
        if (v && most >= page) {
            qvmp_printf("VXMP_FRAGSIZE=%s: fragments of %ld bytes make a shared slice of %ld bytes per "
                        "process, beyond the 2 GB that shared offsets reach; use a value from 1 to %ld",
                        v, e.fragsize, slice, most);
        } else {
            qvmp_printf("a shared slice of %ld bytes per process with fragments of %ld bytes in %ld: "
                        "lower MPI_SHMEMSIZE, MPI_SHMEMCNTL or VXMP_FRAGSIZE",
                        slice, e.fragsize, frag);
        }
        return -1;
    }
    e.fragbase = heap_start - frag;
    qvmp_initfreelist();
    return 0;
}
