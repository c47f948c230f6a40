// Two pseudo-processes of one host in one test process: each has its own
// engine record, process entries and communicator, and a slice of one
// MAP_SHARED region holding its inboxes and fragment area.  The tests
// progress sender and receiver in turn by switching the current engine
// record.
#pragma once
#include "qvmp/req/engine.h"
#include "qvmp/fixture.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace enginetest {

struct Side {
    qvmp_engine eng;
    qvmp_proc *self = nullptr;
    qvmp_proc *peer = nullptr;
    qvmp_proc *table[2] = {};
    qvmp_comm *comm = nullptr;
};

// Side i of a pair, pseudo-process i: its engine record started and
// selected, its own entry (over shared memory) and its peer's (over
// `method`) in a table of two, and communicator `cid` over both.
inline void make_side(Side &s, int i, int method, int cid) {
    qvmp_engine_select(&s.eng);
    qvmp_engine_init(&s.eng);
    s.self = qvmp::fixture::make_proc(i, QVMP_METHOD_SHM);
    s.peer = qvmp::fixture::make_proc(1 - i, method);
    s.table[i] = s.self;
    s.table[1 - i] = s.peer;
    s.comm = qvmp::fixture::make_comm(cid, i, 2, s.table);
    s.eng.myproc = s.self;
    s.eng.ptable = s.table;
    s.eng.nptable = 2;
}

// Frees the communicator and the entries that make_side made.
inline void free_side(Side &s) {
    qvmp::fixture::free_comm(s.comm);
    qvmp::fixture::free_proc(s.self);
    qvmp::fixture::free_proc(s.peer);
}

struct PairConfig {
    int nenv = 4;
    long fragsize = 16384;
    int nfrag = 24;
    int cid = 5;
};

// The request calls every pair fixture shares: Pair has side[2] and as(i)
// and sets byte_ (a contiguous byte type) when it is built.  A pair's
// pump() runs its own kind of pass through until_complete().
template <class Pair> class PairCalls {
  public:
    // Starts a pooled request of side i on its communicator.
    qvmp_req *start(int i, int kind, void *buf, long count, int peer, int tag, uint64_t flags = 0,
                    qvmp_dtype *dt = nullptr) {
        Pair &p = static_cast<Pair &>(*this);
        p.as(i);
        qvmp_req *r = nullptr;
        EXPECT_EQ(qvmp_reqinit(buf, count, dt ? dt : byte_, peer, tag, p.side[i].comm, kind, flags, &r), 0);
        EXPECT_GE(qvmp_reqstart(r), 0);
        return r;
    }
    qvmp_req *isend(int i, const void *buf, long n, int tag, uint64_t flags = 0, qvmp_dtype *dt = nullptr) {
        return start(i, RQ_KIND_SEND, const_cast<void *>(buf), n, 1 - i, tag, flags, dt);
    }
    qvmp_req *irecv(int i, void *buf, long n, int src, int tag, uint64_t flags = 0) {
        return start(i, RQ_KIND_RECV, buf, n, src, tag, flags);
    }
    // Finishes a complete request of side i.
    int finish(int i, qvmp_req *&r, MPI_Status *st = nullptr) {
        static_cast<Pair &>(*this).as(i);
        return qvmp_reqfinish(&r, st, 0, 1);
    }
    // One progress pass of side i.
    void progress(int i) {
        static_cast<Pair &>(*this).as(i);
        EXPECT_GE(qvmp_progress(0), 0);
    }

    // Runs pass(k) for k = 0, 1, ... until every request is complete or the
    // bound of passes is used up; returns whether all are.
    template <class Pass> static bool until_complete(const std::vector<qvmp_req *> &reqs, int bound, Pass pass) {
        for (int k = 0; k < bound; k++) {
            bool all = true;
            for (qvmp_req *r : reqs) all = all && r->rq_state == RQ_COMPLETE;
            if (all) return true;
            pass(k);
        }
        return false;
    }

  protected:
    qvmp_dtype *byte_ = nullptr;
};

class ShmPair : public PairCalls<ShmPair> {
  public:
    explicit ShmPair(PairConfig cfg = {}) : cfg_(cfg) {
        saved_ = qvmp_eng;
        slice_size_ = static_cast<long>(qvmp_mailbox_bytes(cfg.nenv)) + cfg.fragsize * cfg.nfrag + 4096;
        slice_size_ = (slice_size_ + 4095) / 4096 * 4096;
        region_ = static_cast<char *>(mmap(nullptr, static_cast<size_t>(2 * slice_size_),
                                           PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(region_, MAP_FAILED);
        byte_ = qvmp::fixture::make_contig_type(1);
        for (int i = 0; i < 2; i++) {
            Side &s = side[i];
            make_side(s, i, QVMP_METHOD_SHM, cfg.cid);
            for (qvmp_proc *p : {s.self, s.peer})
                qvmp::fixture::place_proc(p, slice(qvmp::peer::rank(p)), cfg.nenv, getpid());
            s.eng.slice = slice(i);
            s.eng.slice_size = slice_size_;
            s.eng.nenv = cfg.nenv;
            s.eng.fragsize = cfg.fragsize;
            s.eng.nfrag = cfg.nfrag;
            s.eng.fragbase = slice(i) + slice_size_ - cfg.fragsize * cfg.nfrag;
        }
        for (int i = 0; i < 2; i++) {
            as(i);
            qvmp_init_shm_mailboxes();
            qvmp_initfreelist();
        }
        qvmp_engine_select(saved_);
    }

    ~ShmPair() {
        for (int i = 0; i < 2; i++) {
            as(i);
            qvmp_buffree();
            qvmp_freelist_free();
            std::free(side[i].eng.shmpeers);
        }
        qvmp_engine_select(saved_);
        for (Side &s : side) free_side(s);
        qvmp::fixture::free_type(byte_);
        munmap(region_, static_cast<size_t>(2 * slice_size_));
    }

    void as(int i) { qvmp_engine_select(&side[i].eng); }
    char *slice(int i) { return region_ + i * slice_size_; }
    long slice_size() const { return slice_size_; }
    qvmp_dtype *byte() { return byte_; }
    const PairConfig &config() const { return cfg_; }

    // Alternates single passes of both sides until every request is
    // complete or the bound of passes is used up; returns whether all are.
    bool pump(const std::vector<qvmp_req *> &reqs, int bound = 100000) {
        return until_complete(reqs, bound, [&](int k) { progress(k % 2); });
    }

    Side side[2];

  private:
    PairConfig cfg_;
    qvmp_engine *saved_;
    char *region_ = nullptr;
    long slice_size_ = 0;
};

inline std::vector<unsigned char> pattern(long n, unsigned seed) {
    std::vector<unsigned char> v(static_cast<size_t>(n));
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : v) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<unsigned char>(x >> 24);
    }
    return v;
}

} // namespace enginetest
