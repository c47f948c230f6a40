// The control segment of a one-host job: sizing, the /dev/shm room check,
// creation (O_EXCL, the records reserved with posix_fallocate, the rest
// backed at first touch), every word the daemon owns, and removal.
#include "mpirun.h"

#include "heap.h"
#include "hosts.h"
#include "interconnect.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/envreg.h"
#include "qvmp/shm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

using namespace qvmp::ctl;

namespace mpirun {
namespace {

size_t page_size() { return size_t(sysconf(_SC_PAGESIZE)); }

// Bytes from the kernel's random source (getrandom blocks only until the
// source is first seeded, which a running system has long done).
bool fill_random(void *buf, size_t n) {
    unsigned char *p = static_cast<unsigned char *>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += size_t(r);
    }
    return true;
}

uint32_t ipv4_loopback() { return htonl(INADDR_LOOPBACK); }

void put_mapped(void *base, size_t off, uint32_t ipv4) {
    unsigned char *a = static_cast<unsigned char *>(base) + off;
    std::memset(a, 0, 16);
    a[10] = a[11] = 0xff;
    std::memcpy(a + 12, &ipv4, 4);
}

} // namespace

uint32_t universe_size(const Options &o) {
    if (o.universe > 0) return uint32_t(o.universe);
    cpu_set_t set;
    long cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
    return uint32_t(std::max<long>(cpus, o.world > 0 ? o.world : o.np));
}

bool read_sizing(Sizing &s, uint32_t local_ranks, std::string &error) {
    const size_t page = page_size();
    uint64_t frag = uint64_t(default_fragsize(l2_cache_bytes(), long(page)));
    // As the ranks read it (qvmp_fragsize): through the former name too.
    if (long n; qvmp::env::get(qvmp::env::Var::VXMP_FRAGSIZE, &n)) frag = uint64_t(n);
    s.fragsize = uint32_t(round_up(frag, page));
    // Ring slots by default: a window of 64 short nonblocking sends to one
    // peer fits (past the ring, sends queue and go out from the waits), up to
    // 16 ranks on a host; more ranks get fewer slots, 16 at least, so that
    // the host's mailboxes stay about as large as 16 ranks' are.
    // Fragments per rank keep up with the ring (default_nfrag).
    {
        const uint32_t peers = local_ranks > 1 ? local_ranks - 1 : 1;
        s.nenv = std::clamp<uint32_t>(1024 / peers, 16, 64);
        s.nfrag = default_nfrag(s.nenv, s.fragsize);
    }
    using qvmp::env::Var;
    if (const char *v = qvmp::env::text(Var::MPI_SHMEMSIZE)) {
        long gen = 0, clamped;
        // The row's range is 128K to HEAP_MAX.
        if (!qvmp::env::parse(qvmp::env::row(Var::MPI_SHMEMSIZE), v, &gen, &clamped)) {
            error = std::string("MPI_SHMEMSIZE=") + v +
                    ": expected the shared heap per rank in bytes (K, M or G suffix), 128K to 1G";
            return false;
        }
        s.gen = uint32_t(round_up(gen, page));
    }
    if (const char *v = qvmp::env::text(Var::MPI_SHMEMCNTL)) {
        long c[2] = {0, 0};
        const int n = qvmp::env::parse_list(qvmp::env::row(Var::MPI_SHMEMCNTL), v, c, 2);
        const bool ok = n >= 1 && c[0] <= 4096 && (n == 1 || c[1] >= 8);
        if (ok) {
            s.nenv = uint32_t(c[0]);
            // no NFRAG: the fragments keep up with the ring given
            s.nfrag = n == 2 ? uint32_t(c[1]) : default_nfrag(s.nenv, s.fragsize);
        }
        if (!ok) {
            error = std::string("MPI_SHMEMCNTL=") + v +
                    ": expected NENV[,NFRAG]: mailbox slots (1 to 4096) and fragments per rank (8 to 65536)";
            return false;
        }
    }
    return true;
}

bool onesided_service(const Options &o) { return o.via_daemon || !o.no_shm || o.rdma_local; }

bool back_segment(const Segment &seg, size_t off, size_t len, const std::string &what, std::string &error) {
    if (off > seg.size || len > seg.size - off) {
        error = what + " lies outside the control segment";
        return false;
    }
    if (qvmp_shm_populate(static_cast<char *>(seg.base) + off, len) == 0) return true;
    error = "no room in /dev/shm for the " + std::to_string(len) + " bytes of " + what +
            " (backing its pages: " + std::strerror(errno) + ")";
    return false;
}

