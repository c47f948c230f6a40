// The request engine: list membership and the per-peer counts, adding a
// started request, matching an arriving envelope against the posted
// receives, completion, broken peers and communicators, renumbering after a
// cancel, and the report of the lists.
#include "qvmp/req/engine.h"
#include "qvmp/alloc.h"
#include "qvmp/bytecopy.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/rdma/rdma_proto.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/routines.h"
#include "qvmp/req/transport.h"
#include "qvmp_codes.h"
#include "reqlists.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
bool pend_member(qvmp_proc *p) {
    return qvmp::eng().pend_front == p || qvmp::peer::pend_prev(p) != nullptr;
}
} // namespace

// A peer joins at the front; the walk starts at the back (longest waiting).
void qvmp::reqlists::pend_join(qvmp_proc *p) {
    qvmp_engine &e = eng();
    if (pend_member(p)) return;
    peer::pend_prev(p) = nullptr;
    peer::pend_next(p) = e.pend_front;
    if (e.pend_front) peer::pend_prev(e.pend_front) = p;
    else e.pend_back = p;
    e.pend_front = p;
    e.npending++;
}

namespace {
using namespace qvmp;
using reqlists::list_append;
using reqlists::nrecv_inc;

void list_unlink(qvmp_req *r) {
    r->rq_prev->rq_next = r->rq_next;
    r->rq_next->rq_prev = r->rq_prev;
    r->rq_next = r->rq_prev = nullptr;
}

void pend_leave(qvmp_proc *p) {
    qvmp_engine &e = eng();
    if (!pend_member(p)) return;
    qvmp_proc *prev = peer::pend_prev(p), *next = peer::pend_next(p);
    if (prev) peer::pend_next(prev) = next;
    else e.pend_front = next;
    if (next) peer::pend_prev(next) = prev;
    else e.pend_back = prev;
    peer::pend_prev(p) = peer::pend_next(p) = nullptr;
    e.npending--;
}

void nrecv_dec(qvmp_proc *p) {
    if (--peer::nrecv(p) == 0) pend_leave(p);
}

bool is_self(qvmp_proc *p) { return p && p == eng().myproc; }

// The process's own entry is served by the shared-memory transport.
int method_of(qvmp_proc *p) { return is_self(p) ? QVMP_METHOD_SHM : peer::method(p); }

bool start_routine() {
    return qvmp_current_routine != -1 && (qvmp_current_routine & QVMP_FLAG_START);
}

// A receive that no stored message matched goes to the device with its own
// matching when its peer is one of the device's, or when it takes any source
// on a communicator whose members are not all on shared memory.
int to_device(qvmp_req *r) {
    if (eng().ndevice == 0) return 0;
    if (r->rq_src == MPI_ANY_SOURCE ? (comm::flags(r->rq_comm) & QVMP_COMM_ALLSHM) != 0
                                    : !r->rq_proc || method_of(r->rq_proc) != QVMP_METHOD_RDMA_MATCH)
        return 0;
    return qvmp_devrecv(r);
}

// Completes a request of a broken peer or communicator.
int complete_dead(qvmp_req *r, const char *caller, bool &failed) {
    r->rq_flags |= RQ_PEERDEAD;
    r->rq_state = RQ_COMPLETE;
    int rc = qvmp_reqdone(r, caller);
    if (rc < 0) failed = true;
    return rc > 0 ? rc : 0;
}

// Hands the sendowner of a peer on when its holder completed.
void pass_sendowner(qvmp_req *r, qvmp_req *next_from) {
    qvmp_proc *p = r->rq_proc;
    if (!p || is_self(p) || peer::sendowner(p) != r) return;
    peer::sendowner(p) = nullptr;
    qvmp_engine &e = eng();
    for (qvmp_req *q = next_from; q && q != &e.active; q = q->rq_next)
        if (q->rq_proc == p && q->rq_state == RQ_STARTED) {
            peer::sendowner(p) = q;
            break;
        }
}
} // namespace

