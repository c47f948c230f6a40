// The store of unexpected messages: the envelope pool, the table of context
// ids with their per-source lists, filing, finding and removing envelopes,
// the purges, and the receiver's answer to a sender's cancel.
#include "qvmp/req/engine.h"
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/rdma/rdma_proto.h"
#include "qvmp/routines.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
using namespace qvmp;

// Envelope pool, shared by every engine record of the process.
struct env_block {
    int count;
    // One allocation holds all envelopes of a block. Single envelopes only go back to the free
    // list; the memory itself is returned by qvmp_bufblkfree.
    qvmp_env *recs;
    env_block *next;
};
env_block *env_blocks = nullptr;
// The free list is chained through env_cidnewer, the same field that links filed envelopes, so an
// envelope can be on the free list or in the store, not both.
qvmp_env *env_free = nullptr;

qvmp_store &store() { return eng().store; }

bool is_prime(int n) {
    if (n < 2) return false;
    for (int d = 2; static_cast<long>(d) * d <= n; d++)
        if (n % d == 0) return false;
    return true;
}
int next_prime(int n) {
    while (!is_prime(n)) n++;
    return n;
}

// The remainder takes the sign of cid, hence the second step: cid -3 with size 11 gives -3, then
// 8, a valid index.
int home(int cid, int size) { return ((cid % size) + size) % size; }

// The slot the last successful find returned, and its table: a message and
// its receive usually name the same context, and the probe otherwise costs
// divisions.  A used slot holding the cid is its only entry, so the memo is
// trusted only after that check; a stale one falls back to the probe.
const qvmp_bufcid *found_table = nullptr;
int found_slot = 0;

qvmp_bufcid *hash_find(int cid) {
    qvmp_store &s = store();
    if (s.size == 0) return nullptr;
    // The bound matters because the allocator may hand out the address of a freed table again for
    // a smaller one.
    if (s.table == found_table && found_slot < s.size) {
        qvmp_bufcid &b = s.table[found_slot];
        if ((b.flags & BUFCID_USED) && b.cid == cid) return &b;
    }
    int start = home(cid, s.size);
    int i = start;
    // The probe does not stop at an unused slot, because qvmp_bufcidnuke empties slots in place.
    // With 11 slots, cids 1 and 12 both start at slot 1 and 12 lands in slot 2; it must still be
    // found after cid 1 is gone. A miss therefore costs a full lap.
    do {
        qvmp_bufcid &b = s.table[i];
        if ((b.flags & BUFCID_USED) && b.cid == cid) {
            found_table = s.table;
            found_slot = i;
            return &b;
        }
        i = (i + 1) % s.size;
    } while (i != start);
    return nullptr;
}

// Does not look for an existing entry, so the caller must know that cid is absent; a second entry
// for one cid would split its envelopes. Returns null only when the table is full.
qvmp_bufcid *hash_slot(qvmp_bufcid *table, int size, int cid) {
    int i = home(cid, size);
    for (int n = 0; n < size; n++, i = (i + 1) % size)
        if (!(table[i].flags & BUFCID_USED)) return &table[i];
    return nullptr;
}

// Precondition: hash_find has just missed on cid. Growing moves the entries to a new table, so a
// qvmp_bufcid pointer obtained earlier must not be used after this call. On a failed allocation
// the old table stays in place.
qvmp_bufcid *buf_hashadd(int cid) {
    qvmp_store &s = store();
    if (s.size == 0) {
        s.table = static_cast<qvmp_bufcid *>(std::calloc(11, sizeof(qvmp_bufcid)));
        if (!s.table) return nullptr;
        s.size = 11;
        s.nused = 0;
    } else if (s.nused >= s.size) {
        // The sizes run 11, 23, 47: twice the old size, raised to the next prime. The new table
        // has room for all old entries, so hash_slot cannot return null in the loop below.
        int nsize = next_prime(2 * s.size);
        auto *nt = static_cast<qvmp_bufcid *>(std::calloc(static_cast<size_t>(nsize), sizeof(qvmp_bufcid)));
        if (!nt) return nullptr;
        int used = 0;
        // Entries are copied whole; the envelopes hold no pointer to their slot, so the lists and
        // source arrays move along unchanged. The recount also drops slots that qvmp_bufcidnuke
        // emptied, since nused is not lowered there.
        for (int i = 0; i < s.size; i++)
            if (s.table[i].flags & BUFCID_USED) {
                *hash_slot(nt, nsize, s.table[i].cid) = s.table[i];
                used++;
            }
        QVMP_FREE(s.table);
        s.table = nt;
        s.size = nsize;
        s.nused = used;
    }
    qvmp_bufcid *b = hash_slot(s.table, s.size, cid);
    if (!b) return nullptr;
    *b = qvmp_bufcid{};
    b->cid = cid;
    b->flags = BUFCID_USED;
    s.nused++;
    return b;
}

