// Shared-memory long messages: the fragment free lists, fragmented sends and
// receives with the rendezvous through the acknowledgement pair, and the
// single-copy read of the sender's buffer, and the RDMA-assisted mode, in
// which the fragments carry the receiver's registered windows and the RDMA
// device writes the sender's data straight into them.
//
// Single copy is used only when the start-up probe found that this process
// can read its peers (qvmp_p2p_setup).  A read that the system still refuses
// later is not fatal: the receiver answers "refused" instead of "done", and
// the sender hands the message over in fragments through a rendezvous.
#include "qvmp/req/engine.h"
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/shm/wake.h"
#include "qvmp/rdma/rdma_proto.h"
#include "qvmp/routines.h"
#include "qvmp/shm.h"
#include "qvmp_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/uio.h>

namespace {
using namespace qvmp;

// Receiver-side mark: a refusal of a by-reference read still has to be told.
constexpr uint32_t REFUSE_PENDING = 0x10000;

// Circular lists of fragments through their links in this process.
void fl_append(qvmp_fraglink *head, qvmp_fraglink *f) {
    f->next = head;
    f->prev = head->prev;
    head->prev->next = f;
    head->prev = f;
    head->count++;
}
void fl_unlink(qvmp_fraglink *head, qvmp_fraglink *f) {
    f->prev->next = f->next;
    f->next->prev = f->prev;
    f->prev = f->next = nullptr;
    head->count--;
}
void fl_init(qvmp_fraglink *head) {
    head->next = head->prev = head;
    head->count = 0;
}

// A fragment of this process's area and its link.
qvmp_shmfrag *frag_of(const qvmp_fraglink *l) {
    const qvmp_engine &e = eng();
    return reinterpret_cast<qvmp_shmfrag *>(e.fragbase + (l - e.fraglinks) * e.fragsize);
}
qvmp_fraglink *link_of(const void *f) {
    qvmp_engine &e = eng();
    return &e.fraglinks[(static_cast<const char *>(f) - e.fragbase) / e.fragsize];
}

// A fragment area gets its pages backed whole, in one call
// (qvmp_shm_populate), in each process that uses it: by its owner before the
// first fragment is taken, by a receiver before it first reads a fragment of
// that sender.  Touched page by page instead, each page of the area costs a
// fault the first time a copy reaches it: on the virtual machine measured a
// write fault on a page of the segment took 14-28 us and a read fault on a
// page another process backed 5-16 us, against 1.2-1.6 us a page populated
// (a page only read-populated still faults when the receiver hands the
// fragment back).  Fragments taken for the first time deep in a stream (the
// free list's last ones are reached late, when the peer's list lags) then
// stopped it for up to 2 ms, and backed one fragment at a time they still
// cost up to a millisecond inside osu_bw's 64 and 128 KiB rounds; backed
// whole, the cost comes once, with the first long message between the two.
// A process that never sends or receives a long message touches no page of
// the area (mpirun counted the whole area when it checked /dev/shm).
size_t area_bytes() { return static_cast<size_t>(eng().nfrag) * static_cast<size_t>(eng().fragsize); }

// The fragment of link l, this process's area backed first.  Without room in
// /dev/shm the first copy in would end the process with SIGBUS: the process
// ends with the error instead (the peer may already wait for the message).
qvmp_shmfrag *claim(qvmp_fraglink *l) {
    qvmp_engine &e = eng();
    if (!e.areabacked) {
        qvmp_shm_back_or_end(e.fragbase, area_bytes(), "the shared-memory fragments (%d of %ld bytes)", e.nfrag,
                             e.fragsize);
        e.areabacked = true;
    }
    return frag_of(l);
}

// Before this process first reads a fragment of peer p: p's area backed in
// its own mapping (every slice lays its area out alike).  The pages are the
// peer's, already backed; a refusal here only leaves them to their faults.
void see_area(qvmp_proc *p) {
    qvmp_engine &e = eng();
    const int j = peer::shm_peerno(p);
    if (!e.peerbacked || j < 0 || j >= e.nshmpeers || e.peerbacked[j]) return;
    e.peerbacked[j] = 1;
    const long at = e.fragbase - e.slice;
    if (at < 0 || at + static_cast<long>(area_bytes()) > e.slice_size) return;
    (void)qvmp_shm_populate(peer::slice(p) + at, area_bytes());
}

qvmp_fraglink *peer_list(qvmp_proc *p) {
    int j = peer::shm_peerno(p);
    qvmp_engine &e = eng();
    if (j < 0 || j >= e.nshmpeers || !e.peerlists) qvmp_bug("fragment list of rank %d missing", peer::rank(p));
    return &e.peerlists[j];
}

uint32_t frag_state(const qvmp_shmfrag *f) { return shw::load(f->state); }
uint32_t frag_state(const qvmp_fraglink *l) { return frag_state(frag_of(l)); }

void frag_reclaim() {
    qvmp_engine &e = eng();
    for (int j = 0; j < e.nshmpeers && e.peerlists; j++) {
        qvmp_fraglink *h = &e.peerlists[j];
        for (qvmp_fraglink *f = h->next, *next; f != h; f = next) {
            next = f->next;
            if (frag_state(f) == 0) {
                fl_unlink(h, f);
                fl_append(&e.fraglist, f);
            }
        }
    }
}

void take(qvmp_req *r, qvmp_fraglink *head, qvmp_fraglink *l, uint32_t *off) {
    qvmp_engine &e = eng();
    fl_unlink(head, l);
    auto *f = reinterpret_cast<char *>(claim(l));
    int n = r->rq_x.nfrags++;
    r->rq_x.frags[n] = f;
    off[n] = static_cast<uint32_t>(f - e.slice);
}

// The rule of every send's take, a fragment at a time.  First the oldest of
// the peer's list (head pl) once its receiver emptied it, while the free
// list keeps its reserve: null when there is none such.
qvmp_fraglink *emptied_of(qvmp_fraglink *pl) {
    if (eng().fraglist.count < QVMP_FRAG_RESERVE || pl->next == pl || frag_state(pl->next) != 0)
        return nullptr;
    return pl->next;
}

// Then the free list, when it holds need fragments, the emptied ones of every
// peer's list brought back first when it does not.
bool free_holds(long need) {
    qvmp_engine &e = eng();
    if (e.fraglist.count < need) frag_reclaim();
    return e.fraglist.count >= need;
}

// Names fragment f, of this process's slice, as the one of slot s's message.
void name_fragment(qvmp_slotimage *s, const char *f) {
    s->env_nfrags = 1;
    s->env_fragoff[0] = static_cast<uint32_t>(f - eng().slice);
}

// The take of one fragment for a send that starts (frag_alloc's rule for a
// message of one fragment, without its counts): null when there is none.
qvmp_fraglink *take_one(qvmp_proc *p) {
    qvmp_fraglink *from = peer_list(p), *l = emptied_of(from);
    if (!l) {
        if (!free_holds(1 + QVMP_FRAG_RESERVE)) return nullptr;
        from = &eng().fraglist;
        l = from->next;
    }
    fl_unlink(from, l);
    return l;
}

// Takes the fragments of a message; the number taken may be below what the
// length wants, or 0.  Those of the free list are taken all or none, past
// the reserve for a send that starts.
int frag_alloc(qvmp_req *r, qvmp_proc *p, uint32_t *off) {
    qvmp_engine &e = eng();
    long pay = shm::frag_payload();
    long want = (r->rq_len + pay - 1) / pay;
    if (want > qvmp_shmset.fragnum) want = qvmp_shmset.fragnum;
    r->rq_x.nfrags = 0;
    qvmp_fraglink *pl = peer_list(p);
    while (r->rq_x.nfrags < want)
        if (qvmp_fraglink *f = emptied_of(pl)) take(r, pl, f, off);
        else break;
    long left = want - r->rq_x.nfrags;
    if (left > 0 && free_holds(r->rq_state == RQ_STARTED ? left + QVMP_FRAG_RESERVE : left))
        while (r->rq_x.nfrags < want) take(r, &e.fraglist, e.fraglist.next, off);
    return r->rq_x.nfrags;
}

void frag_release_all(qvmp_req *r) {
    qvmp_fraglink *pl = peer_list(r->rq_proc);
    for (int i = 0; i < r->rq_x.nfrags; i++) fl_append(pl, link_of(r->rq_x.frags[i]));
}

// r moved on: the pass had activity, and its peer, which may wait for the
// fragment, the window or the acknowledgement just written, is woken if it
// parked.
void note_moved(qvmp_req *r) {
    eng().activity = 1;
    qvmp::wake::nudge(r->rq_proc);
}

int complete(qvmp_req *r, const char *caller) {
    note_moved(r);
    r->rq_state = RQ_COMPLETE;
    return qvmp_reqdone(r, caller);
}

bool plain_copy(const qvmp_req *r) {
    return dt::contig(r->rq_dtype) || (r->rq_flags & (RQ_OWNBUF | RQ_PACKED));
}

qvmp_shmfrag *frag_at(const qvmp_req *r, int i) { return reinterpret_cast<qvmp_shmfrag *>(r->rq_x.frags[i]); }

// RDMA-assisted mode: the RDMA layer writes long messages between processes
// of this host, and this message is above its threshold.  Both sides decide
// from the same settings and the message's length.
bool rdma_assisted(long len) {
    const int32_t t = qvmp_rdma_globals.intralen;
    return t > 0 && len > t;
}

bool rdma_mode(const qvmp_req *r) { return rdma_assisted(r->rq_len); }

long chunk_of(long left) { return shm::rdma_chunk(left, qvmp_rdma_globals.fragsize); }

// A send in RDMA-assisted mode packs a non-contiguous message once, whole,
// into its own buffer, so that the device's writes see one run of bytes.
// 0, or -1 when out of memory.
int rdma_pack(qvmp_req *r) {
    if (dt::contig(r->rq_dtype) || (r->rq_flags & RQ_PACKED)) return 0;
    bool fresh = !(r->rq_flags & RQ_OWNBUF) || r->rq_data == r->rq_buf;
    if (fresh) {
        void *tmp = QVMP_MALLOC(static_cast<size_t>(r->rq_len));
        if (!tmp) return -1;
        r->rq_data = tmp;
        r->rq_flags |= RQ_OWNBUF;
    }
    if (neighbour::pack(r->rq_buf, r->rq_count, r->rq_dtype, r->rq_data, r->rq_len, r->rq_proc) != r->rq_len) {
        qvmp_printf("send_multi: packing %ld bytes failed", r->rq_len);
        return -1;
    }
    r->rq_flags |= RQ_PACKED;
    return 0;
}

// A receive of a non-contiguous type into its user's buffer takes a buffer
// of its own (of its capacity when persistent, else of the part it keeps),
// unpacked at completion.  0, or -1 when out of memory.
int own_recv_buffer(qvmp_req *r) {
    if ((r->rq_flags & RQ_OWNBUF) || dt::contig(r->rq_dtype)) return 0;
    long n = (r->rq_flags & RQ_PERSISTENT) ? dt::size(r->rq_dtype) * r->rq_count : qvmp_recv_keep(r);
    void *tmp = std::malloc(static_cast<size_t>(n > 0 ? n : 1));
    if (!tmp) return -1;
    r->rq_data = tmp;
    r->rq_flags |= RQ_OWNBUF;
    return 0;
}

// Sender, RDMA-assisted: each fragment that the receiver has given a window
// (state 2) gets the next chunk written into that window by the device; the
// RDMA layer's completion adds the chunk to the bytes done and sets the
// fragment full (state 1).
int send_rdma(qvmp_req *r, qvmp_proc *p) {
    qvmp_rdma_record &g = qvmp_rdma_globals;
    qvmp_req_xport &x = r->rq_x;
    while (x.posted < r->rq_len) {
        qvmp_shmfrag *f = frag_at(r, x.fragcur);
        if (frag_state(f) != 2 || g.ops.cansend(p) == 0) return 0;
        void *e = nullptr;
        if (qvmp_rdmaregion_get(QVMP_RDMAREGION_FRAGS, &e) != 0) return -1;
        auto *d = static_cast<qvmp_rdmaslot *>(e);
        long n = chunk_of(r->rq_len - x.posted);
        char *at = static_cast<char *>(r->rq_data) + x.posted;
        int rc = qvmp_rdma_pin(at, static_cast<size_t>(n), 0, QVMP_PIN_SEND, p, d->local_handle);
        if (rc <= 0) {
            qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
            return rc < 0 ? -1 : 0;
        }
        shw::fence();
        std::memcpy(d->remote_handle, reinterpret_cast<char *>(f) + QVMP_FRAG_HEADER,
                    static_cast<size_t>(g.pinhandle_size));
        d->kind = QVMP_RDMA_SHMFRAG;
        d->local_addr = at;
        d->length = n;
        d->remote_offset = 0;
        d->ncompletions = 1;
        d->request = r;
        d->peer = p;
        d->buf = reinterpret_cast<char *>(&f->state);
        while ((rc = g.ops.send_longfrag(d)) == 0) {
        }
        if (rc < 0) {
            qvmp_rdma_unpin(d->local_handle, QVMP_PIN_SEND);
            d->request = nullptr;
            d->buf = nullptr;
            qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
            return rc;
        }
        g.nwaiting++;
        g.active = 1;
        note_moved(r);
        shw::store(f->state, 3);
        x.fragcur = (x.fragcur + 1) % x.nfrags;
        x.posted += n;
    }
    if (shw::load64(peer::outbox(p)->ackpair) == qvmp_req_handle(r)) return 0;
    if (x.done != r->rq_len) return 0;
    frag_release_all(r);
    note_moved(r);
    return qvmp_rdma_complete(r, "send_rdma");
}

// Receiver, RDMA-assisted: registers the next chunks of its buffer as
// windows in the sender's empty fragments (up to the RDMA layer's windows
// per receive), then takes back the oldest windows that the sender's device
// has filled.  Its registrations stay in its own pin nodes; the fragment
// gets a copy for the sender.  A chunk that the receive does not keep whole
// (truncation) lands in a spill area, one such window at a time, and only
// the kept part is taken out of it.
int recv_rdma(qvmp_req *r) {
    qvmp_rdma_record &g = qvmp_rdma_globals;
    qvmp_req_xport &x = r->rq_x;
    const long len = r->rq_len, keep = qvmp_recv_keep(r);
    for (;;) {
        while (x.posted < len && x.windows > 0) {
            qvmp_shmfrag *f = frag_at(r, x.fragcur);
            if (frag_state(f) != 0) break;
            long n = chunk_of(len - x.posted);
            char *at = static_cast<char *>(r->rq_data) + x.posted;
            if (x.posted + n > keep) {
                if (x.posted > keep && x.done < x.posted) break;
                if (!x.spill) {
                    long F = g.fragsize, room = len - x.posted;
                    if (F > 0 && room > F + F / 2) room = F + F / 2;
                    x.spill = static_cast<char *>(QVMP_MALLOC(static_cast<size_t>(room)));
                    if (!x.spill) return -1;
                }
                at = x.spill;
            }
            void *e = nullptr;
            if (qvmp_rdmaregion_get(QVMP_RDMAREGION_PINS, &e) != 0) return -1;
            auto *node = static_cast<qvmp_rdma_pinnode *>(e);
            int rc = qvmp_rdma_pin(at, static_cast<size_t>(n), 0, QVMP_PIN_RECV, r->rq_proc, node->handle);
            if (rc <= 0) {
                qvmp_rdmaregion_put(node, QVMP_RDMAREGION_PINS);
                if (rc < 0) return -1;
                break;
            }
            node->next = nullptr;
            qvmp_rdma_pinnode **tail = &x.pins;
            while (*tail) tail = &(*tail)->next;
            *tail = node;
            std::memcpy(reinterpret_cast<char *>(f) + QVMP_FRAG_HEADER, node->handle,
                        static_cast<size_t>(g.pinhandle_size));
            shw::fence();
            shw::store(f->state, 2);
            x.windows--;
            x.posted += n;
            x.fragcur = (x.fragcur + 1) % x.nfrags;
            note_moved(r);
        }
        bool moved = false;
        while (x.done < len && x.pins) {
            int inuse = g.fragwindow - x.windows;
            qvmp_shmfrag *f = frag_at(r, ((x.fragcur - inuse) % x.nfrags + x.nfrags) % x.nfrags);
            if (frag_state(f) != 1) break;
            shw::fence();
            qvmp_rdma_pinnode *node = x.pins;
            x.pins = node->next;
            node->next = nullptr;
            if (qvmp_rdma_unpin(node->handle, QVMP_PIN_RECV) != 0) qvmp_bug("Unable deregister receiving memory");
            qvmp_rdmaregion_put(node, QVMP_RDMAREGION_PINS);
            long n = chunk_of(len - x.done);
            if (x.done + n > keep && qvmp_recv_put(r, x.spill, n) != 0) qvmp_bug("recv_rdma: qvmp_dtchunk() error");
            shw::store(f->state, 0);
            x.done += n;
            x.windows++;
            note_moved(r);
            moved = true;
        }
        if (x.done >= len) break;
        if (!moved) return 0;
    }
    QVMP_FREE(x.spill);
    x.spill = nullptr;
    return complete(r, "recv_rdma");
}

// Copies the next part of a send into empty fragment f and marks it full.
void fill_fragment(qvmp_req *r, qvmp_shmfrag *f) {
    long pay = shm::frag_payload();
    long n = r->rq_len - r->rq_x.done < pay ? r->rq_len - r->rq_x.done : pay;
    char *dst = reinterpret_cast<char *>(f) + QVMP_FRAG_HEADER;
    if (plain_copy(r)) {
        std::memcpy(dst, static_cast<char *>(r->rq_data) + r->rq_x.done, static_cast<size_t>(n));
    } else if (neighbour::dtchunk(r, dst, n, 0) != n) {
        qvmp_bug("send_multibody: qvmp_dtchunk() error");
    }
    r->rq_x.done += n;
    shw::store(f->state, 1);
    r->rq_x.fragcur = (r->rq_x.fragcur + 1) % r->rq_x.nfrags;
}

int send_multibody(qvmp_req *r, qvmp_proc *p) {
    if (rdma_mode(r)) return send_rdma(r, p);
    while (r->rq_x.done < r->rq_len) {
        qvmp_shmfrag *f = frag_at(r, r->rq_x.fragcur);
        if (frag_state(f) != 0) return 0;
        fill_fragment(r, f);
        note_moved(r);
    }
    if (shw::load64(peer::outbox(p)->ackpair) == qvmp_req_handle(r)) return 0;
    frag_release_all(r);
    return complete(r, "send_multibody");
}

// Builds a receive's fragment table from offsets in the sender's slice.
void set_frags(qvmp_req *r, qvmp_proc *p, int n, const uint32_t *off) {
    shm::check_frags(p, n, off);
    see_area(p);
    for (int i = 0; i < n; i++) r->rq_x.frags[i] = peer::slice(p) + off[i];
    r->rq_x.nfrags = n;
    r->rq_x.fragcur = 0;
    r->rq_x.done = 0;
    r->rq_x.posted = 0;
    r->rq_x.windows = qvmp_rdma_globals.fragwindow;
}

// A call that only starts requests (MPI_Isend, MPI_Irecv, MPI_Start and
// their kin; not the tests, not MPI_Iprobe).
bool starting_call() {
    const int c = qvmp_current_routine;
    return c != -1 && (c & QVMP_FLAG_START) && !(c & QVMP_FLAG_TEST) &&
           (c & ~0xffff) != (MPI_IPROBE_CODE & ~0xffff);
}

// The single-copy read of a matched receive, or, inside a call that only
// starts requests, its deferral (the receive waits in RQ_BODY for the next
// pass of a call that waits or tests).  Two ranks that exchange windows of
// messages otherwise read each other's windows inside their own MPI_Isend
// and MPI_Irecv calls, one after the other, each before it has announced its
// own sends: the reads, which can run side by side, would take turns.
int recv_p2p(qvmp_req *r) {
    if (starting_call()) {
        r->rq_state = RQ_BODY;
        return 0;
    }
    qvmp_proc *p = r->rq_proc;
    // Only the part the receive keeps is read.
    long len = qvmp_recv_keep(r);
    if (own_recv_buffer(r) != 0) return -1;
    bool refused = peer::hproc(p) < 0;
    if (!refused) {
        auto lo = static_cast<uint32_t>(r->rq_x.refaddr);
        auto hi = static_cast<uint32_t>(r->rq_x.refaddr >> 32);
        refused = qvmp_p2p_pull(p, lo, hi, r->rq_data, len) == nullptr;
    }
    if (refused) r->rq_x.envflags |= REFUSE_PENDING;
    r->rq_state = RQ_ACKSTEP;
    return qvmp_recvreq(r);
}

int recv_multi_body(qvmp_req *r) {
    if (r->rq_x.nfrags == 0) return 0;
    if (rdma_mode(r)) return recv_rdma(r);
    long pay = shm::frag_payload();
    while (r->rq_x.done < r->rq_len) {
        auto *f = reinterpret_cast<qvmp_shmfrag *>(r->rq_x.frags[r->rq_x.fragcur]);
        if (frag_state(f) != 1) return 0;
        long n = r->rq_len - r->rq_x.done < pay ? r->rq_len - r->rq_x.done : pay;
        char *src = reinterpret_cast<char *>(f) + QVMP_FRAG_HEADER;
        if (qvmp_recv_put(r, src, n) != 0) qvmp_bug("recv_multi: qvmp_dtchunk() error");
        shw::store(f->state, 0);
        note_moved(r);
        r->rq_x.fragcur = (r->rq_x.fragcur + 1) % r->rq_x.nfrags;
        r->rq_x.done += n;
    }
    return complete(r, "recv_multi");
}
} // namespace

