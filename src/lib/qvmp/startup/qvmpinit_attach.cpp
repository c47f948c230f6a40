// qvmp_attach_commd: maps this host's control segment (or builds the private one of
// a job of one), publishes this rank's record, waits for every rank, fills the
// process table with one connection method per peer, and gives every rank of
// the host its slice.  Also the start-up barrier over the listed segments.
//
// Everything read from the segment is checked before it is used as a size or
// an index: a segment whose counts or sizes do not fit ends the process with a
// message naming them.
#include "qvmp/envreg.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/alloc.h"
#include "qvmp/config.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/ic.h"
#include "qvmp/platform.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/shm.h"
#include "qvmp/tcp/sock.h"
#include "qvmp/tcp/sockutil.h"
#include "qvmp/startup/startutil.h"
#include "qvmp/startup/world.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace qvmp::ctl;

// An empty string here makes build_singleton_segment fall back to gethostname when it looks for
// the address of a job of one.
extern "C" char qvmp_hostname[256];

namespace {

// The value is asked for once and kept, because layout offsets count in these pages: NPAGES times
// this size is where the slices of a segment begin.
size_t page_size() {
    static size_t page = size_t(sysconf(_SC_PAGESIZE));
    return page;
}

bool debug_on() { return qvmp_flags.debug != 0; }

void *plain_copy(void *dst, const void *src, size_t n) { return std::memcpy(dst, src, n); }

// Yields between reads of a word another process changes: a few plain yields,
// then short sleeps so that an oversubscribed host keeps the writer running.
void yield_round(unsigned &rounds) {
    // The caller keeps the counter and starts it at zero for each wait. Rounds 0 to 999 yield, and
    // from then on each round sleeps 200 microseconds.
    if (rounds++ < 1000) {
        sched_yield();
    } else {
        timespec ts{0, 200000};
        nanosleep(&ts, nullptr);
    }
}

// The longest sleep on a word of the control segment between two looks.
constexpr long WAIT_BOUND_NS = 20000000;

const char *jobid() { return qvmp::env::text(qvmp::env::Var::MPI_JOBID); }

// Opens an existing segment of this job by id.
void *map_by_name(unsigned id, size_t *size) {
    // Segment names are built from the job id, so without one nothing can be found. ENOENT is an
    // error that retryable() rejects, so map_retrying gives up at once.
    const char *job = jobid();
    if (!job) {
        errno = ENOENT;
        return nullptr;
    }
    char name[512];
    segment_name(name, sizeof name, job, id);
    int fd = shm_open(name, O_RDWR, 0);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        // The error is saved before close, which may overwrite errno. A successful fstat with a
        // size of zero may leave errno at 0, and EINVAL then stands in so that the caller gets a
        // reason.
        int e = errno ? errno : EINVAL;
        close(fd);
        errno = e;
        return nullptr;
    }
    void *p = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // errno is taken right after mmap, because the calls that follow may change it and
    // map_retrying decides by its value. Closing the descriptor does not end the mapping.
    int e = errno;
    if (p != MAP_FAILED) qvmp_shm_note_backing(p, size_t(st.st_size), fd);
    close(fd);
    if (p == MAP_FAILED) {
        errno = e;
        return nullptr;
    }
    *size = size_t(st.st_size);
    return p;
}

// Too many open files is the one failure worth repeating; a bounded number of
// times, so a descriptor leak elsewhere cannot hang start-up.
bool retryable(int e) { return e == EMFILE || e == ENFILE; }
constexpr int FD_RETRIES = 100;

// Makes one attempt and up to 100 repeats, 10 ms apart, so a shortage of descriptors is waited out
// for about a second. On failure it returns null with errno as map_by_name left it, ready for the
// caller's message.
void *map_retrying(unsigned id, size_t *size) {
    for (int i = 0;; i++) {
        void *p = map_by_name(id, size);
        if (p || !retryable(errno) || i == FD_RETRIES) return p;
        timespec ts{0, 10000000};
        nanosleep(&ts, nullptr);
    }
}

// Creates this rank's own slice segment under the next free key of the job.
// The segment keeps its name until this process exits, so that peers and the
// launcher's services can map it; the launcher removes what a killed job
// leaves.  The first reserve bytes (all but the heap, whose pages come as
// blocks are handed out) get their pages now.
void *create_private_slice(size_t bytes, size_t reserve, int *id) {
    if (!jobid()) qvmp_bug("Cannot create shared memory segment of %ld bytes", long(bytes));
    int shmid = -1;
    for (int tries = 0;; tries++) {
        // errno is cleared before each attempt, so that an EMFILE left by an earlier call cannot
        // make an unrelated failure look worth repeating.
        errno = 0;
        shmid = qvmp_shmget_reserved(0, bytes, reserve, 0x8380);
        if (shmid >= 0 || !retryable(errno) || tries == FD_RETRIES) break;
        timespec ts{0, 10000000};
        nanosleep(&ts, nullptr);
    }
    if (shmid < 0) qvmp_bug("Cannot create shared memory segment of %ld bytes", long(bytes));
    // Failure is reported as shmat does it, by the address -1 and not by null, hence the
    // comparison that follows.
    void *p = qvmp_shmat(shmid, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1L))
        qvmp_bug("Cannot create shared memory segment of %ld bytes", long(bytes));
    *id = shmid;
    return p;
}

