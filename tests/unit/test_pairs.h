// The pairs of pseudo-processes of the network transports, beside ShmPair
// (test_req_fixture.h): two engines in one test process joined by a socket
// pair (TcpPair) or by one daemon area with a relay in the test doing the
// daemon's part (CommdPair).  Each pair starts, progresses and finishes
// requests the same way, so one test body runs over all of them
// (test_pair_messages.cpp).
#pragma once
#include "test_req_fixture.h"
#include "qvmp/fixture.h"

#include "qvmp/commd/commd.h"
#include "qvmp/tcp/sock.h"
#include "qvmp/tcp/sockutil.h"

#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace enginetest {

using namespace qvmp::ctl;

class TcpPair : public PairCalls<TcpPair> {
  public:
    explicit TcpPair(int cid = 7) {
        saved_ = qvmp_eng;
        saved_lsize_ = qvmp_tcp_lsize;
        saved_corecv_ = qvmp_tcp_corecvlimit;
        qvmp_tcp_lsize = 16384;
        qvmp_tcp_corecvlimit = 1;
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        byte_ = qvmp::fixture::make_contig_type(1);
        for (int i = 0; i < 2; i++) {
            enginetest::Side &s = side[i];
            make_side(s, i, QVMP_METHOD_TCP, cid);
            s.self->sock = -1;
            s.self->pid = 1000 + i;
            s.peer->pid = 1000 + (1 - i);
            s.peer->sock = sv_[i];
            s.peer->tcp_blocking = 1;
            s.peer->sockring = qvmp_preread_new();
            for (qvmp_proc *p : {s.self, s.peer}) p->refcount = 1;
            s.eng.ntcp = 1;
        }
        qvmp_engine_select(saved_);
    }

    ~TcpPair() {
        for (int i = 0; i < 2; i++) {
            as(i);
            qvmp_buffree();
        }
        qvmp_engine_select(saved_);
        for (enginetest::Side &s : side) {
            std::free(s.peer->sockring);
            free_side(s);
        }
        qvmp::fixture::free_type(byte_);
        close(sv_[0]);
        close(sv_[1]);
        qvmp_tcp_lsize = saved_lsize_;
        qvmp_tcp_corecvlimit = saved_corecv_;
    }

    void as(int i) { qvmp_engine_select(&side[i].eng); }
    int fd(int i) const { return sv_[i]; }


    bool pump(const std::vector<qvmp_req *> &reqs, int bound = 200000) {
        return until_complete(reqs, bound, [&](int k) { progress(k % 2); });
    }
    // Single passes of one side.
    void passes(int i, int n) {
        for (int k = 0; k < n; k++) progress(i);
    }

    enginetest::Side side[2];

  private:
    qvmp_engine *saved_;
    int saved_lsize_, saved_corecv_;
    int sv_[2] = {-1, -1};
};

struct AreaConfig {
    uint32_t slots = 64;
    uint32_t payload = 1000;
    int threshold = 100;
    int limit = 1000;
};

// Two pseudo-processes (local ranks 0 and 1, process ids 2000 and 2001) and
// one daemon area; relay() does what the daemon does.
class CommdPair : public PairCalls<CommdPair> {
  public:
    explicit CommdPair(AreaConfig cfg = {}) : cfg_(cfg) {
        saved_ = qvmp_eng;
        saved_lrank_ = qvmp_launch.mylrank;
        size_t arrays = 4 * sizeof(uint32_t) * cfg.slots;
        size_t bytes = 256 + arrays + size_t(cfg.slots) * FRAG_SLOT;
        mem_ = static_cast<char *>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
        std::memset(mem_, 0, bytes);
        a_.outq = mem_;
        a_.inq = mem_ + 64;
        a_.pairs = mem_ + 128;
        auto *arr = reinterpret_cast<uint32_t *>(mem_ + 256);
        a_.outfree = arr;
        a_.outqueued = arr + cfg.slots;
        a_.infree = arr + 2 * cfg.slots;
        a_.inqueued = arr + 3 * cfg.slots;
        a_.pool = mem_ + 256 + arrays;
        a_.slots = cfg.slots;
        a_.payload = cfg.payload;
        a_.ack_threshold = cfg.threshold;
        a_.flow_limit = cfg.limit;
        for (char *q : {a_.outq, a_.inq}) {
            put32(q, Q_LOCK, 1);
            put32(q, Q_CAPACITY, int32_t(cfg.slots));
        }
        put32(a_.outq, Q_FREE, int32_t(cfg.slots));
        for (uint32_t i = 0; i < cfg.slots; i++) a_.outfree[i] = i;
        qvmp_commd_use(a_);
        byte_ = qvmp::fixture::make_contig_type(1);
        for (int i = 0; i < 2; i++) {
            enginetest::Side &s = side[i];
            make_side(s, i, QVMP_METHOD_DAEMON, 8);
            s.peer->flags = 0; // a daemon peer is never polled on its own
            s.self->pid = 2000 + i;
            s.peer->pid = 2000 + (1 - i);
            for (qvmp_proc *p : {s.self, s.peer}) {
                p->addr[10] = p->addr[11] = 0xff;
                p->addr[12] = 127;
                p->addr[15] = 1;
            }
            s.eng.ndaemon = 1;
        }
        qvmp_engine_select(saved_);
    }