qvmp_proc *qvmp::req_peerproc(qvmp_req *r, int rank) {
    qvmp_comm *c = r->rq_comm;
    if (rank < 0 || rank >= comm::size(c)) return nullptr;
    return comm::proc(c, rank);
}

namespace {
// qvmp_reqrm's work, inlined into qvmp_reqdone: a request that completes
// leaves its list there without a further call.
[[gnu::always_inline]] inline void unlist(qvmp_req *r) {
    qvmp_engine &e = eng();
    if (r->rq_list == RQ_LIST_ACTIVE) qvmp_nactive--;
    else if (r->rq_list == RQ_LIST_POSTED) qvmp_nstart--;
    else qvmp_bug("qvmp_reqrm() not active/start list");
    if (r->rq_flags & RQ_RECVWAIT) {
        nrecv_dec(r->rq_proc);
        r->rq_flags &= ~RQ_RECVWAIT;
    }
    if (r->rq_flags & RQ_SENDWAIT) {
        peer::nsend(r->rq_proc)--;
        r->rq_flags &= ~RQ_SENDWAIT;
    }
    if (r->rq_flags & RQ_ANYSRC) {
        e.nanysrc--;
        r->rq_flags &= ~RQ_ANYSRC;
    }
    // A send of its peer's run of queued sends leaving breaks the run: the
    // peer's record is dropped (the flags of the others no longer count).
    if (r->rq_flags & RQ_INRUN) {
        r->rq_flags &= ~RQ_INRUN;
        r->rq_proc->queue_first = r->rq_proc->queue_end = nullptr;
    }
    // A shared-memory send that leaves while it holds its peer's order marker
    // (cancelled or broken before it found mailbox room) hands the marker on,
    // or the sends behind it would wait for it for ever.
    if (r->rq_kind == RQ_KIND_SEND && r->rq_list == RQ_LIST_ACTIVE && r->rq_proc &&
        method_of(r->rq_proc) == QVMP_METHOD_SHM)
        pass_sendowner(r, r->rq_next);
    list_unlink(r);
    r->rq_list = RQ_LIST_NONE;
}
} // namespace

extern "C" void qvmp_reqrm(qvmp_req *r) { unlist(r); }

extern "C" void qvmp_unlink_done(qvmp_req *r) {
    if (r->rq_list != RQ_LIST_DONE)
        qvmp_bug("qvmp_unlink_done: Unknown request: rq_list=%d", r->rq_list);
    list_unlink(r);
    r->rq_list = RQ_LIST_NONE;
    eng().ndone--;
}

extern "C" int qvmp_reqadd(qvmp_req *r) {
    qvmp_engine &e = eng();
    if (r->rq_kind == RQ_KIND_SEND) {
        list_append(&e.active, r);
        r->rq_list = RQ_LIST_ACTIVE;
        qvmp_nactive++;
        if (!(r->rq_flags & RQ_DAEMON)) r->rq_x.seq = peer::sendseq(r->rq_proc)++;
        r->rq_flags |= RQ_SENDWAIT;
        peer::nsend(r->rq_proc)++;
        // A starting call gives the other requests a pass first, unless the
        // send goes by reference: it only announces itself, and a window of
        // them would pay a pass over the window for every send.
        int method = method_of(r->rq_proc);
        bool light = method == QVMP_METHOD_SHM && r->rq_proc != e.myproc &&
                     qvmp::shm::by_reference(r, r->rq_proc);
        if (qvmp_async_progress && start_routine() && qvmp_nactive > 1 && !light) return qvmp_progress(0);
        // Shared memory, the short-send road, calls its transport directly.
        if (method == QVMP_METHOD_SHM) return qvmp_shmsend(r, 0);
        return qvmp_transport(method).start_send(r);
    }
    bool any = r->rq_src == MPI_ANY_SOURCE;
    if (any) {
        reqlists::post_receive(r);
        r->rq_flags |= RQ_ANYSRC;
        e.nanysrc++;
    } else {
        reqlists::post_named(r);
    }
    bool maybe = any ? e.store.total != 0 : peer::nbufenv(r->rq_proc) != 0;
    if (!maybe) return to_device(r);
    int rank = -1;
    qvmp_env *env = qvmp_buffind(r->rq_cid, r->rq_src, r->rq_mtag, r->rq_class, nullptr, &rank);
    if (!env) return to_device(r);
    qvmp_proc *p = req_peerproc(r, rank);
    if (!p)
        qvmp_bug("qvmp_reqadd: stored message from rank %d outside communicator of size %d", rank,
                 comm::size(r->rq_comm));
    r->rq_src = rank;
    r->rq_proc = p;
    r->rq_mtag = env->env_tag;
    return qvmp_transport(method_of(p)).recv_env(r, env, 1);
}