// This host's IPv4 addresses (network order), at most cap.
int host_addrs(uint32_t *out, int cap) {
    // Returns the number of addresses stored, or -1 with errno set when the interfaces cannot be
    // listed. Interfaces without an address and other address families are skipped, and addresses
    // beyond cap are dropped silently.
    ifaddrs *ifa = nullptr;
    if (getifaddrs(&ifa) != 0) return -1;
    int n = 0;
    for (ifaddrs *i = ifa; i && n < cap; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            out[n++] = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
    freeifaddrs(ifa);
    return n;
}

// Whether a host record's address is this host (same tag, and both addresses
// among this host's addresses).
bool same_host(uint32_t ipv4, int32_t tag) {
    // Before the process table exists there is no own address to compare with, so the answer is
    // no. Different tags settle the question without looking at addresses.
    if (!qvmp_myproc || tag != qvmp_myproc->hosttag) return false;
    uint32_t mine;
    // The process entry holds a 16-byte address whose last four bytes are the IPv4 part. For a job
    // of one, publish writes it in that form.
    std::memcpy(&mine, qvmp_myproc->addr + 12, 4);
    if (ipv4 == mine) return true;
    // The address list is read on the first call that needs it and kept for the life of the
    // process. It is cut to the number found, since leftover zero entries would otherwise match an
    // address of 0.
    static std::vector<uint32_t> local;
    if (local.empty()) {
        local.resize(256);
        int n = host_addrs(local.data(), 256);
        if (n < 0) qvmp_bug("cannot get local IPs: %s", std::strerror(errno));
        if (n == 0) qvmp_bug("found zero local IPs");
        local.resize(size_t(n));
    }
    bool a = false, m = false;
    for (uint32_t l : local) {
        a = a || l == ipv4;
        m = m || l == mine;
    }
    if (a && m) return true;
    if (a || m) return false;
    qvmp_bug("qvmp_samehost: Unable to derive host equivalence");
}

// The counts of a header that decide its layout.
Counts counts_of(const void *seg, bool launcher) {
    Counts c;
    c.ncommds = getu32(seg, NCOMMDS);
    c.nnodeds = getu32(seg, NNODEDS);
    c.np = getu32(seg, NP);
    c.iproc_size = getu32(seg, IPROC_SIZE);
    c.npages = getu32(seg, NPAGES);
    c.fragpool_page = getu32(seg, FRAGPOOL_PAGE);
    c.slice_size = getu32(seg, SLICE_SIZE);
    // Any one of the three settings brings the daemon area into the layout. The queue capacities,
    // the daemon multiplier and the local rank count are not read here; checked_layout adds them
    // once it knows that they lie inside the segment.
    c.daemon_area = launcher && (get32(seg, ALL_DAEMONS) || get32(seg, DYNPROC) || get32(seg, ONESIDED));
    return c;
}

// Checks a segment's layout; fatal with the counts when it does not fit.
Layout checked_layout(const void *seg, size_t size, int shmid, bool launcher, bool slices_in_segment) {
    Counts c = counts_of(seg, launcher);
    Layout l;
    // Holds the first reason found. Later tests run only while it is null, so none of them works
    // on counts that an earlier one has rejected.
    const char *why = nullptr;
    if (size < HEADER_SIZE) why = "segment smaller than its header";
    if (!why && int32_t(c.np) <= 0) why = "no processes";
    // Host record 0 is read only if it lies wholly inside the segment, as the header size alone
    // does not promise that.
    if (!why && c.ncommds > 0 && size >= HOSTREC_BASE + HOSTREC_SIZE) {
        const char *h = static_cast<const char *>(seg) + HOSTREC_BASE;
        c.daemon_mult = getu32(h, H_DAEMON_MULT);
        c.local_ranks = getu32(h, H_NRANKS);
    }
    if (!why && c.daemon_area) {
        // The queue capacities lie in the daemon area itself: read them only
        // once the area is known to be inside the segment.
        Counts probe = c;
        // With both capacities at zero the layout can be computed far enough to locate the daemon
        // area. A failure of this trial is not reported here: the full computation below gives the
        // verdict.
        probe.outq_cap = probe.inq_cap = 0;
        const char *w = compute_layout(probe, page_size(), size, false, l);
        if (!w && l.daemon + 2 * 64 <= size) {
            c.outq_cap = getu32(static_cast<const char *>(seg) + l.daemon + D_OUTQ, Q_CAPACITY);
            c.inq_cap = getu32(static_cast<const char *>(seg) + l.daemon + D_INQ, Q_CAPACITY);
        }
    }
    if (!why) why = compute_layout(c, page_size(), size, slices_in_segment, l);
    if (why)
        qvmp_bug("control segment %d is not usable: %s (np %d, ncommds %d, nnodeds %d, iproc size %d, "
                 "slice size %u, segment %zu bytes)",
                 shmid, why, int32_t(c.np), int32_t(c.ncommds), int32_t(c.nnodeds),
                 int32_t(c.iproc_size), c.slice_size, size);
    return l;
}

// The index is not checked here. Callers keep it below NCOMMDS, or use 0 after NCOMMDS was found
// to be positive.
void *host_record(void *seg, int i) { return static_cast<char *>(seg) + HOSTREC_BASE + size_t(i) * HOSTREC_SIZE; }

// Builds the private segment of a job of one in two zeroed pages.
void *build_singleton_segment(size_t *size) {
    // Zeroed memory matters: fields that are not written below must read as 0. SLICE_SIZE 0 means
    // that no slice is handed out, and ARRIVED has to start from 0 for the arrival count to come
    // out at 1.
    const size_t alloc_size = 2 * page_size();
    char *alloc = static_cast<char *>(std::calloc(1, alloc_size));
    if (!alloc) qvmp_bug("Cannot allocate memory %d bytes", int(alloc_size));
    // Rounds up to the next multiple of 64, which costs at most 63 bytes: an allocation ending in
    // 0x10 gives a segment ending in 0x40, shifted by 48. The unrounded pointer is kept in
    // singleton_alloc, because only that one can be freed.
    char *seg = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(alloc) + 63) & ~uintptr_t(63));
    qvmp_launch.singleton_alloc = alloc;
    qvmp_launch.job_of_one = 1;
    qvmp_launch.mylrank = 0;
    if (qvmp_ic.chosen == -1) qvmp_bug("singleton: IC is not selected");

    uint32_t ipv4 = 0;
    if (const char *netaddr = qvmp::env::text(qvmp::env::Var::MPI_NETADDR)) {
        char addr[QVMP_NETADDR_TEXT], mask[QVMP_NETADDR_TEXT];
        qvmp_netaddr_parse(netaddr, nullptr, addr, nullptr, mask);
        uint32_t local[256];
        // A result of -1 must be caught before the selection, which would otherwise receive a
        // negative count.
        int n = host_addrs(local, 256);
        if (n < 0 || qvmp_select_ip(local, n, addr, mask, &ipv4) != 0)
            qvmp_bug("Cannot find IP for rank connections matching IP of %swith mask %s", addr, mask);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo *res = nullptr;
        char host[256];
        std::snprintf(host, sizeof host, "%s", qvmp_hostname);
        if (!host[0] && gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        // When the name is empty or does not resolve, ipv4 stays 0, and that value goes to the
        // listener and into KEY0.
        if (host[0] && getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
            ipv4 = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(res);
        }
    }
    // The listener comes before the header is filled, because KEY1 below records qvmp_launch.port.
    qvmp_open_listener(ipv4);
    const char *ha = qvmp::env::text(qvmp::env::Var::VXMP_SINGLETON_HA);
    // A lock word of 1 means free, as qvmp_ctl_lock expects. GO is already set as well, since a
    // job of one has no launcher to release it and the start-up barrier would wait forever.
    put32(seg, LOCK, 1);
    put32(seg, GO, 1);
    // The shift from the rounding above, 48 in that example. The size returned at the end is
    // reduced by the same amount, so that it never reaches past the allocation.
    put32(seg, FRAGPOOL_PAGE, int32_t(seg - alloc));
    put32(seg, NPAGES, 2);
    put32(seg, NCOMMDS, 1);
    put32(seg, NP, 1);
    put32(seg, KEY0, int32_t(ipv4));
    put32(seg, KEY1, qvmp_launch.port);
    put32(seg, KEY2, int32_t(getpid()));
    put32(seg, IO_HOST, -1);
    put32(seg, DYNPROC, 1);
    put32(seg, ONESIDED, 1);
    put32(seg, IPROC_SIZE, int32_t(IPROC_DEFAULT_SIZE));
    put32(seg, FRAG_PAYLOAD, int32_t(FRAG_DEFAULT_PAYLOAD));
    put32(seg, TAG_UB, int32_t(TAG_UB_VALUE));
    put32(seg, COLL_XSIZE, 1024);
    put32(seg, COLL_MAXLINEAR, 4);
    put32(seg, IMPI_CLIENTS, 1);
    put32(seg, IO_DESIG, -2);
    put32(seg, UNIVERSE, 1);
    // The same code that the arrival step compares with, so a job of one passes the version check.
    put32(seg, VERSION, int32_t(QVMP_VERSION_CODE));
    put32(seg, HA_BITS, ha ? 57 : 0);
    *size = alloc_size - size_t(seg - alloc);
    return seg;
}