// Each source rank owns a pair of list ends in one array: rank 3 uses elements 6 and 7. The
// references let callers assign the ends directly, and rank must be below nsrc.
qvmp_env *&src_oldest(qvmp_bufcid *b, int rank) { return b->sources[2 * rank]; }
qvmp_env *&src_newest(qvmp_bufcid *b, int rank) { return b->sources[2 * rank + 1]; }

// New pairs start out null, meaning an empty list. On failure the entry keeps its old array and
// nsrc.
bool resize_sources(qvmp_bufcid *b, int n) {
    auto *a = static_cast<qvmp_env **>(QVMP_REALLOC(b->sources, sizeof(qvmp_env *) * 2 * static_cast<size_t>(n)));
    if (!a) return false;
    for (int i = b->nsrc; i < n; i++) a[2 * i] = a[2 * i + 1] = nullptr;
    b->sources = a;
    b->nsrc = n;
    return true;
}

// A body lies in an RDMA slot, in a heap block of its own or inside the envelope; only the heap
// block may be freed, hence the comparison with env_inline.
void release_data(qvmp_env *e) {
    if (e->env_rdmadesc) {
        // The data is in an RDMA receive slot: the transport drops the
        // slot's count of envelopes pointing into it.
        qvmp_rdma_env_release(e->env_rdmadesc);
        e->env_rdmadesc = nullptr;
    } else if (e->env_ptr && e->env_ptr != e->env_inline) {
        QVMP_FREE(e->env_ptr);
    }
    e->env_ptr = nullptr;
}

// An envelope is on two lists at once, that of its context in arrival order and that of its
// source. Where it has no neighbour it was an end, so the list's end pointer moves instead. The
// source list is chosen by env_rank as set when filing, which must not change in between.
void unlink_env(qvmp_bufcid *b, qvmp_env *e) {
    if (e->env_cidolder) e->env_cidolder->env_cidnewer = e->env_cidnewer;
    else b->oldest = e->env_cidnewer;
    if (e->env_cidnewer) e->env_cidnewer->env_cidolder = e->env_cidolder;
    else b->newest = e->env_cidolder;
    int r = e->env_rank;
    if (e->env_srcolder) e->env_srcolder->env_srcnewer = e->env_srcnewer;
    else src_oldest(b, r) = e->env_srcnewer;
    if (e->env_srcnewer) e->env_srcnewer->env_srcolder = e->env_srcolder;
    else src_newest(b, r) = e->env_srcolder;
    e->env_cidolder = e->env_cidnewer = e->env_srcolder = e->env_srcnewer = nullptr;
}

// A source rank from another process that would size or index the array.
[[noreturn]] void bad_rank(const qvmp_env *e) {
    qvmp_bug("qvmp_bufadd: envelope from world rank %d carries source rank %d (cid %d)",
             e->env_proc ? peer::rank(e->env_proc) : -1, e->env_src, e->env_cid);
}

// Removes every envelope of one entry that pred selects.
template <class Pred> void purge(qvmp_bufcid *b, Pred pred, const char *what) {
    for (qvmp_env *e = b->oldest, *next; e; e = next) {
        // Read before the removal, because qvmp_bufrem puts the envelope on the free list and so
        // overwrites env_cidnewer.
        next = e->env_cidnewer;
        if (pred(e) && qvmp_bufrem(e) != 0) qvmp_bug("%s", what);
    }
}
} // namespace

// The body must have been released first: the RDMA descriptor is cleared here without telling the
// transport, and env_ptr is not looked at.
void qvmp_bufenv_put(qvmp_env *e) {
    e->env_rdmadesc = nullptr;
    e->env_cidnewer = env_free;
    env_free = e;
}

extern "C" int qvmp_bufenv_nfree(void) {
    int n = 0;
    for (qvmp_env *e = env_free; e; e = e->env_cidnewer) n++;
    return n;
}