extern "C" qvmp_req *qvmp_reqmatch(int cid, int src, int tag, int msgclass) {
    qvmp_engine &e = eng();
    if (qvmp_nstart == 0) return nullptr;
    for (qvmp_req *r = e.posted.rq_next; r != &e.posted; r = r->rq_next) {
        if ((r->rq_src != src && r->rq_src != MPI_ANY_SOURCE) ||
            (r->rq_mtag != tag && r->rq_mtag != MPI_ANY_TAG) || r->rq_cid != cid ||
            r->rq_class != static_cast<uint16_t>(msgclass))
            continue;
        // A source outside the receive's communicator cannot be matched; the
        // store refuses such an envelope with its own message.
        qvmp_proc *p = req_peerproc(r, src);
        if (!p) continue;
        // A receive the device with its own matching also holds is taken
        // only when the device gives it back unmatched.
        if (r->rq_devreq) {
            int gone = 0;
            if (e.ndevice == 0) qvmp_bug("don't know how to cancel");
            if (qvmp_devcancel(r, &gone) != 0 || !gone) continue;
        }
        r->rq_src = src;
        r->rq_mtag = tag;
        r->rq_proc = p;
        return r;
    }
    return nullptr;
}

extern "C" void qvmp_req_matched(qvmp_req *r, int tosend) {
    qvmp_engine &e = eng();
    list_unlink(r);
    qvmp_nstart--;
    list_append(&e.active, r);
    qvmp_nactive++;
    r->rq_list = RQ_LIST_ACTIVE;
    if (r->rq_flags & RQ_ANYSRC) {
        r->rq_flags &= ~RQ_ANYSRC;
        e.nanysrc--;
        if (tosend) {
            r->rq_flags |= RQ_SENDWAIT;
            peer::nsend(r->rq_proc)++;
        } else {
            r->rq_flags |= RQ_RECVWAIT;
            nrecv_inc(r->rq_proc);
        }
    } else if ((r->rq_flags & RQ_RECVWAIT) && tosend) {
        qvmp_req_to_sendwait(r, r->rq_proc);
    }
}

extern "C" void qvmp_req_activate(qvmp_req *r) {
    qvmp_engine &e = eng();
    if (!dt::contig(r->rq_dtype)) neighbour::cursor_start(r);
    if (!r->rq_proc && r->rq_peer >= 0) r->rq_proc = req_peerproc(r, r->rq_peer);
    r->rq_mtag = r->rq_tag;
    r->rq_x.done = 0;
    r->rq_x.nfrags = 0;
    r->rq_x.envflags = 0;
    r->rq_devreq = nullptr;
    list_append(&e.active, r);
    qvmp_nactive++;
    r->rq_list = RQ_LIST_ACTIVE;
    r->rq_flags |= RQ_RECVWAIT;
    nrecv_inc(r->rq_proc);
    r->rq_state = RQ_BODY;
}