    ~CommdPair() {
        for (int i = 0; i < 2; i++) {
            as(i);
            qvmp_buffree();
        }
        qvmp_engine_select(saved_);
        qvmp_launch.mylrank = saved_lrank_;
        qvmp_commd_use(qvmp_commd_area{});
        for (enginetest::Side &s : side) free_side(s);
        qvmp::fixture::free_type(byte_);
        std::free(mem_);
    }

    void as(int i) {
        qvmp_engine_select(&side[i].eng);
        qvmp_launch.mylrank = i;
    }
    uint32_t *pair(int i) { return reinterpret_cast<uint32_t *>(a_.pairs + PAIR_STRIDE * size_t(i)); }
    const qvmp_commd_area &area() const { return a_; }

    // Queued outbound fragments go inbound, in order; slots given back go
    // free for sending again.  Returns the fragments moved.
    int relay() {
        int moved = 0;
        uint32_t q = getu32(a_.outq, Q_QUEUED);
        for (uint32_t k = 0; k < q; k++) {
            uint32_t idx = a_.outqueued[k];
            int64_t dst = get64(a_.pool + size_t(idx) * FRAG_SLOT, F_DST_PID);
            uint32_t n = getu32(a_.inq, Q_QUEUED);
            a_.inqueued[n] = idx;
            pair(int(dst - 2000))[1]++;
            put32(a_.inq, Q_QUEUED, int32_t(n + 1));
            moved++;
        }
        put32(a_.outq, Q_QUEUED, 0);
        uint32_t f = getu32(a_.inq, Q_FREE), of = getu32(a_.outq, Q_FREE);
        for (uint32_t k = 0; k < f; k++) a_.outfree[of++] = a_.infree[k];
        put32(a_.outq, Q_FREE, int32_t(of));
        put32(a_.inq, Q_FREE, 0);
        return moved + int(f);
    }

    // Queues a hand-made fragment inbound for side i.
    void inject(int i, const qvmp_fraghdr &h, const void *payload = nullptr) {
        uint32_t of = getu32(a_.outq, Q_FREE);
        uint32_t idx = a_.outfree[--of];
        put32(a_.outq, Q_FREE, int32_t(of));
        char *slot = a_.pool + size_t(idx) * FRAG_SLOT;
        qvmp_fraghdr_encode(h, slot);
        if (payload) std::memcpy(slot + FRAG_HEADER, payload, h.payload);
        uint32_t n = getu32(a_.inq, Q_QUEUED);
        a_.inqueued[n] = idx;
        pair(i)[1]++;
        put32(a_.inq, Q_QUEUED, int32_t(n + 1));
    }

    // A receive nothing matches keeps side i polling the daemon queue (an
    // idle process reads nothing).
    qvmp_req *decoy(int i) { return irecv(i, &decoy_word_, sizeof decoy_word_, 1 - i, 99); }
    void drop(int i, qvmp_req *&r) {
        as(i);
        qvmp_reqrm(r);
        qvmp_reqfree(&r);
    }

    // One round: a pass of side 0, the relay, a pass of side 1, the relay;
    // watch runs after every pass.
    template <class Watch> bool pump(const std::vector<qvmp_req *> &reqs, Watch watch, int bound = 100000) {
        return until_complete(reqs, bound, [&](int k) {
            progress(k % 2);
            watch();
            relay();
        });
    }
    bool pump(const std::vector<qvmp_req *> &reqs) {
        return pump(reqs, [] {});
    }
    void passes(int i, int n) {
        for (int k = 0; k < n; k++) {
            progress(i);
            relay();
        }
    }

    enginetest::Side side[2];

  private:
    AreaConfig cfg_;
    qvmp_engine *saved_;
    int saved_lrank_;
    char *mem_ = nullptr;
    qvmp_commd_area a_;
    int decoy_word_ = 0;
};

} // namespace enginetest