// Gives slices to the ranks of a segment's host record 0 (and its node
// records), counting only the entries of this host.
void give_slices(void *seg, size_t size, int shmid) {
    // Needs the world and qvmp_myproc, with the host ids already filled in from the published
    // records. qvmp_attach_mapped therefore calls it for its own segment only after the process
    // table is complete.
    qvmp_world *w = qvmp_world_first();
    const int np = w->nprocs;
    const void *h0 = host_record(seg, 0);
    const int first = get32(h0, H_FIRST_RANK), nranks = get32(h0, H_NRANKS);
    // The comparison subtracts instead of adding, so large counts cannot overflow. With np 8 and
    // first 6, an nranks of 3 is refused because only 2 ranks remain.
    if (first < 0 || nranks < 0 || first > np || nranks > np - first)
        qvmp_bug("control segment %d is not usable: host record 0 names ranks %d to %d of %d", shmid,
                 first, first + nranks - 1, np);
    const bool privates = qvmp_launch.private_segments;
    const uint32_t slice = getu32(seg, SLICE_SIZE);
    char *base = static_cast<char *>(seg) + size_t(getu32(seg, NPAGES)) * page_size();
    // k is the slice number and advances only for ranks of this host, so it can differ from i -
    // first. With two hosts taking ranks in turn, first 0 and nranks 2, ranks 0 and 2 get slices 0
    // and 1.
    int k = 0;
    for (int i = first; i < np && k < nranks; i++) {
        qvmp_proc &p = w->entries[i];
        if (p.hostid != qvmp_myproc->hostid) continue;
        if (slice == 0) {
            p.slice = nullptr;
        } else if (privates) {
            // As an example, with slices that start at 0x4000 in the segment, a slice size of
            // 0x1000 and k = 2, the origin is slice_base - 0x6000. Adding the usual offset 0x6000
            // then leads back to this rank's private slice.
            if (&p == qvmp_myproc) {
                p.slice = qvmp_launch.slice_base;
                // The launcher's services count offsets into this slice as
                // if it lay at its place in the control segment.
                qvmp_launch.ctl_origin = reinterpret_cast<intptr_t>(p.slice) -
                                         intptr_t(base - static_cast<char *>(seg)) - intptr_t(size_t(k) * slice);
            } else {
                size_t psize = 0;
                // A peer puts the id of its private segment into its record before it counts
                // itself as arrived, so the id is known by now. The size is compared with the
                // slice size before the mapping is relied on.
                p.slice = map_retrying(unsigned(p.shmid), &psize);
                if (!p.slice) qvmp_bug("Cannot attach shmem");
                if (psize < slice) qvmp_bug("Cannot attach shmem: segment %d holds %zu bytes, a slice %u", p.shmid, psize, slice);
            }
        } else {
            p.slice = base + size_t(k) * slice;
        }
        // The own slice is found by the address of the entry, and here slice_base gets its final
        // value.
        if (&p == qvmp_myproc) {
            qvmp_launch.slice_base = p.slice;
            p.flags |= QVMP_PROC_OWNSLICE;
        }
        k++;
    }
    (void)size;
    // The node records follow directly after the last host record. Each names a segment of its
    // own, whose ranks get their slices from qvmp_attach_noded.
    const int nnodeds = get32(seg, NNODEDS);
    char *nodes = static_cast<char *>(seg) + HOSTREC_BASE + size_t(get32(seg, NCOMMDS)) * HOSTREC_SIZE;
    for (int i = 0; i < nnodeds; i++) qvmp_attach_noded(nodes + size_t(i) * NODEREC_SIZE, slice);
}