extern "C" int qvmp_bufblkalloc(int count) {
    // The free list is replaced below, so envelopes still on it would drop out of use until the
    // blocks are freed.
    if (env_free) qvmp_bug("qvmp_bufenv_head != NULL");
    auto *b = static_cast<env_block *>(std::malloc(sizeof(env_block)));
    if (!b) {
        qvmp_printf("malloc failed: %s", std::strerror(errno));
        return -1;
    }
    b->recs = static_cast<qvmp_env *>(std::calloc(static_cast<size_t>(count), sizeof(qvmp_env)));
    if (!b->recs) {
        qvmp_printf("malloc failed: %s", std::strerror(errno));
        QVMP_FREE(b);
        return -1;
    }
    b->count = count;
    for (int i = 0; i < count; i++) b->recs[i].env_cidnewer = i + 1 < count ? &b->recs[i + 1] : nullptr;
    env_free = b->recs;
    b->next = env_blocks;
    env_blocks = b;
    return 0;
}

// Allocates a new block only when the free list is empty. A recycled envelope still carries old
// field values apart from the link and the RDMA descriptor, so the caller must fill in the rest.
extern "C" int qvmp_bufenv_get(qvmp_env **ep) {
    if (!env_free && qvmp_bufblkalloc(qvmp_req_blocksize > 0 ? qvmp_req_blocksize : 512) != 0) {
        qvmp_printf("qvmp_bufblkalloc() failed");
        return -1;
    }
    *ep = env_free;
    env_free = env_free->env_cidnewer;
    (*ep)->env_cidnewer = nullptr;
    return 0;
}

// Frees the blocks whether or not their envelopes are still filed, so the stores have to be
// emptied first (qvmp_buffree).
extern "C" void qvmp_bufblkfree(void) {
    while (env_blocks) {
        env_block *next = env_blocks->next;
        QVMP_FREE(env_blocks->recs);
        QVMP_FREE(env_blocks);
        env_blocks = next;
    }
    env_free = nullptr;
}

// On null the envelope and its body still belong to the caller. A non-null result means they were
// taken over, but not necessarily filed: in the fault-tolerant mode an unsuitable envelope is
// released and put back in the pool, so the caller must not use e afterwards.
extern "C" qvmp_env *qvmp_bufadd(qvmp_env *e, qvmp_comm *comm, int) {
    qvmp_store &s = store();
    if (comm) {
        // The range test comes first because env_src indexes the communicator's processes.
        bool mine = e->env_src >= 0 && e->env_src < comm::size(comm) &&
                    comm::proc(comm, e->env_src) == e->env_proc;
        bool lost = (comm::flags(comm) & QVMP_COMM_FAILED) && (e->env_flags & QVMP_CLASS_COLLECTIVE);
        if (!mine || lost) {
            if (!neighbour::hamode()) qvmp_bug("qvmp_bufadd: not my communicator");
            release_data(e);
            qvmp_bufenv_put(e);
            return e;
        }
    } else if (e->env_src < 0 || e->env_src >= QVMP_BUF_MAXRANK) {
        bad_rank(e);
    }
    qvmp_bufcid *b = hash_find(e->env_cid);
    if (!b) {
        b = buf_hashadd(e->env_cid);
        if (!b) {
            qvmp_printf("qvmp_bufadd: hash_add error");
            return nullptr;
        }
        if (comm) {
            if (!resize_sources(b, comm::size(comm) > 0 ? comm::size(comm) : 1)) {
                qvmp_printf("qvmp_bufadd: malloc failed(1)");
                return nullptr;
            }
        } else {
            // With the communicator still unknown, the array is sized by the highest source rank
            // seen so far: a first envelope from rank 5 makes 6 pairs.
            b->flags |= BUFCID_NOCOMM;
            if (!resize_sources(b, e->env_src + 1)) {
                qvmp_printf("qvmp_bufadd: malloc failed(2)");
                return nullptr;
            }
        }
    } else if (b->flags & BUFCID_NOCOMM) {
        if (comm) {
            int size = comm::size(comm);
            // The communicator is known for the first time here, so envelopes filed on their
            // unchecked rank are tested now and misfits removed. This must precede the change of
            // nsrc, while each envelope's rank still has its pair.
            purge(b, [&](qvmp_env *x) {
                return x->env_rank >= size || comm::proc(comm, x->env_rank) != x->env_proc;
            }, "bufadd: bufrem failed");
            if (size > b->nsrc && !resize_sources(b, size)) {
                qvmp_printf("qvmp_bufadd: remalloc failed(1)");
                return nullptr;
            }
            // This may lower nsrc: 10 pairs made for an unknown communicator become 4 when its
            // size is 4, so ranks 4 to 9 are refused from now on.
            b->nsrc = size;
            b->flags &= ~BUFCID_NOCOMM;
        } else if (e->env_src >= b->nsrc && !resize_sources(b, e->env_src + 1)) {
            qvmp_printf("qvmp_bufadd: remalloc failed(2)");
            return nullptr;
        }
    } else if (e->env_src < 0 || e->env_src >= b->nsrc) {
        qvmp_bug("qvmp_bufadd: env rank exceeds comm range");
    }
    int r = e->env_rank = e->env_src;
    e->env_cidnewer = e->env_srcnewer = nullptr;
    // Both lists grow at the newest end. qvmp_buffind searches from the oldest, and this order is
    // what keeps messages of one source from overtaking each other, as MPI requires.
    e->env_cidolder = b->newest;
    if (b->newest) b->newest->env_cidnewer = e;
    else b->oldest = e;
    b->newest = e;
    e->env_srcolder = src_newest(b, r);
    if (src_newest(b, r)) src_newest(b, r)->env_srcnewer = e;
    else src_oldest(b, r) = e;
    src_newest(b, r) = e;
    b->bc_nenv++;
    if (e->env_proc) peer::nbufenv(e->env_proc)++;
    s.total++;
    return e;
}

