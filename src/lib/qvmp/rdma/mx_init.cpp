// The MX device's loading, start-up, connection of the peers and shut-down.
// MX matches messages itself: the device fills only the start-up slots and
// the request-level ones of the device table (mx_req.cpp), and a poll that
// has nothing to do, since every MX request is tested by its own caller.
#include "qvmp/mx.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/startup/world.h"
#include "qvmp/tcp/sockutil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

qvmp_mx_device *qvmp_mx_dev = nullptr;
qvmp_mx_proc *qvmp_mx_procs = nullptr;
int qvmp_mx_nprocs = 0;
uint32_t qvmp_mx_filter = 0;

namespace {

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

constexpr const char *LIBRARY = "libmyriexpress.so";

struct EntryName {
    const char *name;
    const char *missing;
};
const EntryName entry_names[15] = {
    {"mx__init_api", "mx__init_api(): not found"},
    {"mx_finalize", "mx_finalize(): not found"},
    {"mx_get_info", "mx_get_info(): not found"},
    {"mx_open_endpoint", "mx_open_endpoint(): not found"},
    {"mx_close_endpoint", "mx_close_endpoint(): not found"},
    {"mx_connect", "mx_connect(): not found"},
    {"mx_get_endpoint_addr", "mx_get_endpoint_addr(): not found"},
    {"mx_decompose_endpoint_addr", "mx_decompose_endpoint_addr(): not found"},
    {"mx_isend", "mx_isend(): not found"},
    {"mx_issend", "mx_issend(): not found"},
    {"mx_irecv", "mx_irecv(): not found"},
    {"mx_test", "mx_test(): not found"},
    {"mx_wait", "mx_wait(): not found"},
    {"mx_iprobe", "mx_iprobe(): not found"},
    {"mx_cancel", "mx_cancel(): not found"},
};

// The library beside this one (the installation's lib directory), else the
// one the dynamic loader finds by name.
void *open_library(std::string &tried) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&qvmp_mx_load), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            tried = path.substr(0, slash + 1) + LIBRARY;
            if (void *h = dlopen(tried.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
        }
    }
    tried = LIBRARY;
    return dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
}

void release(void) {
    QVMP_FREE(qvmp_mx_procs);
    QVMP_FREE(qvmp_mx_dev);
    qvmp_mx_procs = nullptr;
    qvmp_mx_dev = nullptr;
    qvmp_mx_nprocs = 0;
}

} // namespace

extern "C" int qvmp_mx_load(void) {
    qvmp_rdma_record &r = g();
    r.ops = qvmp_rdmadev_none;
    r.ops.init = qvmp_mx_init;
    r.ops.finalize = qvmp_mx_finalize;
    r.ops.gatherinfo = qvmp_mx_connect;
    r.ops.connectproc = qvmp_mx_connectproc;
    r.ops.disconnectproc = qvmp_mx_disconnectproc;
    r.can_connect = 1;
    r.ops.poll = qvmp_mx_poll;
    r.ops.send = qvmp_mx_send;
    r.ops.recv = qvmp_mx_recv;
    r.ops.test = qvmp_mx_test;
    r.ops.xfer = qvmp_mx_xfer;
    r.ops.sendrecv = qvmp_mx_sendrecv;
    qvmp_launch.rdma_own_matching = 1;
    return 0;
}

extern "C" int qvmp_mx_resolve_entrypoints(void) {
    std::string tried;
    void *lib = open_library(tried);
    if (!lib) {
        const int err = errno;
        qvmp_printf("Fatal: LoadLibrary(%s) failed! error (%X)\n", tried.c_str(), unsigned(err));
        if (const char *why = dlerror()) qvmp_printf("%s", why);
        return -1;
    }
    void **slots = reinterpret_cast<void **>(&qvmp_mx_dev->mx);
    int missing = 0;
    for (int i = 0; i < 15; i++) {
        slots[i] = dlsym(lib, entry_names[i].name);
        if (!slots[i]) {
            qvmp_printf("%s", entry_names[i].missing);
            missing++;
        }
    }
    return missing;
}

