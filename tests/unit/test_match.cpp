// Matching of arriving envelopes against posted receives: oldest first, by
// source, tag, context id and message class, with wildcards.
#include "qvmp/req/engine.h"
#include "qvmp/fixture.h"

#include <gtest/gtest.h>
#include <vector>
#include "param_names.h"

namespace {

// One engine record with a communicator of four processes, rank 1 ours.
class MatchEngine {
  public:
    MatchEngine() {
        saved_ = qvmp_engine_select(&eng_);
        qvmp_engine_init(&eng_);
        for (int i = 0; i < 4; i++) procs_[i] = qvmp::fixture::make_proc(i, QVMP_METHOD_SHM);
        eng_.myproc = procs_[1];
        comm_ = qvmp::fixture::make_comm(5, 1, 4, procs_);
        type_ = qvmp::fixture::make_contig_type(1);
    }
    ~MatchEngine() {
        for (qvmp_req *r : posted_) qvmp_reqclean(r);
        qvmp_engine_select(saved_);
        qvmp::fixture::free_comm(comm_);
        for (qvmp_proc *p : procs_) qvmp::fixture::free_proc(p);
        qvmp::fixture::free_type(type_);
    }
    qvmp_req *post(int src, int tag, uint16_t cls) {
        qvmp_req *r = nullptr;
        EXPECT_EQ(qvmp_reqinit(buf_, 8, type_, src, tag, comm_, RQ_KIND_RECV, 0, &r), 0);
        r->rq_class = cls;
        EXPECT_EQ(qvmp_reqstart(r), 0);
        posted_.push_back(r);
        return r;
    }
    // The process of rank i of the communicator; null outside it.
    qvmp_proc *proc(int i) const { return i >= 0 && i < 4 ? procs_[i] : nullptr; }
    qvmp_engine eng_;