long qvmp::shm::frag_payload() { return eng().fragsize - QVMP_FRAG_HEADER; }

bool qvmp::shm::fits_one_fragment(long len) { return len <= frag_payload() && !rdma_assisted(len); }

const void *qvmp::shm::whole_fragment(const qvmp_slotimage *e, qvmp_proc *p, long len, int spins) {
    if (e->env_nfrags != 1 || (e->env_flags & (ENV_ACK | ENV_BYREF)) || !fits_one_fragment(len))
        return nullptr;
    check_frags(p, 1, e->env_fragoff);
    see_area(p);
    auto *f = reinterpret_cast<qvmp_shmfrag *>(peer::slice(p) + e->env_fragoff[0]);
    for (int k = 0; frag_state(f) != 1; k++)
        if (k >= spins) return nullptr;
    return reinterpret_cast<char *>(f) + QVMP_FRAG_HEADER;
}

void qvmp::shm::whole_fragment_done(const void *data, qvmp_proc *p) {
    auto *f = reinterpret_cast<qvmp_shmfrag *>(const_cast<char *>(static_cast<const char *>(data)) - QVMP_FRAG_HEADER);
    shw::store(f->state, 0);
    qvmp::wake::nudge(p); // a sender may wait for a fragment
}

long qvmp::shm::rdma_chunk(long left, long L) { return long(qvmp_rdma_fraglen(0, left, L, false, 0)); }