extern "C" void qvmp_req_to_recvwait(qvmp_req *r, qvmp_proc *p) {
    if (r->rq_flags & RQ_SENDWAIT) {
        r->rq_flags &= ~RQ_SENDWAIT;
        peer::nsend(p)--;
    }
    r->rq_flags |= RQ_RECVWAIT;
    nrecv_inc(p);
}

extern "C" void qvmp_req_to_sendwait(qvmp_req *r, qvmp_proc *p) {
    if (r->rq_flags & RQ_RECVWAIT) {
        r->rq_flags &= ~RQ_RECVWAIT;
        nrecv_dec(p);
    }
    r->rq_flags |= RQ_SENDWAIT;
    peer::nsend(p)++;
}

extern "C" void qvmp_recv_fit(qvmp_req *r, long cap, long len, const char *who) {
    if (len <= cap) return;
    if (qvmp_flags.transport_trace)
        std::printf("%d:%d %s() trunc len %ld rlen %ld\n", neighbour::jobid(), qvmp_myrank, who, len, cap);
    r->rq_flags |= RQ_TRUNC;
}

extern "C" long qvmp_recv_keep(const qvmp_req *r) {
    long room = dt::size(r->rq_dtype) * r->rq_count;
    return r->rq_len < room ? r->rq_len : room;
}

extern "C" int qvmp_recv_put(qvmp_req *r, const void *src, long n) {
    long left = qvmp_recv_keep(r) - r->rq_x.done;
    if (n > left) n = left;
    if (n <= 0) return 0;
    if (dt::contig(r->rq_dtype) || (r->rq_flags & RQ_OWNBUF)) {
        std::memcpy(static_cast<char *>(r->rq_data) + r->rq_x.done, src, static_cast<size_t>(n));
        return 0;
    }
    return neighbour::dtchunk(r, const_cast<void *>(src), n, 1) == n ? 0 : -1;
}

extern "C" int qvmp_recv_deliver(qvmp_req *r, const void *src, long len, qvmp_proc *p) {
    if (len <= 0) return 0;
    if (!src) return -1;
    long keep = qvmp_recv_keep(r);
    if (dt::contig(r->rq_dtype) || (r->rq_flags & RQ_OWNBUF)) {
        if (keep < 0 || !r->rq_data) return -1;
        qvmp::copy_short(r->rq_data, src, static_cast<size_t>(keep));
        return 0;
    }
    long n = neighbour::unpack(src, keep, r->rq_buf, r->rq_count, r->rq_dtype, p);
    if (n < 0) return -1;
    if (n > len) qvmp_bug("QVMP_UNPACK: nret %d > len %d", static_cast<int>(n), static_cast<int>(len));
    return 0;
}

extern "C" int qvmp_reqdone(qvmp_req *r, const char *) {
    qvmp_engine &e = eng();
    if (r->rq_list == RQ_LIST_POSTED || r->rq_list == RQ_LIST_ACTIVE) unlist(r);
    if (qvmp_dlib_reqdone_notice_fp) qvmp_dlib_reqdone_notice_fp(r);
    if ((qvmp_flmemleak || qvmp_flags.keep_done) && r->rq_list == RQ_LIST_NONE) {
        list_append(&e.done, r);
        r->rq_list = RQ_LIST_DONE;
        e.ndone++;
    }
    if (r->rq_flags & RQ_OWNBUF) {
        if (r->rq_kind == RQ_KIND_RECV && !(r->rq_flags & (RQ_CANCELLED | RQ_PROBE)) &&
            !(r->rq_flags & RQ_PEERDEAD)) {
            int n = neighbour::unpack(r->rq_data, r->rq_len, r->rq_buf, r->rq_count, r->rq_dtype,
                               r->rq_proc);
            if (n < 0)
                qvmp_bug("qvmp_unpack(): nret %d, len %d", n, static_cast<int>(r->rq_len));
        }
        bool keep = (r->rq_flags & RQ_PERSISTENT) && !(r->rq_flags & RQ_AUTOFREE) &&
                    !(r->rq_flags & RQ_TRUNC) && r->rq_peer != MPI_ANY_SOURCE;
        if (!keep) {
            if (r->rq_flags & RQ_BSEND) neighbour::bsend_free(r->rq_data);
            else QVMP_FREE(r->rq_data);
            r->rq_data = r->rq_buf;
            r->rq_flags &= ~RQ_OWNBUF;
        }
    }
    int result = (r->rq_flags & RQ_POLLED) ? 1 : 0;
    if (r->rq_flags & RQ_AUTOFREE) qvmp_reqfinish(&r, nullptr, 0, 0);
    return result;
}