// Writes this rank's record; the caller holds the segment lock.
void publish(void *seg, void *rec, bool job_of_one) {
    // The record has to be complete before ARRIVED is raised, because the other ranks read it
    // without the lock once the count is full. The port and segment id are copied from
    // qvmp_launch, so both must be set by then.
    put64(rec, P_PROCID, int64_t(getpid()));
    put32(rec, P_RANK, qvmp_myrank);
    put32(rec, P_LOCALITY, qvmp_locality_id());
    put32(rec, P_MINUS1, -1);
    put32(rec, P_PORT, qvmp_launch.port);
    // In a job of one this rank writes its own address, taken from KEY0, as an IPv4-mapped IPv6
    // address: ten zero bytes, two of 0xff, then the four IPv4 bytes in network order.
    if (job_of_one) {
        put32(rec, P_ICBITS, get32(seg, IC_BITS));
        unsigned char *addr = static_cast<unsigned char *>(rec) + P_ADDR;
        std::memset(addr, 0, 16);
        addr[10] = addr[11] = 0xff;
        int32_t ipv4 = get32(seg, KEY0);
        std::memcpy(addr + 12, &ipv4, 4);
    }
    if (qvmp_launch.private_segments) put32(rec, P_SHMID, qvmp_launch.segid_own);
    uint32_t features = 0;
    qvmp_feature_flags(&features);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    put32(rec, P_FEATURES, int32_t(features)); // last: a reader sees a complete record
}

} // namespace

// The word is 1 when free and 0 when held. The plain load comes first so that waiters do not keep
// writing to a held word. If two processes see 1, the exchange hands the 1 to one of them and 0 to
// the other, which goes on waiting. The lock is not recursive: a holder that takes it again waits
// forever. The result is always 0.
extern "C" int qvmp_ctl_lock(void *word) {
    auto w = std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(word));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    unsigned rounds = 0;
    for (;;) {
        if (w.load(std::memory_order_relaxed) != 0 && w.exchange(0, std::memory_order_acquire) != 0) return 0;
        yield_round(rounds);
    }
}