void qvmp::shm::check_frags(qvmp_proc *p, int n, const uint32_t *off) {
    if (n < 0 || n > QVMP_MAXFRAGS)
        qvmp_bug("shared-memory message from rank %d: fragment count %d out of range", peer::rank(p), n);
    long slice = eng().slice_size, f = eng().fragsize;
    for (int i = 0; i < n; i++)
        if (off[i] % alignof(qvmp_shmfrag) != 0 || static_cast<long>(off[i]) + f > slice)
            qvmp_bug("shared-memory message from rank %d: fragment offset %u outside its slice of %ld bytes",
                     peer::rank(p), off[i], slice);
}

extern "C" void qvmp_initfreelist(void) {
    qvmp_engine &e = eng();
    fl_init(&e.fraglist);
    QVMP_FREE(e.fraglinks);
    e.fraglinks = nullptr;
    if (e.nfrag > 0) {
        e.fraglinks = static_cast<qvmp_fraglink *>(std::calloc(static_cast<size_t>(e.nfrag), sizeof(qvmp_fraglink)));
        if (!e.fraglinks) qvmp_bug("qvmp_initfreelist(): malloc of %d fragment links failed", e.nfrag);
    }
    // The fragments' states are not written: a slice is a new segment that
    // reads as zeros, every fragment empty.  The area's pages are backed
    // when a send first takes a fragment (claim).
    for (int i = 0; i < e.nfrag; i++) fl_append(&e.fraglist, &e.fraglinks[i]);
    QVMP_FREE(e.peerlists);
    e.peerlists = nullptr;
    QVMP_FREE(e.peerbacked);
    e.peerbacked = nullptr;
    e.areabacked = false;
    if (e.nshmpeers > 0) {
        e.peerlists = static_cast<qvmp_fraglink *>(std::calloc(static_cast<size_t>(e.nshmpeers), sizeof(qvmp_fraglink)));
        e.peerbacked = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(e.nshmpeers), 1));
        if (!e.peerlists || !e.peerbacked) qvmp_bug("qvmp_initfreelist(): malloc failed");
        for (int j = 0; j < e.nshmpeers; j++) fl_init(&e.peerlists[j]);
    }
}