// A named source walks only its own list, while MPI_ANY_SOURCE walks the whole context and so
// yields the earliest arrival that fits. The envelope stays filed; the caller removes it with
// qvmp_bufrem. A non-null seq narrows the search to one particular message.
extern "C" qvmp_env *qvmp_buffind(int cid, int src, int tag, int msgclass, const int *seq,
                                  int *rank) {
    if (src == QVMP_PEER_DAEMON || store().size == 0) return nullptr;
    if (src < 0 && src != MPI_ANY_SOURCE) return nullptr;
    qvmp_bufcid *b = hash_find(cid);
    if (!b || b->bc_nenv == 0 || src >= b->nsrc) return nullptr;
    bool any = src == MPI_ANY_SOURCE;
    for (qvmp_env *e = any ? b->oldest : src_oldest(b, src); e;
         e = any ? e->env_cidnewer : e->env_srcnewer) {
        if (e->env_cid != cid || (!any && e->env_rank != src)) continue;
        if (tag != MPI_ANY_TAG && e->env_tag != tag) continue;
        // Only the class bits take part; other flags on the envelope do not prevent a match.
        if ((e->env_flags & ENV_CLASS_MASK) != msgclass) continue;
        if (seq && e->env_seq != *seq) continue;
        if (rank) *rank = e->env_rank;
        return e;
    }
    return nullptr;
}

extern "C" int qvmp_bufrem(qvmp_env *e) {
    qvmp_bufcid *b = hash_find(e->env_cid);
    if (!b) return -1;
    // Unlinking and releasing the body must both come before qvmp_bufenv_put, which reuses
    // env_cidnewer and clears env_rdmadesc. The caller must not touch e after this returns 0.
    unlink_env(b, e);
    if (e->env_proc) peer::nbufenv(e->env_proc)--;
    release_data(e);
    qvmp_bufenv_put(e);
    b->bc_nenv--;
    store().total--;
    return 0;
}

extern "C" void qvmp_bufrem_proc(qvmp_proc *p) {
    qvmp_store &s = store();
    for (int i = 0; i < s.size; i++)
        if (s.table[i].flags & BUFCID_USED)
            purge(&s.table[i], [p](qvmp_env *x) { return x->env_proc == p; },
                  "bufprocnuke: bufrem failed");
    // Every context has been searched, so a positive count means that count and lists disagree.
    if (peer::nbufenv(p) > 0) qvmp_bug("qvmp_bufrem_proc(): p_nbufenv > 0");
}

// Covers a single context, so the process may still have envelopes elsewhere and its count is not
// checked.
extern "C" void qvmp_bufcidprocnuke(int cid, qvmp_proc *p) {
    qvmp_bufcid *b = hash_find(cid);
    if (b) purge(b, [p](qvmp_env *x) { return x->env_proc == p; }, "bufcidprocnuke: bufrem failed");
}

extern "C" void qvmp_bufcidnuke(int cid) {
    if (cid < 0) return;
    qvmp_bufcid *b = hash_find(cid);
    if (!b) return;
    for (qvmp_env *e = b->oldest, *next; e; e = next) {
        next = e->env_cidnewer;
        if (e->env_proc && peer::method(e->env_proc) != QVMP_METHOD_NONE) {
            char line[128];
            // The fixed text is 51 characters and three 32-bit numbers take at most 11 each, 84 in
            // all, so n stays within the buffer and can serve as the length to write.
            int n = std::snprintf(line, sizeof line, "Warning: leftover buffered message: cid=%d src=%d tag=%d\n",
                                  cid, e->env_rank, e->env_tag);
            std::fwrite(line, 1, static_cast<size_t>(n), stderr);
        }
        qvmp_bufrem(e);
    }
    if (b->bc_nenv > 0) qvmp_bug("qvmp_bufcidnuke(): bc_nenv > 0");
    // Safe to drop only now, since unlinking the envelopes above writes through this array.
    QVMP_FREE(b->sources);
    b->sources = nullptr;
    b->nsrc = 0;
    // Makes the slot reusable and also invalidates the memo of hash_find, which checks the used
    // flag.
    b->flags = 0;
}