extern "C" int qvmp_mx_init(int, int, int) {
    using namespace qvmp::ctl;
    // MX's registration cache would hold pages the application frees.
    setenv("MX_RCACHE", "0", 0);
    const void *ctl = qvmp_shmem.ctl;
    const int np = ctl ? get32(ctl, NP) : 0;
    // The match bits hold 14 bits of rank: a larger job could not tell its
    // ranks apart.
    if (np > QVMP_MX_MAXRANKS) {
        qvmp_printf("MX cannot serve a job of %d ranks: at most %d", np, QVMP_MX_MAXRANKS);
        return -1;
    }
    qvmp_mx_dev = static_cast<qvmp_mx_device *>(QVMP_CALLOC(1, sizeof(qvmp_mx_device)));
    if (!qvmp_mx_dev) {
        qvmp_printf("Can't allocate memory for mx device");
        return -1;
    }
    qvmp_mx_procs = static_cast<qvmp_mx_proc *>(QVMP_CALLOC(size_t(np > 0 ? np : 1), sizeof(qvmp_mx_proc)));
    if (!qvmp_mx_procs) {
        qvmp_printf("Can't allocate memory for mxproc device");
        release();
        return -1;
    }
    qvmp_mx_nprocs = np;
    if (qvmp_mx_resolve_entrypoints() != 0) {
        qvmp_printf("mx_resolve_entrypoints() failed");
        release();
        return -1;
    }
    qvmp_mx_entries &mx = qvmp_mx_dev->mx;
    qvmp_mx_filter = ctl ? getu32(ctl, KEY2) : 0;
    if (mx.init_api(MX_API) != MX_SUCCESS) {
        qvmp_printf("Unable to initialize MX: mx_init() failed");
        release();
        return -1;
    }
    uint32_t nics = 0;
    if (mx.get_info(nullptr, MX_NIC_COUNT, nullptr, 0, &nics, sizeof nics) != MX_SUCCESS || nics == 0) {
        qvmp_printf("mx_get_info() failed");
        release();
        return -1;
    }
    const int lrank = qvmp_launch.mylrank >= 0 ? qvmp_launch.mylrank : (qvmp_myrank >= 0 ? qvmp_myrank : 0);
    const mx_return_t rc =
        mx.open_endpoint(uint32_t(lrank) % nics, MX_ANY_ENDPOINT, qvmp_mx_filter, nullptr, 0, &qvmp_mx_dev->endpoint);
    if (rc != MX_SUCCESS) {
        qvmp_printf("mx_open_endpoint() failed");
        if (rc == MX_BUSY || rc == MX_NO_RESOURCES) {
            qvmp_printf("You probably oversubscribe endpoint");
            qvmp_printf("or short of memory or other resources");
        }
        release();
        return -1;
    }
    if (mx.get_endpoint_addr(qvmp_mx_dev->endpoint, &qvmp_mx_dev->addr) != MX_SUCCESS) {
        qvmp_printf("mx_get_endpoint_addr() failed");
        return -1;
    }
    uint64_t nic = 0;
    uint32_t epid = 0;
    if (mx.decompose_endpoint_addr(qvmp_mx_dev->addr, &nic, &epid) != MX_SUCCESS) {
        qvmp_printf("mx_decompose_endpoint_addr() failed");
        return -1;
    }
    g().nsendslots = 0;
    g().nrecvslots = 0;
    unsigned char rec[QVMP_MX_PUBLISHED];
    for (int i = 0; i < 8; i++) rec[i] = static_cast<unsigned char>(nic >> (8 * i));
    for (int i = 0; i < 4; i++) rec[8 + i] = static_cast<unsigned char>(epid >> (8 * i));
    if (qvmp_rdma_publish_info(rec, int(sizeof rec)) != 0) return -1;
    return 0;
}

extern "C" int qvmp_mx_connect(void *first_area, int stride) {
    qvmp_world *w = qvmp_world_first();
    if (!qvmp_mx_dev || !w || !qvmp_myproc || !first_area || stride < int(QVMP_MX_PUBLISHED)) return -1;
    const int n = w->nprocs < qvmp_mx_nprocs ? w->nprocs : qvmp_mx_nprocs;
    for (int j = 0; j < n; j++) {
        qvmp_proc &p = w->entries[j];
        if (&p == qvmp_myproc || p.icbits == 0 || p.icbits != qvmp_myproc->icbits) continue;
        if (p.method != QVMP_METHOD_RDMA_MATCH) continue;
        // The peer's published record: its board's NIC identifier and its
        // endpoint; mx_connect refuses ones that name no live endpoint.
        const unsigned char *a = static_cast<const unsigned char *>(first_area) + size_t(j) * size_t(stride);
        uint64_t nic = 0;
        uint32_t epid = 0;
        for (int i = 0; i < 8; i++) nic |= uint64_t(a[i]) << (8 * i);
        for (int i = 0; i < 4; i++) epid |= uint32_t(a[8 + i]) << (8 * i);
        qvmp_mx_proc &mp = qvmp_mx_procs[j];
        if (qvmp_mx_dev->mx.connect(qvmp_mx_dev->endpoint, nic, epid, qvmp_mx_filter, 0, &mp.addr) != MX_SUCCESS) {
            qvmp_printf("mx_connect() failed");
            return -1;
        }
        mp.connected = 1;
        p.rdma = &mp;
    }
    return 0;
}