extern "C" void qvmp_freelist_free(void) {
    qvmp_engine &e = eng();
    QVMP_FREE(e.peerlists);
    e.peerlists = nullptr;
    QVMP_FREE(e.peerbacked);
    e.peerbacked = nullptr;
    QVMP_FREE(e.fraglinks);
    e.fraglinks = nullptr;
    fl_init(&e.fraglist);
}

extern "C" int qvmp_freelist_count(void) {
    qvmp_engine &e = eng();
    frag_reclaim();
    int n = 0;
    for (int j = 0; j < e.nshmpeers && e.peerlists; j++) n += static_cast<int>(e.peerlists[j].count);
    return n;
}

extern "C" void qvmp_frag_release(qvmp_req *r) {
    qvmp_fraglink *pl = peer_list(r->rq_proc);
    for (int i = r->rq_x.nfrags - 1; i >= 0; i--) {
        auto *f = reinterpret_cast<qvmp_shmfrag *>(r->rq_x.frags[i]);
        shw::store(f->state, 0);
        if (r->rq_state != RQ_COMPLETE) fl_append(pl, link_of(f));
    }
}

extern "C" int qvmp_send_multi(qvmp_req *r, qvmp_proc *p) {
    qvmp_mailbox *mb = peer::outbox(p);
    if (r->rq_state == RQ_STARTED) {
        if (rdma_mode(r) && rdma_pack(r) != 0) return -1;
        qvmp_slotimage *s = shm::slot_get(r, p);
        if (!s) return 0;
        shm::fill_header(s, r);
        int n = frag_alloc(r, p, s->env_fragoff);
        s->env_nfrags = n;
        if (n == 0) {
            s->env_flags |= ENV_ACK;
            r->rq_x.ackslot = s->env_ackslot = -1;
            r->rq_state = RQ_ACKSTEP;
        } else if (r->rq_flags & RQ_SYNC) {
            s->env_flags |= ENV_ACK;
            r->rq_x.ackslot = s->env_ackslot = shm::syncslot_alloc(p);
            r->rq_state = RQ_ACKSTEP;
        } else {
            r->rq_flags |= RQ_EAGERDONE;
            r->rq_state = RQ_BODY;
        }
        r->rq_x.fragcur = 0;
        r->rq_x.done = 0;
        r->rq_x.posted = 0;
        shm::post(p, mb, s);
        note_moved(r);
    }
    if (r->rq_state == RQ_ACKSTEP) {
        if (r->rq_x.nfrags > 0) {
            if (!shm::ack_check(r, mb)) return 0;
        } else {
            if (shw::load64(mb->ackpair) != qvmp_req_handle(r)) return 0;
            uint32_t off[QVMP_MAXFRAGS];
            int n = frag_alloc(r, p, off);
            if (n == 0) return 0;
            for (int i = 0; i < n; i++) shw::store(mb->rdv_off[i], off[i]);
            shw::store(mb->rdv_nfrags, static_cast<uint32_t>(n));
            r->rq_x.fragcur = 0;
            r->rq_x.posted = 0;
        }
        r->rq_state = RQ_BODY;
        note_moved(r);
    }
    if (r->rq_state == RQ_BODY) return send_multibody(r, p);
    return 0;
}

