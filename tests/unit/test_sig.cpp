// Datatype signatures of one-sided requests: the words the library writes,
// their sizes, the one-basic-type check, the block walker, and the reader
// the launcher uses (it must give the blocks the library's walker gives and
// refuse malformed words).
#include "qvmp/onesided.h"
#include "qvmp/win.h"
#include "test_dtype_fixture.h"

#include <vector>

namespace {
using namespace qvmp::os;

class SigTest : public DtypeTest {};

// Checks the size function against the writer: the cursor must end exactly as many bytes on as
// qvmp_dtsigsize announced. S, when not null, receives that size in bytes.
std::vector<int64_t> sig_of(MPI_Datatype t, int mode, uint64_t *S = nullptr) {
    long bytes = 0;
    const uint64_t s = qvmp_dtsigsize(t, mode, &bytes);
    // One spare word holding -1 follows the s / 8 signature words, so a write just past the
    // announced size shows up as a changed value. It is popped before the return, and callers
    // compare the signature alone.
    std::vector<int64_t> w(s / 8 + 1, -1);
    int64_t *cur = w.data();
    qvmp_dtsigmake(t, mode, &cur);
    EXPECT_EQ(uint64_t(cur - w.data()) * 8, s);
    EXPECT_EQ(w.back(), -1);
    if (S) *S = s;
    w.pop_back();
    return w;
}

TEST_F(SigTest, PredefinedIsThreeWordsInBothModes) {
    for (int mode : {SIG_PUTGET, SIG_ACCUMULATE}) {
        // A code word, then size and extent in bytes, which are equal for these two types.
        EXPECT_EQ(sig_of(MPI_INT, mode), (std::vector<int64_t>{0x04020900, 4, 4}));
        // long is 8 bytes here: it keeps its own code.
        EXPECT_EQ(sig_of(MPI_LONG, mode), (std::vector<int64_t>{0x04020b00, 8, 8}));
    }
}

TEST_F(SigTest, VectorAndContiguousExamples) {
    MPI_Datatype vec = nullptr, con = nullptr;
    ASSERT_EQ(TMPI_Type_vector(3, 2, 4, MPI_INT, &vec), 0);
    ASSERT_EQ(TMPI_Type_commit(&vec), 0);
    uint64_t S = 0;
    // Size is 3 * 2 * 4 = 24 and extent (2 * 4 + 2) * 4 = 40. Count 3, block length 2, the stride
    // of 4 ints as 16 bytes and the three words of MPI_INT follow: nine words, 72 bytes.
    EXPECT_EQ(sig_of(vec, SIG_PUTGET, &S), (std::vector<int64_t>{0x2, 24, 40, 3, 2, 16, 0x04020900, 4, 4}));
    EXPECT_EQ(S, 72u);
    ASSERT_EQ(TMPI_Type_contiguous(5, MPI_INT, &con), 0);
    ASSERT_EQ(TMPI_Type_commit(&con), 0);
    // Five ints have no gaps, so put/get describes them by size and extent alone. Accumulate also
    // carries the count 5 and the element type, which makes seven words, 56 bytes.
    EXPECT_EQ(sig_of(con, SIG_PUTGET), (std::vector<int64_t>{0x20001, 20, 20}));
    EXPECT_EQ(sig_of(con, SIG_ACCUMULATE, &S), (std::vector<int64_t>{0x10001, 20, 20, 5, 0x01010900, 4, 4}));
    EXPECT_EQ(S, 56u);
    free_type(vec);
    free_type(con);
}

TEST_F(SigTest, StructTableAndIndexedSize) {
    MPI_Datatype st = nullptr, idx = nullptr;
    int bl[2] = {1, 1};
    MPI_Aint disp[2] = {0, 8};
    MPI_Datatype types[2] = {MPI_INT, MPI_DOUBLE};
    ASSERT_EQ(TMPI_Type_create_struct(2, bl, disp, types, &st), 0);
    ASSERT_EQ(TMPI_Type_commit(&st), 0);
    uint64_t S = 0;
    std::vector<int64_t> w = sig_of(st, SIG_PUTGET, &S);
    // Three header words, the member count, a table of two words, then block length, displacement
    // and three type words per member: 3 + 1 + 2 + 2 * 5 = 16 words.
    EXPECT_EQ(S, 128u);
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(w[3], 2);
    // Table entries count words from the end of the table: the first member starts at 0, the
    // second after the first one's five words.
    EXPECT_EQ(w[4], 0);
    EXPECT_EQ(w[5], 5);
    int ibl[3] = {1, 2, 1}, idisp[3] = {0, 3, 9};
    ASSERT_EQ(TMPI_Type_indexed(3, ibl, idisp, MPI_INT, &idx), 0);
    ASSERT_EQ(TMPI_Type_commit(&idx), 0);
    sig_of(idx, SIG_PUTGET, &S);
    // The 80 bytes are three header words, the count and three pairs of block length and
    // displacement; the element type is written once, for 24 more.
    EXPECT_EQ(S, 80u + 24u);
    free_type(st);
    free_type(idx);
}

TEST_F(SigTest, AccumulateBasicCheck) {
    MPI_Datatype vec = nullptr, mix = nullptr, marked = nullptr;
    MPI_Datatype basic = nullptr;
    long blocks = 0;
    ASSERT_EQ(TMPI_Type_vector(4, 3, 5, MPI_INT, &vec), 0);
    EXPECT_EQ(qvmp_dtaccucheck(vec, &basic, &blocks), 0);
    EXPECT_EQ(basic, MPI_INT);
    // One block per row of 3 ints, as the stride of 5 leaves a gap after each.
    EXPECT_EQ(blocks, 4);
    int bl[3] = {1, 2, 1};
    MPI_Aint disp[3] = {0, 4, 40};
    MPI_Datatype t2[2] = {MPI_INT, MPI_FLOAT};
    ASSERT_EQ(TMPI_Type_create_struct(2, bl, disp, t2, &mix), 0);
    // Two different basic types in one datatype are refused.
    EXPECT_EQ(qvmp_dtaccucheck(mix, &basic, &blocks), -1);
    MPI_Datatype t3[3] = {MPI_LB, MPI_INT, MPI_UB};
    ASSERT_EQ(TMPI_Type_struct(3, bl, disp, t3, &marked), 0);
    // The bound markers do not count as a second basic type; the two adjacent ints between them
    // form a single block.
    EXPECT_EQ(qvmp_dtaccucheck(marked, &basic, &blocks), 0);
    EXPECT_EQ(basic, MPI_INT);
    EXPECT_EQ(blocks, 1);
    free_type(vec);
    free_type(mix);
    free_type(marked);
}

// The walker's blocks and the reader's blocks of the same datatype agree.
struct Block {
    long off, len;
    bool operator==(const Block &o) const { return off == o.off && len == o.len; }
};

// Lists blocks as the library's walker yields them, without joining neighbours. The origin is just
// a number to subtract from the returned addresses, so no buffer is needed. A result of zero or
// below ends the loop.
std::vector<Block> walker_blocks(MPI_Datatype t, long count) {
    std::vector<dt_block_frame> frames(size_t(t->dt_depth + 2));
    dt_block_iter it;
    char *origin = reinterpret_cast<char *>(0x100000);
    qvmp_dt_block_start(&it, frames.data(), int(frames.size()), origin, count, t);
    std::vector<Block> out;
    void *addr = nullptr;
    for (long n; (n = qvmp_dt_block_next(&it, &addr, 0)) > 0;)
        out.push_back({static_cast<char *>(addr) - origin, n});
    return out;
}

// Parses the words sig_of wrote and walks them. A null result means success, and parse must
// consume every word.
std::vector<Block> reader_blocks(MPI_Datatype t, long count) {
    std::vector<int64_t> w = sig_of(t, SIG_PUTGET);
    sig_reader r(w.data(), w.size(), SIG_PUTGET, t->dt_depth, 1 << 20);
    size_t used = 0;
    EXPECT_EQ(r.parse(&used), nullptr);
    EXPECT_EQ(used, w.size());
    std::vector<Block> out;
    EXPECT_EQ(r.walk(0, count, [&](const sig_block &b) {
        // Blocks that touch are joined here, so results compare only with walker output passed
        // through merged().
        if (!out.empty() && out.back().off + out.back().len == b.offset) out.back().len += b.len;
        else out.push_back({long(b.offset), long(b.len)});
        return true;
    }), nullptr);
    return out;
}

// The walker may return touching blocks separately: for two vectors it gives {32, 8} and {40, 8},
// which become {32, 16} here.
std::vector<Block> merged(std::vector<Block> v) {
    std::vector<Block> out;
    for (const Block &b : v) {
        if (!out.empty() && out.back().off + out.back().len == b.off) out.back().len += b.len;
        else out.push_back(b);
    }
    return out;
}

TEST_F(SigTest, WalkerExamples) {
    MPI_Datatype vec = nullptr, con = nullptr;
    ASSERT_EQ(TMPI_Type_vector(3, 2, 4, MPI_INT, &vec), 0);
    ASSERT_EQ(TMPI_Type_commit(&vec), 0);
    // The second vector starts one extent, 40 bytes, after the first.
    EXPECT_EQ(walker_blocks(vec, 2),
              (std::vector<Block>{{0, 8}, {16, 8}, {32, 8}, {40, 8}, {56, 8}, {72, 8}}));
    ASSERT_EQ(TMPI_Type_contiguous(5, MPI_INT, &con), 0);
    ASSERT_EQ(TMPI_Type_commit(&con), 0);
    EXPECT_EQ(walker_blocks(con, 3), (std::vector<Block>{{0, 60}}));
    free_type(vec);
    free_type(con);
}

TEST_F(SigTest, ReaderAgreesWithWalker) {
    MPI_Datatype vec = nullptr, hv = nullptr, idx = nullptr, st = nullptr;
    ASSERT_EQ(TMPI_Type_vector(3, 2, 4, MPI_INT, &vec), 0);
    ASSERT_EQ(TMPI_Type_create_hvector(2, 1, 100, vec, &hv), 0);
    int ibl[3] = {1, 2, 1}, idisp[3] = {0, 3, 9};
    ASSERT_EQ(TMPI_Type_indexed(3, ibl, idisp, MPI_DOUBLE, &idx), 0);
    int bl[3] = {2, 1, 3};
    MPI_Aint disp[3] = {0, 16, 200};
    MPI_Datatype types[3] = {MPI_INT, hv, idx};
    // The members do not overlap: ints fill bytes 0 to 8, hv spans 140 bytes from 16 to 156, and
    // the indexed elements begin at 200.
    ASSERT_EQ(TMPI_Type_create_struct(3, bl, disp, types, &st), 0);
    for (MPI_Datatype *t : {&vec, &hv, &idx, &st}) ASSERT_EQ(TMPI_Type_commit(t), 0);
    // A count of 3 also tests the step from one element to the next by the extent.
    for (MPI_Datatype t : {vec, hv, idx, st})
        for (long count : {1L, 3L}) EXPECT_EQ(merged(walker_blocks(t, count)), reader_blocks(t, count));
    for (MPI_Datatype *t : {&st, &idx, &hv, &vec}) free_type(*t);
}

TEST_F(SigTest, ReaderRefusesMalformedWords) {
    const struct {
        const char *name;
        std::vector<int64_t> words;
        // Nesting limit handed to the reader. Rows with 4 stay well below it, so they have to fail
        // for the reason in their name; the row with 1 nests two levels.
        int depth;
    } cases[] = {
        {"truncated header", {0x04020900, 4}, 4},
        {"negative size", {0x2, -24, 40, 3, 2, 16, 0x04020900, 4, 4}, 4},
        {"vector without its child", {0x2, 24, 40, 3, 2, 16}, 4},
        {"indexed count beyond the words", {0x4, 24, 40, 1000, 1, 1}, 4},
        {"struct table that lies", {0x6, 8, 8, 1, 7, 1, 0, 0x04020900, 4, 4}, 4},
        {"nested deeper than declared", {0x1, 4, 4, 1, 0x1, 4, 4, 1, 0x04020900, 4, 4}, 1},
        {"unknown format", {0x9, 4, 4, 1, 0x04020900, 4, 4}, 4},
        {"huge code word", {int64_t(1) << 40, 4, 4}, 4},
    };
    for (const auto &c : cases) {
        sig_reader r(c.words.data(), c.words.size(), SIG_PUTGET, c.depth, 1 << 20);
        size_t used = 0;
        EXPECT_NE(r.parse(&used), nullptr) << c.name;
    }
    // A count that would overflow the offsets is refused while walking.
    std::vector<int64_t> w = {0x2, 8, int64_t(1) << 50, 2, 1, int64_t(1) << 50, 0x04020900, 4, 4};
    // The words themselves are well formed, so parse accepts them. With an extent of 2^50, element
    // 8192 would already start at 2^63, beyond int64_t, and the walk asks for 2^30 elements.
    sig_reader r(w.data(), w.size(), SIG_PUTGET, 4, 1 << 20);
    size_t used = 0;
    ASSERT_EQ(r.parse(&used), nullptr);
    EXPECT_NE(r.walk(0, int64_t(1) << 30, [](const sig_block &) { return true; }), nullptr);
}

// Sizes are held in two places, basic_size and the descriptor table. Every code from QVMP_B_PACKED
// to QVMP_B_LAST needs a descriptor, so a gap in the numbering fails too.
TEST_F(SigTest, BasicSizesMatchTheDatatypeTable) {
    for (int code = QVMP_B_PACKED; code <= QVMP_B_LAST; code++) {
        const qvmp_basic_desc *d = qvmp_basic_desc_of(code);
        ASSERT_NE(d, nullptr) << code;
        EXPECT_EQ(basic_size(code), d->size) << "basic code " << code;
    }
}

} // namespace