// A process of another job: the two exchange their boards' NIC
// identifiers, endpoints and endpoint filters over their socket (the
// filters of two jobs differ), then each connects to the other's endpoint.
// The record is this process's own, never one the peer names.
extern "C" int qvmp_mx_connectproc(qvmp_proc *p) {
    if (!qvmp_mx_dev || !p) return -1;
    qvmp_mx_entries &mx = qvmp_mx_dev->mx;
    uint64_t nic = 0;
    uint32_t epid = 0;
    if (mx.decompose_endpoint_addr(qvmp_mx_dev->addr, &nic, &epid) != MX_SUCCESS) {
        qvmp_printf("mx_decompose_endpoint_addr() failed");
        return -1;
    }
    unsigned char mine[16], theirs[16] = {};
    for (int i = 0; i < 8; i++) mine[i] = static_cast<unsigned char>(nic >> (8 * i));
    for (int i = 0; i < 4; i++) mine[8 + i] = static_cast<unsigned char>(epid >> (8 * i));
    for (int i = 0; i < 4; i++) mine[12 + i] = static_cast<unsigned char>(qvmp_mx_filter >> (8 * i));
    if (qvmp_sock_exchange(p, mine, int(sizeof mine), theirs, int(sizeof theirs)) != 0) {
        qvmp_printf("qvmp_sock_exchange() failed");
        return -1;
    }
    uint64_t rnic = 0;
    uint32_t repid = 0, rfilter = 0;
    for (int i = 0; i < 8; i++) rnic |= uint64_t(theirs[i]) << (8 * i);
    for (int i = 0; i < 4; i++) repid |= uint32_t(theirs[8 + i]) << (8 * i);
    for (int i = 0; i < 4; i++) rfilter |= uint32_t(theirs[12 + i]) << (8 * i);
    auto *mp = static_cast<qvmp_mx_proc *>(QVMP_CALLOC(1, sizeof(qvmp_mx_proc)));
    if (!mp) {
        qvmp_printf("Can't allocate memory for mxproc device");
        return -1;
    }
    // mx_connect refuses an endpoint that is not live or not of that filter.
    if (mx.connect(qvmp_mx_dev->endpoint, rnic, repid, rfilter, 0, &mp->addr) != MX_SUCCESS) {
        qvmp_printf("mx_connect() failed");
        QVMP_FREE(mp);
        return -1;
    }
    mp->connected = 1;
    p->rdma = mp;
    return 0;
}

extern "C" int qvmp_mx_disconnectproc(qvmp_proc *p) {
    if (!p || !p->rdma) return 0;
    auto *mp = static_cast<qvmp_mx_proc *>(p->rdma);
    // Records of the job's own processes live in the device's array.
    if (!qvmp_mx_procs || mp < qvmp_mx_procs || mp >= qvmp_mx_procs + qvmp_mx_nprocs) QVMP_FREE(mp);
    p->rdma = nullptr;
    return 0;
}

extern "C" int qvmp_mx_finalize(void) {
    if (qvmp_mx_dev) {
        qvmp_mx_entries &mx = qvmp_mx_dev->mx;
        if (qvmp_mx_dev->endpoint && mx.close_endpoint) mx.close_endpoint(qvmp_mx_dev->endpoint);
        if (mx.finalize) mx.finalize();
    }
    if (qvmp_world *w = qvmp_world_first())
        for (int j = 0; j < w->nprocs; j++)
            if (w->entries[j].method == QVMP_METHOD_RDMA_MATCH) w->entries[j].rdma = nullptr;
    release();
    return 0;
}

// Every MX request is tested by the one who waits for it: a poll of the
// device has nothing to do.
extern "C" int qvmp_mx_poll(int) { return 0; }