// Only reports: the messages stay in the store. Envelopes without a process, or whose process has
// no transport method, do not count towards the -1.
extern "C" int qvmp_bufcheck(void) {
    qvmp_store &s = store();
    int rc = 0;
    for (int i = 0; i < s.size; i++) {
        if (!(s.table[i].flags & BUFCID_USED)) continue;
        for (qvmp_env *e = s.table[i].oldest; e; e = e->env_cidnewer) {
            if (!e->env_proc || peer::method(e->env_proc) == QVMP_METHOD_NONE) continue;
            qvmp_printf("Unreceived buffered message: src=%d tag=%d cid=%d traffic=%x len=%ld",
                        e->env_rank, e->env_tag, s.table[i].cid, e->env_flags & ENV_CLASS_MASK,
                        qvmp_env_length(e));
            rc = -1;
        }
    }
    return rc;
}

extern "C" void qvmp_buffree(void) {
    qvmp_store &s = store();
    for (int i = 0; i < s.size; i++) {
        qvmp_bufcid *b = &s.table[i];
        if (!(b->flags & BUFCID_USED)) continue;
        for (qvmp_env *e = b->oldest, *next; e; e = next) {
            next = e->env_cidnewer;
            qvmp_bufrem(e);
        }
        QVMP_FREE(b->sources);
    }
    // The table must outlive the loop, because qvmp_bufrem looks up each envelope's context in it.
    // Resetting the store afterwards sets its size to 0, so a later filing starts again with a new
    // table.
    QVMP_FREE(s.table);
    s = qvmp_store{};
}

// Answers 1 when the message was still in the store and has been removed, 0 when it was not found
// there. The answer goes back as a send request that frees itself; the function returns 0 once
// that is started.
extern "C" int qvmp_recvcancel(const qvmp_slotimage *ce, qvmp_proc *p) {
    int seq;
    // The inline data names the sequence number of the send to be cancelled, which is not the
    // cancel request's own env_seq.
    std::memcpy(&seq, ce->env_inline, sizeof seq);
    int answer = 0;
    int rank = -1;
    if (qvmp_env *m = qvmp_buffind(ce->env_cid, ce->env_src, ce->env_tag, 0, &seq, &rank)) {
        if (m->env_proc != p) qvmp_bug("qvmp_recvcancel: src proc doesn't match");
        qvmp_bufrem(m);
        answer = 1;
    }
    qvmp_comm *c = neighbour::cid2comm(ce->env_cid);
    qvmp_comm *temp = nullptr;
    // A communicator whose release is under way (its delete callbacks may
    // run with the lock given up) takes no new reference: the answer goes
    // over another that holds the peer.
    if (c && comm::refcount(c) > 0 && ce->env_src >= 0 && ce->env_src < comm::size(c) &&
        comm::proc(c, ce->env_src) == p) {
        rank = ce->env_src;
    } else {
        // Without a usable communicator for this context the answer is 1 whether or not a message
        // was found. The reply then needs some other communicator containing p, and rank becomes
        // the position of p in that one.
        answer = 1;
        c = neighbour::comm_holding(p, &rank);
        if (!c) {
            temp = c = neighbour::comm_temp(p);
            rank = 0;
            if (!c) {
                qvmp_printf("qvmp_recvcancel(): malloc failed");
                return -1;
            }
        }
    }
    qvmp_req *r = nullptr;
    int rc = qvmp_reqinit(reinterpret_cast<void *>(-1), 1, neighbour::int_type(), rank, seq, c,
                          RQ_KIND_SEND, RQ_CANCELREPLY | RQ_AUTOFREE, &r);
    // Only a communicator made here is released here, whether or not the request could be set up;
    // one that was looked up is left alone.
    if (temp) neighbour::comm_release(temp);
    if (rc) return -1;
    r->rq_class = 0;
    r->rq_word = answer;
    // Returns the handle that came with the cancel request, by which the sender finds its waiting
    // request; it has to be set before the start.
    r->rq_peerreq = ce->env_req;
    rc = qvmp_reqstart(r);
    // A peer that has exited no longer needs the answer, so that counts as success.
    return (rc == 0 || rc == QVMP_ERR_PEER_EXITED) ? 0 : -1;
}