int qvmp::shm::onefrag_take(qvmp_req *r, qvmp_proc *p) {
    qvmp_fraglink *l = take_one(p);
    r->rq_x.nfrags = l ? 1 : 0;
    if (l) r->rq_x.frags[0] = reinterpret_cast<char *>(claim(l));
    return r->rq_x.nfrags;
}

void qvmp::shm::onefrag_announce(const qvmp_req *r, qvmp_slotimage *s) { name_fragment(s, r->rq_x.frags[0]); }

void qvmp::shm::onefrag_fill(qvmp_req *r) {
    onefrag_put(r->rq_proc, r->rq_x.frags[0], r->rq_data, r->rq_len);
    r->rq_x.fragcur = 0;
    r->rq_x.done = r->rq_len;
}

void *qvmp::shm::onefrag_claim(qvmp_proc *p, qvmp_slotimage *s) {
    qvmp_fraglink *l = take_one(p);
    if (!l) return nullptr;
    qvmp_shmfrag *f = claim(l);
    name_fragment(s, reinterpret_cast<char *>(f));
    return f;
}

void qvmp::shm::onefrag_put(qvmp_proc *p, void *frag, const void *buf, long len) {
    auto *f = static_cast<qvmp_shmfrag *>(frag);
    std::memcpy(reinterpret_cast<char *>(f) + QVMP_FRAG_HEADER, buf, static_cast<size_t>(len));
    shw::store(f->state, 1);
    fl_append(peer_list(p), link_of(f));
}