// The release store pairs with the acquiring exchange in qvmp_ctl_lock, so the next holder sees
// everything written under the lock. Ownership is not checked, so only the holder may call this.
extern "C" void qvmp_ctl_unlock(void *word) {
    std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(word)).store(1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Makes a single attempt, without the repeats of map_retrying, and returns null with errno set on
// failure.
void *qvmp_map_segment(int shmid, size_t *size) { return map_by_name(unsigned(shmid), size); }

// The pair index 0 and shmid -1 selects a job of one. An index above 0 comes from
// qvmp_attach_mapped itself, which calls back here for the other segments of the same host.
extern "C" void qvmp_attach_commd(int shmid, int index) {
    size_t size = 0;
    void *seg;
    if (index == 0 && shmid == -1) {
        seg = build_singleton_segment(&size);
    } else {
        seg = qvmp_map_segment(shmid, &size);
        if (!seg) qvmp_bug("2Cannot attach to shared memory: %s", std::strerror(errno));
    }
    qvmp_attach_mapped(seg, size, shmid, index);
}

extern "C" void qvmp_attach_noded(const void *noderec, uint32_t slice_size) {
    const int id = get32(noderec, N_SEGID);
    size_t size = 0;
    char *seg = static_cast<char *>(map_retrying(unsigned(id), &size));
    if (!seg) qvmp_bug("1Cannot attach to shared memory: %s", std::strerror(errno));
    if (debug_on()) std::printf("attach_noded: nodeds shmid %d, addr %lx\n", id, (unsigned long)seg);
    qvmp_world *w = qvmp_world_first();
    // The rank range is checked against the world before it indexes the table. The product is
    // formed in size_t, so that a large count of large slices cannot wrap and appear to fit.
    const int first = get32(noderec, N_FIRST_RANK), nranks = get32(noderec, N_NRANKS);
    if (first < 0 || nranks < 0 || first > w->nprocs || nranks > w->nprocs - first ||
        size_t(nranks) * slice_size > size)
        qvmp_bug("node segment %d is not usable: ranks %d to %d of %d, %d slices of %u bytes in %zu bytes",
                 id, first, first + nranks - 1, w->nprocs, nranks, slice_size, size);
    // Unlike give_slices, this takes every rank of the range without comparing host ids, so slice
    // k belongs to rank first + k.
    for (int k = 0; k < nranks; k++) {
        qvmp_proc &p = w->entries[first + k];
        p.slice = seg + size_t(k) * slice_size;
        if (&p == qvmp_myproc) {
            qvmp_launch.slice_base = p.slice;
            qvmp_launch.slice_size = slice_size;
            p.flags |= QVMP_PROC_OWNSLICE;
        }
    }
}

// Gathers the feature words of the ranks whose P_IMPI_CLIENT equals this rank's and has them
// compared. It must run after all ranks have arrived, since the words are written by the ranks
// themselves. Nonzero means a mismatch or a failed allocation.
extern "C" int qvmp_validate_image(int iproc_size, const void *records) {
    const int np = qvmp_launch.np;
    const char *r = static_cast<const char *>(records);
    const int32_t mine = get32(r + size_t(qvmp_myrank) * size_t(iproc_size), P_IMPI_CLIENT);
    auto *words = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * size_t(np > 0 ? np : 1)));
    if (!words) {
        qvmp_printf("malloc failed: %s", std::strerror(errno));
        return -1;
    }
    int n = 0;
    for (int i = 0; i < np; i++) {
        const char *rec = r + size_t(i) * size_t(iproc_size);
        if (get32(rec, P_IMPI_CLIENT) == mine) words[n++] = getu32(rec, P_FEATURES);
    }
    int rc = qvmp_validate_images(words, n);
    QVMP_FREE(words);
    return rc;
}