  private:
    qvmp_engine *saved_;
    qvmp_proc *procs_[4];
    qvmp_comm *comm_;
    qvmp_dtype *type_;
    char buf_[8];
    std::vector<qvmp_req *> posted_;
};

struct Posted {
    int src, tag;
    uint16_t cls;
};
struct MatchCase {
    std::vector<Posted> posted;
    int cid, src, tag, cls;
    int expect; // index of the receive that gets it, -1 none
};

class Matching : public ::testing::TestWithParam<MatchCase> {};

// The engine's walk; the shared-memory take's matcher, which takes the
// oldest receive without the walk when it names the envelope exactly and
// its source's entry is the sending process; and that matcher told of a
// sending process that is not the source's entry (it leaves it to the walk).
enum class Matcher { walk, head_first, head_first_other };
const char *matcher_name(Matcher m) {
    return m == Matcher::walk ? "walk" : m == Matcher::head_first ? "head first" : "head first, other sender";
}

TEST_P(Matching, OldestMatchingReceiveWins) {
    const MatchCase &c = GetParam();
    for (Matcher how : {Matcher::walk, Matcher::head_first, Matcher::head_first_other}) {
        SCOPED_TRACE(matcher_name(how));
        MatchEngine m;
        std::vector<qvmp_req *> reqs;
        for (const Posted &p : c.posted) reqs.push_back(m.post(p.src, p.tag, p.cls));
        // The sender is a process of the host whatever source its envelope
        // names (one outside the communicator is a bad envelope).
        qvmp_proc *from = m.proc(c.src);
        if (!from || how == Matcher::head_first_other) from = m.proc(c.src == 0 ? 2 : 0);
        EXPECT_EQ(qvmp_nstart, static_cast<int>(c.posted.size()));
        qvmp_req *got = how == Matcher::walk ? qvmp_reqmatch(c.cid, c.src, c.tag, c.cls)
                                             : qvmp::reqmatch(c.cid, c.src, c.tag, c.cls, from);
        if (c.expect < 0) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_EQ(got, reqs[static_cast<size_t>(c.expect)]);
        EXPECT_EQ(got->rq_src, c.src);
        EXPECT_EQ(got->rq_mtag, c.tag);
        EXPECT_EQ(got->rq_proc, qvmp::req_peerproc(got, c.src));
        EXPECT_NE(got->rq_proc, nullptr);
        EXPECT_EQ(got->rq_list, RQ_LIST_POSTED); // the caller moves it
    }
}

constexpr int ANY = MPI_ANY_SOURCE, ANYT = MPI_ANY_TAG;
std::string case_name_Matching(const ::testing::TestParamInfo<MatchCase> &info) {
    const MatchCase &c = info.param;
    return param_names::name(info.index, {{"posted", c.posted.size()}, {"cid", c.cid}, {"src", c.src}, {"tag", c.tag}, {"cls", c.cls}, {"expect", c.expect}});
}

INSTANTIATE_TEST_SUITE_P(
    Table, Matching,
    ::testing::Values(MatchCase{{{0, 5, 0}, {0, 5, 0}}, 5, 0, 5, 0, 0},
                      MatchCase{{{ANY, 5, 0}}, 5, 2, 5, 0, 0},
                      MatchCase{{{1, ANYT, 0}, {ANY, ANYT, 0}}, 5, 2, 7, 0, 1},
                      MatchCase{{{2, ANYT, 0}, {ANY, 3, 0}}, 5, 1, 3, 0, 1},
                      MatchCase{{{ANY, 3, 0}, {1, 3, 0}}, 5, 1, 3, 0, 0},
                      MatchCase{{{1, 5, 0}}, 5, 1, 6, 0, -1},
                      MatchCase{{{1, 5, 0}}, 6, 1, 5, 0, -1},
                      MatchCase{{{1, 5, 0x1000}}, 5, 1, 5, 0, -1},
                      MatchCase{{{1, 5, 0}, {1, 5, 0x1000}}, 5, 1, 5, 0x1000, 1},
                      MatchCase{{{ANY, ANYT, 0}}, 5, 9, 1, 0, -1},
                      MatchCase{{{1, 5, 0}, {1, 5, 0}}, 6, 1, 5, 0, -1},
                      MatchCase{{{3, 5, 0}, {ANY, ANYT, 0}, {3, 5, 0}}, 5, 3, 5, 0, 0},
                      MatchCase{{{3, 4, 0}, {ANY, ANYT, 0}, {3, 5, 0}}, 5, 3, 5, 0, 1},
                      MatchCase{{}, 5, 1, 1, 0, -1},
                      MatchCase{{{ANY, 5, 0}}, 5, ANY, 5, 0, -1},
                      MatchCase{{{1, 5, 0}, {ANY, ANYT, 0}}, 5, -7, 5, 0, -1}),
                         case_name_Matching);

TEST(Matching, CountsAndPendingPeers) {
    MatchEngine m;
    m.post(2, 1, 0);
    m.post(2, 2, 0);
    m.post(3, 1, 0);
    m.post(ANY, 1, 0);
    EXPECT_EQ(m.eng_.nanysrc, 1);
    EXPECT_EQ(m.eng_.npending, 2);
    // The peer that waited longest is walked first (from the back).
    EXPECT_EQ(qvmp::peer::rank(m.eng_.pend_back), 2);
    qvmp_req *r = qvmp_reqmatch(5, 3, 1, 0);
    ASSERT_NE(r, nullptr);
    qvmp_reqrm(r);
    EXPECT_EQ(m.eng_.npending, 1);
    qvmp_req *a = qvmp_reqmatch(5, 0, 1, 0);
    ASSERT_NE(a, nullptr);
    qvmp_req_matched(a, 0);
    EXPECT_EQ(m.eng_.nanysrc, 0);
    EXPECT_EQ(qvmp_nactive, 1);
    EXPECT_EQ(m.eng_.npending, 2); // the matched source joins
    qvmp_reqrm(a); // both are freed with the others
}

} // namespace