extern "C" qvmp_req *qvmp_req_lookup_active(uint64_t handle) {
    qvmp_engine &e = eng();
    for (qvmp_req *r = e.active.rq_next; r != &e.active; r = r->rq_next)
        if (qvmp_req_handle(r) == handle) return r;
    return nullptr;
}

extern "C" void qvmp_adjust_seqnums(qvmp_req *r) {
    qvmp_proc *p = r->rq_proc;
    qvmp_engine &e = eng();
    peer::sendseq(p)--;
    int expect = r->rq_x.seq;
    for (qvmp_req *q = r->rq_next; q && q != &e.active; q = q->rq_next) {
        if (q->rq_kind != RQ_KIND_SEND || q->rq_proc != p || (q->rq_flags & RQ_DAEMON)) continue;
        if (q->rq_state != RQ_STARTED) qvmp_bug("qvmp_adjust_seqnums: req already started");
        if (q->rq_x.seq != ++expect) qvmp_bug("qvmp_adjust_seqnums: sequence error");
        q->rq_x.seq--;
    }
}

extern "C" int qvmp_break_proc(qvmp_proc *p) {
    qvmp_engine &e = eng();
    peer::flags(p) |= QVMP_PROC_DEAD;
    neighbour::comm_mark_failed(p);
    bool failed = false;
    int result = 0;
    auto lost = [](qvmp_req *r) {
        return (r->rq_class & QVMP_CLASS_COLLECTIVE) && (comm::flags(r->rq_comm) & QVMP_COMM_FAILED);
    };
    for (qvmp_req *r = e.posted.rq_next, *next; r != &e.posted; r = next) {
        next = r->rq_next;
        bool hit = r->rq_proc == p || lost(r);
        if (!hit && r->rq_src == MPI_ANY_SOURCE && (comm::flags(r->rq_comm) & QVMP_COMM_INTER)) {
            hit = true;
            for (int i = 0; i < comm::size(r->rq_comm) && hit; i++) {
                qvmp_proc *q = comm::proc(r->rq_comm, i);
                hit = q && (peer::flags(q) & QVMP_PROC_DEAD);
            }
        }
        if (hit) result |= complete_dead(r, "break_proc", failed);
    }
    for (qvmp_req *r = e.active.rq_next, *next; r != &e.active; r = next) {
        next = r->rq_next;
        if (!(r->rq_proc == p || (lost(r) && !(r->rq_flags & RQ_BREAKMSG)))) continue;
        // The transfer's fragments and registrations go back before the
        // request does, so no device completion finds it later.
        if (r->rq_proc && !is_self(r->rq_proc) && method_of(r->rq_proc) == QVMP_METHOD_RDMA &&
            qvmp_rdma_req_cleanup(r) < 0)
            failed = true;
        pass_sendowner(r, next);
        result |= complete_dead(r, "break_proc", failed);
        // The walk goes on from the successor noted before the completion.
        if (next != &e.active && next->rq_list != RQ_LIST_ACTIVE) next = e.active.rq_next;
    }
    if (peer::method(p) == QVMP_METHOD_RDMA && qvmp_rdma_proc_cleanup(p) < 0) failed = true;
    if (peer::nbufenv(p)) qvmp_bufrem_proc(p);
    if (peer::nrecv(p) || peer::nsend(p))
        qvmp_bug("qvmp_break_proc(): nrecv %d nsend %d", peer::nrecv(p), peer::nsend(p));
    return failed ? -1 : result;
}