extern "C" int qvmp_send_p2p(qvmp_req *r, qvmp_proc *p) {
    qvmp_mailbox *mb = peer::outbox(p);
    if (r->rq_state == RQ_STARTED) {
        qvmp_slotimage *s = shm::slot_get(r, p);
        if (!s) return 0;
        shm::fill_header(s, r);
        s->env_flags |= ENV_BYREF;
        r->rq_x.ackslot = s->env_ackslot = shm::syncslot_alloc(p);
        uint64_t addr = reinterpret_cast<uintptr_t>(r->rq_data);
        std::memcpy(s->env_inline, &addr, sizeof addr);
        std::memset(s->env_inline + 8, 0, 8);
        shm::post(p, mb, s);
        note_moved(r);
        r->rq_state = RQ_ACKSTEP;
    }
    int ack = shm::ack_check(r, mb);
    if (ack == 0) return 0;
    if (ack == 1) return complete(r, "send_p2p");
    // The receiver could not read our memory: no more single copy to it, and
    // this message goes in fragments after a rendezvous.
    peer::hproc(p) = -1;
    r->rq_x.envflags = 0;
    r->rq_x.nfrags = 0;
    r->rq_x.fragcur = 0;
    r->rq_x.done = 0;
    r->rq_x.posted = 0;
    r->rq_x.ackslot = -1;
    r->rq_state = RQ_ACKSTEP;
    return qvmp_send_multi(r, p);
}