bool make_segment(const Options &o, const Sizing &s, Segment &seg, std::string &error) {
    const size_t page = page_size();
    // In a job across hosts np counts the job's ranks and local the ranks of
    // this host, whose slices alone the segment holds; the ranks of one host
    // share memory unless asked not to, even when the daemons carry the rest.
    const HostTable *t = o.host_table;
    const uint32_t np = uint32_t(t ? o.world : o.np);
    const uint32_t local = uint32_t(o.np);
    const uint32_t nhosts = t ? uint32_t(t->hosts.size()) : 1;
    const bool daemons = o.via_daemon;
    // The one-sided word (set unless the ranks talk only over TCP) and the spawn word make
    // the library expect a daemon area too. Across hosts the daemons carry both services
    // (onesided_hosts.cpp, spawn.cpp).
    const bool onesided = onesided_service(o);
    const bool dynproc = o.dynproc;
    const bool area = daemons || onesided || dynproc;
    const uint32_t sharing = (o.no_shm || o.rdma_local || (o.via_daemon && !t)) ? SHARING_NONE : SHARING_SHARED;
    // The RDMA device: the interconnect word (every rank's bits too), the
    // published record with room for the device's area, the count of peers.
    const bool several = nhosts > 1;
    const uint32_t icbits = ic_bits(o, several);
    const uint32_t iproc = iproc_size(o, several);
    // A world of one host publishes the host's address when it has one (a
    // world spawned by a host daemon, reached from the job's other hosts).
    const uint32_t own_ipv4 = o.host_ipv4 ? o.host_ipv4 : ipv4_loopback();

    // Slice: a mailbox per shared-memory peer, the fragment area (together
    // the slice's reserved part), the heap (sized below, once the rest of the
    // segment is known).
    const uint64_t peers = sharing == SHARING_SHARED ? local - 1 : 0;
    const uint64_t reserved = round_up(peers * mailbox_bytes(s.nenv) + uint64_t(s.nfrag) * s.fragsize, page);

    Counts c;
    c.ncommds = nhosts;
    c.nnodeds = 0;
    c.np = np;
    c.iproc_size = iproc;
    c.local_ranks = local;
    c.daemon_area = area;
    Layout l;
    compute_layout(c, page, SIZE_MAX / 2, false, l); // region offsets before the pool
    size_t next = round_up(l.records_end, page);
    if (area) {
        c.daemon_mult = 1;
        uint32_t slots = np * 16;
        if (slots < 64) slots = 64;
        if (slots > 4096) slots = 4096;
        c.outq_cap = c.inq_cap = slots;
        compute_layout(c, page, SIZE_MAX / 2, false, l);
        c.fragpool_page = uint32_t(round_up(l.daemon_end, page) / page);
        next = size_t(c.fragpool_page) * page + size_t(slots) * FRAG_SLOT;
    }
    c.npages = uint32_t(round_up(next, page) / page);
    const uint64_t prefix = uint64_t(c.npages) * page;
    // Every rank's collective area lies in its heap, its pages left to its
    // first use as the mailboxes' are: the room counts it with them.
    const uint64_t first_touch = reserved + uint64_t(QVMP_COLLDATA_SIZE);
    std::string warning;
    const uint64_t gen = plan_heap(s.gen, local, prefix + local * first_touch, page, shm_room(), warning, error);
    if (gen == 0) return false;
    if (!warning.empty()) message("warning: %s", warning.c_str());
    const uint64_t slice = reserved + gen;
    if (slice > 0xffff0000ull) {
        error = "a rank's slice of " + std::to_string(slice) + " bytes exceeds 4 GB; lower MPI_SHMEMSIZE or MPI_SHMEMCNTL";
        return false;
    }
    c.slice_size = uint32_t(slice);
    const size_t size = size_t(prefix) + size_t(local) * slice;
    if (const char *why = compute_layout(c, page, size, true, l)) {
        error = std::string("internal layout error: ") + why;
        return false;
    }

    // One segment per host, named by the host's place in the job: hosts that
    // share /dev/shm (network namespaces of one machine) never meet. A one-host
    // world keeps the id its caller gave (spawned worlds have their own).
    if (t) seg.segid = t->self;
    seg.name = "/" + seg.jobid + "_shmkey_" + std::to_string(seg.segid);
    int fd = shm_open(seg.name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        error = errno == EEXIST ? "job id " + seg.jobid + " is in use: /dev/shm" + seg.name + " exists"
                                : "cannot create /dev/shm" + seg.name + ": " + std::strerror(errno);
        return false;
    }
    seg.linked = true;
    // Only the records that mpirun and every rank write at once get their
    // pages now, and the head of each slice's first mailbox, whose sleep word
    // and cancel flag every peer may touch before the pair's own mailbox is
    // used.  The fragment pool, the mailboxes, the fragment areas and the
    // collective areas get theirs at first use, as the heaps do, each backed
    // by the process about to touch it: most of a mailbox's ring and most
    // fragments are never used by a short job.  plan_heap has checked above
    // that /dev/shm has room for all of them.
    const size_t records = round_up(area ? l.daemon_end : l.records_end, page);
    int rc = ftruncate(fd, off_t(size));
    if (rc != 0) rc = errno;
    else rc = posix_fallocate(fd, 0, off_t(std::min<uint64_t>(records, prefix)));
    const size_t head = peers > 0 ? round_up(MAILBOX_HEAD, page) : 0;
    for (uint32_t i = 0; rc == 0 && head > 0 && i < local; i++)
        rc = posix_fallocate(fd, off_t(prefix + i * slice), off_t(head));
    if (rc != 0) {
        close(fd);
        error = "cannot reserve the " + std::to_string(std::min<uint64_t>(records, prefix) + local * head) +
                " bytes of the control segment's records and mailbox heads in /dev/shm: " + std::string(std::strerror(rc));
        return false;
    }
    void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int e = errno;
    if (base != MAP_FAILED) qvmp_shm_note_backing(base, size, fd);
    close(fd);
    if (base == MAP_FAILED) {
        error = std::string("cannot map the control segment: ") + std::strerror(e);
        return false;
    }
    seg.base = base;
    seg.size = size;
    seg.records = l.records;
    seg.iproc = iproc;
    seg.slices = l.slices;
    seg.slice_size = uint32_t(slice);
    seg.heap = uint32_t(gen);

    // Header: every word the daemon owns.
    char *b = static_cast<char *>(base);
    put32(b, LOCK, 1);
    put32(b, FRAGPOOL_PAGE, int32_t(c.fragpool_page));
    put32(b, NPAGES, int32_t(c.npages));
    put32(b, NCOMMDS, int32_t(nhosts));
    put32(b, NNODEDS, 0);
    put32(b, NP, int32_t(np));
    put32(b, ALL_DAEMONS, daemons ? 1 : 0);
    put32(b, NENV, int32_t(s.nenv));
    put32(b, SLICE_SIZE, int32_t(slice));
    put32(b, GEN, int32_t(gen));
    put32(b, FRAG, int32_t(s.nfrag * s.fragsize));
    put32(b, SHARING, int32_t(sharing));
    put32(b, KEY0, int32_t(t ? t->key[0] : own_ipv4));
    put32(b, KEY1, int32_t(t ? t->key[1] : 0));
    put32(b, KEY2, int32_t(t ? t->key[2] : uint32_t(getpid())));
    put32(b, IO_HOST, 0);
    put32(b, DYNPROC, dynproc ? 1 : 0);
    put32(b, ONESIDED, onesided ? 1 : 0);  // shared memory, or the one-sided service
    put32(b, IPROC_SIZE, int32_t(iproc));
    put32(b, RDMA_LOCAL, int32_t(rdma_peers(o, several, np, local)));
    put32(b, RANK_ADJUST, int32_t(np - local));
    put32(b, FRAG_PAYLOAD, int32_t(FRAG_DEFAULT_PAYLOAD));
    put32(b, TAG_UB, int32_t(TAG_UB_VALUE));
    put32(b, COLL_XSIZE, 1024);
    put32(b, COLL_MAXLINEAR, 4);
    put32(b, METHOD5, 0);
    put32(b, IMPI_CLIENTS, 1);
    put32(b, IO_DESIG, -1);
    put32(b, WORLD_ID, 0);
    put32(b, PARENT_SIZE, 0);
    put32(b, UNIVERSE, int32_t(universe_size(o)));
    put32(b, APPNUM, 0);
    put32(b, VERSION, 0);
    put32(b, HA_BITS, int32_t(o.ha));
    put32(b, IC_BITS, int32_t(icbits));
    if (t) {
        std::memcpy(b + CONNECT_KEY, t->connect_key, CONNECT_KEY_BYTES);
    } else if (!fill_random(b + CONNECT_KEY, CONNECT_KEY_BYTES)) {
        error = std::string("cannot read the kernel's random source for the job's connection key: ") +
                std::strerror(errno);
        return false;
    }

    // Host records: record 0 is this host, then the job's other hosts in
    // their order.  Host tags tell hosts apart: one per host of the job.
    auto host_record = [&](uint32_t i, int32_t pid, int32_t segid, uint32_t ipv4, int32_t tag, int32_t port,
                           int32_t n, int32_t first) {
        char *h = b + HOSTREC_BASE + size_t(i) * HOSTREC_SIZE;
        put32(h, H_PID, pid);
        put32(h, H_SEGID, segid);
        put_mapped(h, H_ADDR, ipv4);
        put32(h, H_TAG, tag);
        put32(h, H_IMPI_HOST, 0);
        put32(h, H_PORT, port);
        put32(h, H_LOCALITY, 0);
        put32(h, H_DAEMON_MULT, area ? 1 : 0);
        put32(h, H_NRANKS, n);
        put32(h, H_FIRST_RANK, first);
        put32(h, H_ACK_THRESHOLD, 8);
        put32(h, H_FLOW_LIMIT, 64);
    };
    if (!t) {
        host_record(0, int32_t(getpid()), seg.segid, own_ipv4, 1, 0, int32_t(np), 0);
    } else {
        uint32_t i = 1;
        for (uint32_t h = 0; h < nhosts; h++) {
            const HostInfo &hi = t->hosts[h];
            host_record(int(h) == t->self ? 0 : i++, hi.pid, int32_t(h), hi.ipv4, int32_t(h + 1), hi.port,
                        hi.nranks, hi.first);
        }
        seg.first_rank = o.first_rank;
    }
    seg.local_ranks = local;

    // Published records: the daemon's fields.
    for (uint32_t k = 0, h = 0; k < np; k++) {
        while (t && h + 1 < nhosts && int(k) >= t->hosts[h].first + t->hosts[h].nranks) h++;
        char *r = b + l.records + size_t(k) * iproc;
        put32(r, P_HOSTTAG, int32_t(h + 1));
        put32(r, P_HOSTID, int32_t(h));
        put32(r, P_ICBITS, int32_t(icbits));
        put_mapped(r, P_ADDR, t ? t->hosts[h].ipv4 : own_ipv4);
        put32(r, P_IMPI_HOST, int32_t(h));  // the host's place in the job (protocol table)
        put32(r, P_IMPI_CLIENT, 0);
    }

    // Daemon area: every slot free for sending, none queued.
    if (area) {
        seg.daemon = l.daemon;
        seg.pairs = l.pairs;
        seg.outfree = l.outfree;
        seg.outqueued = l.outqueued;
        seg.infree = l.infree;
        seg.inqueued = l.inqueued;
        seg.pool = l.pool;
        seg.slots = c.outq_cap;
        char *out = b + l.daemon + D_OUTQ, *in = b + l.daemon + D_INQ;
        put32(out, Q_LOCK, 1);
        put32(out, Q_FREE, int32_t(seg.slots));
        put32(out, Q_QUEUED, 0);
        put32(out, Q_CAPACITY, int32_t(seg.slots));
        put32(in, Q_LOCK, 1);
        put32(in, Q_FREE, 0);
        put32(in, Q_QUEUED, 0);
        put32(in, Q_CAPACITY, int32_t(seg.slots));
        for (uint32_t i = 0; i < seg.slots; i++) put32(b, l.outfree + 4 * size_t(i), int32_t(i));
    }
    return true;
}

void unlink_segment(Segment &seg) {
    if (seg.linked) shm_unlink(seg.name.c_str());
    seg.linked = false;
}

// Removes every segment named after the job (the ranks' private slice
// segments too).
void sweep_job_segments(const std::string &jobid) {
    const std::string prefix = jobid + "_shmkey_";
    DIR *d = opendir("/dev/shm");
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
    closedir(d);
    for (const std::string &n : names) shm_unlink(("/" + n).c_str());
}

} // namespace mpirun