extern "C" int qvmp_break_comm(int cid, int src, qvmp_proc *p) {
    int routine = qvmp_current_routine & ~0xffff;
    if (qvmp_current_routine != -1 && routine == (MPI_FINALIZE_CODE & ~0xffff)) return 0;
    qvmp_comm *c = neighbour::cid2comm(cid);
    if (qvmp_current_routine != -1 && routine == (MPI_COMM_DUP_CODE & ~0xffff) && c &&
        neighbour::current_comm() == c)
        return 0;
    qvmp_bufcidprocnuke(cid, p);
    if (!c || src < 0 || src >= comm::size(c) || comm::proc(c, src) != p) return 0;
    qvmp_comm *lc = comm::local(c);
    comm::flags(c) |= QVMP_COMM_FAILED | QVMP_COMM_BROKEN;
    if (lc) comm::flags(lc) |= QVMP_COMM_FAILED | QVMP_COMM_BROKEN;
    int lcid = lc ? comm::cid(lc) : cid;
    qvmp_engine &e = eng();
    bool failed = false;
    int result = 0;
    for (qvmp_req *r = e.posted.rq_next, *next; r != &e.posted; r = next) {
        next = r->rq_next;
        if (r->rq_cid == cid || r->rq_cid == lcid) result |= complete_dead(r, "break_comm", failed);
    }
    for (qvmp_req *r = e.active.rq_next, *next; r != &e.active; r = next) {
        next = r->rq_next;
        if ((r->rq_cid != cid && r->rq_cid != lcid) || (r->rq_flags & RQ_BREAKMSG)) continue;
        pass_sendowner(r, next);
        result |= complete_dead(r, "break_comm", failed);
        if (next != &e.active && next->rq_list != RQ_LIST_ACTIVE) next = e.active.rq_next;
    }
    return failed ? -1 : result;
}

extern "C" void qvmp_print_reqs(void) {
    qvmp_engine &e = eng();
    qvmp_printf("qvmp_nstart=%d qvmp_nactive=%d qvmp_ndone=%d\n", qvmp_nstart, qvmp_nactive, e.ndone);
    for (qvmp_req *r = e.posted.rq_next; r != &e.posted; r = r->rq_next)
        qvmp_printf("Unmatched receive request (%p): src=%d tag=%d cid=%d len=%d flags=%lu",
                    static_cast<void *>(r), r->rq_src, r->rq_mtag, r->rq_cid,
                    static_cast<int>(r->rq_len), static_cast<unsigned long>(r->rq_flags & 0xffffffffu));
    const struct {
        qvmp_req *sentinel;
        const char *what;
    } lists[] = {{&e.active, "Active"}, {&e.done, "Done"}};
    for (const auto &l : lists)
        for (qvmp_req *r = l.sentinel->rq_next; r != l.sentinel; r = r->rq_next) {
            bool recv = r->rq_kind == RQ_KIND_RECV;
            qvmp_printf("%s %s request (%p): %s=%d tag=%d cid=%d len=%d flags=%lu", l.what,
                        recv ? "receive" : "send", static_cast<void *>(r), recv ? "src" : "dst",
                        r->rq_src, r->rq_mtag, r->rq_cid, static_cast<int>(r->rq_len),
                        static_cast<unsigned long>(r->rq_flags & ~RQ_INRUN & 0xffffffffu));
        }
    // What the RDMA transport keeps registered for these requests and in its
    // cache (nothing is printed unless the cache is on).
    if (qvmp_rdma_globals.inuse) qvmp_dereg_dump();
}