int qvmp::shm::recvenv_long(qvmp_req *r, qvmp_slotimage *e, int fromstore, qvmp_proc *p) {
    int ack = e->env_ackslot;
    if ((e->env_flags & (ENV_ACK | ENV_BYREF)) && (ack < -1 || ack >= QVMP_NACKSLOTS))
        qvmp_bug("shared-memory message from rank %d: acknowledgement slot %d out of range", peer::rank(p), ack);
    r->rq_x.envflags = e->env_flags;
    r->rq_replyreq = e->env_req;
    if (e->env_flags & ENV_BYREF) {
        std::memcpy(&r->rq_x.refaddr, e->env_inline, 8);
        std::memcpy(r->rq_x.refaux, e->env_inline + 8, 8);
        r->rq_x.ackslot = ack;
        r->rq_x.nfrags = 0;
        if (fromstore) qvmp_bufrem(static_cast<qvmp_env *>(e));
        return recv_p2p(r);
    }
    int n = e->env_nfrags;
    if (n == 0 && !(e->env_flags & ENV_ACK))
        qvmp_bug("shared-memory message from rank %d: no fragments and no rendezvous", peer::rank(p));
    // The device writes into one run of bytes.
    if (rdma_mode(r) && own_recv_buffer(r) != 0) return -1;
    set_frags(r, p, n, e->env_fragoff);
    if (e->env_flags & ENV_ACK) {
        r->rq_x.ackslot = ack;
        r->rq_state = RQ_ACKSTEP;
    } else {
        r->rq_state = RQ_BODY;
    }
    if (fromstore) qvmp_bufrem(static_cast<qvmp_env *>(e));
    return qvmp_recvreq(r);
}