// Index 0 does the whole start-up and must come first. A higher index only hands out slices, and
// for that it relies on the world, qvmp_myproc and seglist that the index 0 call has set up.
void qvmp_attach_mapped(void *seg, size_t size, int shmid, int index) {
    const bool job_of_one = index == 0 && shmid == -1;
    if (index > 0) {
        // Another daemon's segment on this host: only its slices.
        bool slices_in = !(qvmp_launch.private_segments && qvmp_launch.sharing_mode != 2);
        checked_layout(seg, size, shmid, true, slices_in);
        if (get32(seg, NCOMMDS) <= 0) qvmp_bug("Don't know how many hosts");
        qvmp_launch.seglist[index] = seg;
        give_slices(seg, size, shmid);
        return;
    }

    // Sharing and HA modes decide whether slices lie in this segment.
    int sharing = get32(seg, SHARING);
    int private_mode = qvmp_launch.private_segments;
    // Private slices are given up when sharing is 2, and bit 0 of HA_BITS forces that same state.
    // The 57 that a job of one may carry is 0x39: bit 0 sets sharing to 2, bit 0x20 makes
    // qvmp_hamode 0x21, and bit 0x4 is clear, so the environment is left alone.
    if (sharing == 2) private_mode = 0;
    qvmp_hamode = 0;
    const uint32_t ha = getu32(seg, HA_BITS);
    if (ha & 0x1) {
        qvmp_hamode = 1;
        sharing = 2;
        private_mode = 0;
    }
    if (ha & 0x4) setenv("MPI_HA_NW_PORT_FAILOVER", "1", 1);
    if (ha & 0x20) qvmp_hamode |= 0x20;
    qvmp_launch.sharing_mode = sharing;
    qvmp_launch.private_segments = private_mode;

    // A job of one is passed as having no launcher, so no daemon area is looked for although its
    // header sets DYNPROC and ONESIDED. With private slices the segment need not have room for
    // them.
    const Layout l = checked_layout(seg, size, shmid, !job_of_one, !private_mode);
    const int np = get32(seg, NP);
    const int iproc = get32(seg, IPROC_SIZE);
    if (get32(seg, NCOMMDS) <= 0) qvmp_bug("Don't know how many hosts");
    if (get32(seg, IMPI_CLIENTS) > 1) qvmp_bug("IMPI is not supported in multi-threaded library");
    // The rank indexes both the record table and the process table below, so it is checked before
    // either is touched.
    if (qvmp_myrank < 0 || qvmp_myrank >= np)
        qvmp_bug("MPI_PROC rank %d is outside the world of %d processes", qvmp_myrank, np);
    qvmp_launch.segsize = size;
    qvmp_launch.np = np;

    // Slices.
    const uint32_t slice = getu32(seg, SLICE_SIZE);
    // The private slice is created before publish runs, because its id travels to the peers in
    // this rank's record.
    if (private_mode && slice > 0) {
        int id = 0;
        const uint32_t gen = getu32(seg, GEN);
        // For a slice of 64 MiB with a heap of 48 MiB, the first 16 MiB are reserved. If the heap
        // is not smaller than the slice, the whole slice is.
        qvmp_launch.slice_base = create_private_slice(slice, gen < slice ? slice - gen : slice, &id);
        qvmp_launch.segid_own = id;
    } else {
        // A provisional value; give_slices or qvmp_attach_noded stores this rank's own slice
        // later.
        qvmp_launch.slice_base = slice ? static_cast<char *>(seg) + l.slices : nullptr;
    }
    if (debug_on())
        std::printf("commds shmid %d, addr %lx, shmbase %lx\n", shmid,
                    (unsigned long)(static_cast<char *>(seg) + l.hosts),
                    (unsigned long)qvmp_launch.slice_base);

    // Device-state record and copies.
    qvmp_shmem = qvmp_shmem_rec{};
    qvmp_shmem.ctl = seg;
    qvmp_launch.ctl_origin = reinterpret_cast<intptr_t>(seg);
    qvmp_shmem.hosts = static_cast<char *>(seg) + l.hosts;
    qvmp_shmem.nodes = get32(seg, NNODEDS) ? static_cast<char *>(seg) + l.nodes : nullptr;
    qvmp_shmem.iprocs = iproc ? static_cast<char *>(seg) + l.records : nullptr;
    qvmp_launch.nenv = get32(seg, NENV);
    qvmp_launch.slice_size = slice;
    qvmp_launch.frag = getu32(seg, FRAG);
    qvmp_launch.gen = getu32(seg, GEN);
    // The sum is made in 64 bits: 0xF0000000 + 0x20000000 would wrap to 0x10000000 in 32 bits and
    // could pass for fitting.
    if (slice && (uint64_t(qvmp_launch.frag) + qvmp_launch.gen > slice || qvmp_launch.nenv < 0 ||
                  qvmp_launch.nenv > 65536))
        qvmp_bug("control segment %d is not usable: slice of %u bytes cannot hold a fragment area of %u "
                 "and a heap of %u bytes with %d mailbox slots",
                 shmid, slice, qvmp_launch.frag, qvmp_launch.gen, qvmp_launch.nenv);
    qvmp_nhosts = get32(seg, NCOMMDS);
    qvmp_nclients = get32(seg, IMPI_CLIENTS);
    const void *h0 = host_record(seg, 0);
    // A negative value means that no local rank is set yet. Rank 6 on a host whose first rank is 4
    // becomes local rank 2.
    if (qvmp_launch.mylrank < 0) qvmp_launch.mylrank = qvmp_myrank - get32(h0, H_FIRST_RANK);
    // A job of one leaves its host record at zero, so it names 0 ranks and would fail this test.
    if (!job_of_one) {
        const int nlocal = get32(h0, H_NRANKS);
        if (qvmp_launch.mylrank < 0 || qvmp_launch.mylrank >= nlocal)
            qvmp_bug("control segment %d is not usable: rank %d is not among the %d ranks from %d of this host",
                     shmid, qvmp_myrank, nlocal, get32(h0, H_FIRST_RANK));
    }
    qvmp_mycwid = get32(seg, WORLD_ID);

    // World record and process table.
    qvmp_world *w = qvmp_create_world(get32(seg, KEY0), get32(seg, KEY1), get32(seg, KEY2),
                                      get32(seg, WORLD_ID), np);
    if (!w) qvmp_bug("malloc failed: %s", std::strerror(errno));
    w->nlive = np;
    // The pointer is set now, but the fields of the entry are filled only after every rank has
    // arrived.
    qvmp_myproc = &w->entries[qvmp_myrank];
    if (debug_on()) {
        std::printf("attach_commd: np %d, npages %d, nnodeds %d, ncommds %d,\n", np, get32(seg, NPAGES),
                    get32(seg, NNODEDS), get32(seg, NCOMMDS));
        std::printf("attach_commd: nenv %d, frag %d, gen %ld\n", qvmp_launch.nenv, get32(seg, FRAG),
                    long(getu32(seg, GEN)));
    }

    // Daemon area.
    if (l.daemon) {
        char *s = static_cast<char *>(seg);
        qvmp_shmem.outq = s + l.daemon + D_OUTQ;
        qvmp_shmem.inq = s + l.daemon + D_INQ;
        qvmp_shmem.pairs = s + l.pairs;
        qvmp_shmem.outfree = reinterpret_cast<uint32_t *>(s + l.outfree);
        qvmp_shmem.outqueued = reinterpret_cast<uint32_t *>(s + l.outqueued);
        qvmp_shmem.infree = reinterpret_cast<uint32_t *>(s + l.infree);
        qvmp_shmem.inqueued = reinterpret_cast<uint32_t *>(s + l.inqueued);
        qvmp_shmem.pool = s + l.pool;
        qvmp_shmem.pool_slots = pool_slots(l);
        if (qvmp_mycwid != 0) {
            // The size comes from the segment, so it is held against the pool before the copy. The
            // block is copied to private memory before this rank counts itself as arrived, and
            // qvmp_launch_reset frees it.
            const uint32_t psize = getu32(seg, PARENT_SIZE);
            if (psize > l.pool_end - l.pool)
                qvmp_bug("control segment %d is not usable: parent block of %u bytes in a pool of %zu",
                         shmid, psize, l.pool_end - l.pool);
            qvmp_launch.parent_block = std::malloc(psize ? psize : 1);
            if (!qvmp_launch.parent_block) qvmp_bug("malloc failed: %s", std::strerror(errno));
            std::memcpy(qvmp_launch.parent_block, qvmp_shmem.pool, psize);
            qvmp_launch.parent_size = psize;
        }
    }

    // Publish, arrive, wait for every rank.
    char *records = static_cast<char *>(qvmp_shmem.iprocs);
    if (iproc && qvmp_rdma_init(seg) < 0) qvmp_bug("Cannot initialize RDMA protocol");
    // Listen only on the address the job gives this rank in its record.
    if (!job_of_one)
        qvmp_open_listener(iproc ? getu32(records + size_t(qvmp_myrank) * size_t(iproc), P_IPV4) : 0);
    // The listener is opened before this point because publish copies qvmp_launch.port into the
    // record. The record, the version check and the arrival count all happen under one hold of the
    // lock.
    if (qvmp_ctl_lock(static_cast<char *>(seg) + LOCK) != 0) qvmp_bug("Cannot lock MPI device");
    if (iproc) {
        publish(seg, records + size_t(qvmp_myrank) * size_t(iproc), job_of_one);
        // The first rank to get here finds 0 and writes its code, and later ranks compare with it.
        // The lock keeps two ranks from both taking themselves for the first.
        auto version = shared_word(seg, VERSION);
        const uint32_t v = version.load();
        if (v == 0) {
            version.store(QVMP_VERSION_CODE);
        } else if (v != QVMP_VERSION_CODE) {
            // The lock is released before the process ends, or the ranks still to arrive would
            // wait for it forever.
            qvmp_ctl_unlock(static_cast<char *>(seg) + LOCK);
            qvmp_bug("MPI Application version  doesn't match");
        }
    }
    // fetch_add returns the count before this rank: with np 4, the rank that gets 3 is the last.
    // It does the waking after the unlock.
    const bool last = shared_word(seg, ARRIVED).fetch_add(1) + 1 == uint32_t(np);
    qvmp_ctl_unlock(static_cast<char *>(seg) + LOCK);
    if (last) wake_word(seg, ARRIVED);
    wake_launcher(seg);  // it notes the arrivals and the programs that arrived

    if (iproc) {
        // The ranks arrive as the launcher starts them: the early ones sleep
        // until the last one wakes them rather than keep the processor from
        // the ones still starting.
        auto arrived = shared_word(seg, ARRIVED);
        for (;;) {
            const uint32_t a = arrived.load(std::memory_order_acquire);
            if (a == uint32_t(np)) break;
            // More arrivals than ranks can never settle at np, so waiting on would not end.
            if (a > uint32_t(np)) qvmp_bug("control segment %d: %u ranks arrived in a world of %d", shmid, a, np);
            // The sleep is bounded, so even a missed wake costs at most 20 ms before the count is
            // read again.
            wait_word(seg, ARRIVED, a, WAIT_BOUND_NS);
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (debug_on()) std::printf("attach_commd: all arrived\n");
        // Possible only now, because the feature words of all ranks are compared.
        if (qvmp_validate_image(iproc, records) != 0) qvmp_bug("validate_image() error");
    } else if (np > 0) {
        qvmp_bug("Wrong iproc table settings");
    }

    // Process table, flags and methods.
    const bool sharing_none = sharing == 2;
    for (int i = 0; i < np; i++) {
        const char *r = records + size_t(i) * size_t(iproc);
        // Each record must hold its own index as rank. A record that was never published, or one
        // read at a wrong distance, is caught here before it fills an entry.
        if (get32(r, P_RANK) != i)
            qvmp_bug("control segment %d: published record %d holds rank %d", shmid, i, get32(r, P_RANK));
        qvmp_proc_fill(&w->entries[i], w, r, qvmp_launch.nenv, sharing_none, private_mode);
    }
    // Methods are chosen in a second pass, because each choice compares a peer with this rank's
    // own entry. In a single pass, peers with lower ranks would be compared with an entry not yet
    // filled.
    qvmp_method_inputs in;
    in.all_daemons = !job_of_one && get32(seg, ALL_DAEMONS) != 0;
    in.method5 = get32(seg, METHOD5) != 0;
    in.rdma_own_matching = qvmp_launch.rdma_own_matching;
    in.rdma_ondemand = qvmp_rdma_globals.ondemand != 0;
    in.my_icbits = qvmp_myproc->icbits;
    const int32_t io_host = get32(seg, IO_HOST);
    for (int m = 0; m < QVMP_NMETHODS; m++) qvmp_launch.count[m] = 0;
    int shm_peers = 0;
    for (int i = 0; i < np; i++) {
        qvmp_proc &p = w->entries[i];
        in.self = &p == qvmp_myproc;
        in.same_shmdomain = p.shmdomain == qvmp_myproc->shmdomain;
        in.peer_icbits = p.icbits;
        const qvmp_method m = qvmp_choose_method(in);
        p.method = m;
        p.flags |= qvmp_peer_flags(*qvmp_myproc, p, io_host, m, qvmp_launch.rdma_sendrecv_mode);
        if (m == QVMP_METHOD_SHM) p.copyto = p.copyfrom = plain_copy;
        // The peer's bits are cleared only after the method choice and the flags have used them.
        if (m == QVMP_METHOD_RDMA_LAZY) p.icbits = 0;
        // The counts leave out this rank itself, so they add up to np - 1.
        if (!in.self) qvmp_launch.count[m]++;
        if (m == QVMP_METHOD_SHM && !in.self) shm_peers++;
        // One entry with this method is enough to set the limit for the whole process.
        if (m == QVMP_METHOD_CTLNET) qvmp_cid_limited = 1;
    }
    // This can be checked only now, as the number of mailboxes depends on the methods chosen. With
    // 3 shared-memory peers and mailboxes of 4096 bytes, 12288 bytes are needed on top of the
    // fragment area and the heap. The sum is again made in 64 bits.
    if (slice && uint64_t(shm_peers) * mailbox_bytes(uint32_t(qvmp_launch.nenv)) + qvmp_launch.frag +
                         qvmp_launch.gen > slice)
        qvmp_bug("control segment %d is not usable: a slice of %u bytes cannot hold %d mailboxes of %d "
                 "slots, %u fragment bytes and a heap of %u bytes",
                 shmid, slice, shm_peers, qvmp_launch.nenv, qvmp_launch.frag, qvmp_launch.gen);

    // Segments of the other daemons of this host.
    qvmp_launch.rank_adjust = get32(seg, RANK_ADJUST);
    const int ncommds = get32(seg, NCOMMDS);
    // Zeroed, so that the entries of other hosts stay null and the start-up barrier can skip them.
    qvmp_launch.seglist = static_cast<void **>(std::calloc(size_t(ncommds), sizeof(void *)));
    if (!qvmp_launch.seglist) qvmp_bug("malloc failed: %s", std::strerror(errno));
    qvmp_launch.nseglist = ncommds;
    // Host 0 is this segment itself and is handled last. For other records of the same host, the
    // nested call takes the short path, stores the mapping in seglist[i] and hands out slices.
    for (int i = 1; i < ncommds; i++) {
        void *h = host_record(seg, i);
        uint32_t ipv4;
        std::memcpy(&ipv4, static_cast<char *>(h) + H_IPV4, 4);
        if (same_host(ipv4, get32(h, H_TAG))) qvmp_attach_commd(get32(h, H_SEGID), i);
    }
    qvmp_launch.seglist[0] = seg;
    give_slices(seg, size, shmid);
}

// Each rank raises READY twice, once on entry and once after it has seen GO in every listed
// segment, so 4 ranks add 8. The list is freed on the way, so the barrier works once per attach,
// and a second call ends the process.
extern "C" int qvmp_startup_barrier(int (*poll)(void)) {
    if (!qvmp_launch.seglist || qvmp_launch.nseglist <= 0) qvmp_bug("Wrong gl_ncommds value");
    void *own = qvmp_launch.seglist[0];
    if (qvmp_ctl_lock(static_cast<char *>(own) + LOCK) != 0) qvmp_bug("Cannot lock MPI device");
    shared_word(own, READY).fetch_add(1);
    qvmp_ctl_unlock(static_cast<char *>(own) + LOCK);
    wake_launcher(own);  // the launcher releases go once every rank is ready
    for (int i = 0; i < qvmp_launch.nseglist; i++) {
        void *s = qvmp_launch.seglist[i];
        if (!s) continue;
        unsigned rounds = 0;
        // The acquire load makes what was written before GO was set visible here. In a job of one
        // GO is set from the start, so the loop is not entered.
        while (shared_word(s, GO).load(std::memory_order_acquire) == 0) {
            if (!poll) {
                wait_word(s, GO, 0, WAIT_BOUND_NS); // the launcher wakes it
                continue;
            }
            // With a poll function the rank does not sleep on the word, because it has to keep
            // calling poll for progress. It yields between calls instead.
            if (poll() < 0) qvmp_bug("PSM progress error");
            yield_round(rounds);
        }
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    QVMP_FREE(qvmp_launch.seglist);
    qvmp_launch.seglist = nullptr;
    qvmp_launch.nseglist = 0;
    // The list is gone by now, which is why the own segment was saved in a local variable at the
    // start.
    if (qvmp_ctl_lock(static_cast<char *>(own) + LOCK) != 0) qvmp_bug("Cannot lock MPI device");
    shared_word(own, READY).fetch_add(1);
    qvmp_ctl_unlock(static_cast<char *>(own) + LOCK);
    return 0;
}

// Returns the process to its state before an attach. The worlds and the buffers held in
// qvmp_launch go first, because clearing the structure loses the pointers to them. For a job of
// one this also frees the control segment, so qvmp_shmem is cleared too.
void qvmp_launch_reset(void) {
    while (qvmp_world *w = qvmp_world_first()) qvmp_world_free(w);
    qvmp_worlds_init();
    QVMP_FREE(qvmp_launch.seglist);
    QVMP_FREE(qvmp_launch.parent_block);
    QVMP_FREE(qvmp_launch.singleton_alloc);
    qvmp_launch = qvmp_launch_state{};
    qvmp_shmem = qvmp_shmem_rec{};
    qvmp_myproc = nullptr;
    qvmp_nhosts = 0;
    qvmp_nclients = 1;
    qvmp_hamode = 0;
    qvmp_cid_limited = 0;
}

// Queries for programs that test the launch contract from C before MPI_Init
// exists on top of it: the method and flags of a peer of the start-up world,
// -1 when there is none.
extern "C" int qvmp_launch_method_of(int rank) {
    qvmp_world *w = qvmp_world_first();
    if (!w || rank < 0 || rank >= w->nprocs) return -1;
    // Meaningful only after the attach has chosen the methods; until then the entry holds what
    // qvmp_create_world left in it.
    return w->entries[rank].method;
}

extern "C" int qvmp_launch_flags_of(int rank) {
    qvmp_world *w = qvmp_world_first();
    if (!w || rank < 0 || rank >= w->nprocs) return -1;
    return int(w->entries[rank].flags);
}

// Whether an IPv4 address (network order) with a host tag names this host.
extern "C" int qvmp_samehost(const void *addr, int32_t tag) {
    uint32_t a;
    // Copied byte by byte, so the caller's address need not be aligned. The call can end the
    // process, as same_host does when neither address belongs to this host.
    std::memcpy(&a, addr, sizeof a);
    return same_host(a, tag) ? 1 : 0;
}