int qvmp::shm::recvreq_long(qvmp_req *r) {
    if (r->rq_state == RQ_BODY && (r->rq_x.envflags & ENV_BYREF)) return recv_p2p(r);
    if (r->rq_state == RQ_ACKSTEP) {
        qvmp_proc *p = r->rq_proc;
        qvmp_mailbox *mb = peer::inbox(p);
        bool byref = r->rq_x.envflags & ENV_BYREF;
        bool refuse = r->rq_x.envflags & REFUSE_PENDING;
        int i = r->rq_x.ackslot;
        if (i >= 0) {
            shm::back_inbox(p, sizeof(qvmp_mailbox));
            shw::store8(mb->ackslots[i], refuse ? ACK_REFUSED : ACK_DONE);
            r->rq_x.ackslot = -1;
        } else if (byref || r->rq_x.nfrags > 0) {
            if (shw::load64(mb->ackpair) != 0) return 0;
            shw::store64(mb->ackpair, r->rq_replyreq | (refuse ? 1 : 0));
        } else {
            // Rendezvous: hand our handle over, then wait for the offsets.
            uint64_t pair = shw::load64(mb->ackpair);
            if (pair == 0) {
                shw::store64(mb->ackpair, r->rq_replyreq);
                pair = r->rq_replyreq;
                // The sender may have parked waiting for the handle.
                qvmp::wake::nudge(p);
            }
            if (pair != r->rq_replyreq) return 0;
            uint32_t n = shw::load(mb->rdv_nfrags);
            if (n == 0) return 0;
            uint32_t off[QVMP_MAXFRAGS];
            if (n > QVMP_MAXFRAGS)
                qvmp_bug("shared-memory rendezvous from rank %d: fragment count %u out of range",
                         peer::rank(p), n);
            for (uint32_t k = 0; k < n; k++) off[k] = shw::load(mb->rdv_off[k]);
            set_frags(r, p, static_cast<int>(n), off);
            shw::store(mb->rdv_nfrags, 0);
            shw::store64(mb->ackpair, 0);
        }
        note_moved(r);
        if (byref && !refuse) return complete(r, "qvmp_recvreq");
        if (refuse) {
            // The sender answers with a rendezvous: wait for its fragments.
            r->rq_x.envflags &= ~(ENV_BYREF | REFUSE_PENDING);
            r->rq_x.nfrags = 0;
            r->rq_x.done = 0;
            return 0;
        }
        r->rq_state = RQ_BODY;
    }
    return recv_multi_body(r);
}

extern "C" int qvmp_recv_multi(qvmp_req *r) { return recv_multi_body(r); }

extern "C" void *qvmp_p2p_pull(qvmp_proc *p, uint32_t lo, uint32_t hi, void *dest, long len) {
    uint64_t addr = (static_cast<uint64_t>(hi) << 32) | lo;
    char *d = static_cast<char *>(dest);
    long done = 0;
    while (done < len) {
        iovec local{d + done, static_cast<size_t>(len - done)};
        iovec remote{reinterpret_cast<void *>(addr + static_cast<uint64_t>(done)), static_cast<size_t>(len - done)};
        ssize_t n = process_vm_readv(static_cast<pid_t>(peer::pid(p)), &local, 1, &remote, 1, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (qvmp_flags.debug)
                qvmp_printf("single-copy read of %ld bytes from rank %d (pid %ld) refused: %s", len,
                            peer::rank(p), static_cast<long>(peer::pid(p)),
                            n < 0 ? std::strerror(errno) : "nothing read");
            peer::hproc(p) = -1;
            return nullptr;
        }
        done += n;
    }
    peer::hproc(p) = 1;
    return dest;
}

extern "C" void qvmp_p2p_push(qvmp_proc *, uint32_t, uint32_t, const void *, long) {
    qvmp_bug("_WIN32: qvmp_p2p_push called");
}

extern "C" void qvmp_p2p_allow(void) { prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0); }

extern "C" int qvmp_p2p_probe(int64_t pid, uint64_t addr, const void *expect, long len) {
    if (len <= 0) return 0;
    void *buf = std::malloc(static_cast<size_t>(len));
    if (!buf) return 0;
    iovec local{buf, static_cast<size_t>(len)};
    iovec remote{reinterpret_cast<void *>(addr), static_cast<size_t>(len)};
    ssize_t n = process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0);
    int saved = errno;
    int ok = n == len && std::memcmp(buf, expect, static_cast<size_t>(len)) == 0;
    QVMP_FREE(buf);
    errno = saved;
    return ok;
}

extern "C" void qvmp_p2p_setup(int on, long threshold, const char *reason) {
    qvmp_shmset.p2p = on;
    if (on) qvmp_shmset.p2p_threshold = qvmp_shmset.p2p_sendmin = threshold;
    if (!on && reason && qvmp_flags.debug) qvmp_printf("single copy off: %s", reason);
}
