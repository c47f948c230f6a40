// The api detail sections of the profile report: per routine, a Detailed
// block per rank (calls by operator and datatype, with their message sizes
// and times per size bin) and a Summary merged over all ranks.  Every line
// is padded to column 95 and ends in " api" (" API" inside a Summary).
#include <cstdarg>
#include <cstring>
#include <string>

#include "qvmp/instrument.h"
#include "qvmp/routines.h"

namespace {
constexpr int kColumn = 95;
constexpr size_t kBuffer = 128;

// The line being built: text up to 127 characters; a longer text is
// remembered as too long and dropped when the line ends.
class ApiLine {
  public:
    explicit ApiLine(FILE *out) : out_(out) {}
    void set_suffix(const char *s) { suffix_ = s; }
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (len_ >= kBuffer) return;
        va_list ap;
        va_start(ap, fmt);
        int w = std::vsnprintf(buf_ + len_, kBuffer - len_, fmt, ap);
        va_end(ap);
        if (w < 0) return;
        len_ += size_t(w);
    }
    void flush() {
        char line[kBuffer + kColumn + 8];
        int n = qvmp_instr_api_format(line, sizeof line, buf_, len_, suffix_);
        if (n > 0) std::fwrite(line, 1, size_t(n), out_);
        len_ = 0;
        buf_[0] = '\0';
    }
    void text(const char *t) {
        add("%s", t);
        flush();
    }

  private:
    FILE *out_;
    const char *suffix_ = " api";
    char buf_[kBuffer] = "";
    size_t len_ = 0;
};

// A line of a boxed heading: the text, then fill up to column 95.
void box_line(ApiLine &l, const char *text, char fill) {
    char t[kBuffer];
    size_t n = std::strlen(text);
    if (n > kColumn) n = kColumn;
    std::memcpy(t, text, n);
    for (size_t i = n; i < size_t(kColumn); i++) t[i] = fill;
    t[kColumn] = '\0';
    l.text(t);
}

void api_box(ApiLine &l, int routine, bool summary) {
    char T[kBuffer];
    std::snprintf(T, sizeof T, "##    %s   %s   routine information     ##",
                  summary ? "Summary" : "Detailed", qvmp_mpiname(routine << 16));
    size_t L = std::strlen(T);
    char fill = summary ? '#' : ' ';
    char hashes[kBuffer], sides[kBuffer], title[kBuffer];
    std::snprintf(hashes, sizeof hashes, " %s", std::string(L, '#').c_str());
    std::snprintf(sides, sizeof sides, " ##%s##", std::string(L > 4 ? L - 4 : 0, ' ').c_str());
    std::snprintf(title, sizeof title, " %s", T);
    l.text("");
    box_line(l, hashes, fill);
    box_line(l, sides, fill);
    box_line(l, title, fill);
    box_line(l, sides, fill);
    box_line(l, hashes, fill);
    l.text("");
}

void sizes_text(char *out, size_t room, int64_t lo, int64_t hi) {
    std::snprintf(out, room, "(%lld - %lld)", static_cast<long long>(lo),
                  static_cast<long long>(hi));
}

bool rank_has_calls(const qvmp_instr_stat *s, int slots) {
    for (int k = 0; k < slots; k++)
        if (s[k].calls) return true;
    return false;
}

void api_rank(ApiLine &l, int routine, int wrank, const qvmp_instr_stat *s,
              const qvmp_instr_peer *p, int slots) {
    int dslots = qvmp_instr_routine_type_args(routine) ? 50 : 1;
    l.text("-");
    l.text(" Rank   MPI_Op  MPI_Datatype  Num Calls   Contig    Non-Contig  Message Sizes    "
           "Total Bytes");
    l.text("-");
    bool first = true;
    for (int k = 0; k < slots; k++) {
        if (!s[k].calls) continue;
        const qvmp_instr_peer_half &h = p[k].half[0];
        if (first) l.add(" R: %-3d", wrank);
        else l.add("       ");
        first = false;
        l.add(" %-7s %-13s", instr_op_names[(k / dslots) % 15],
              qvmp_instr_datatype_class_name(k % dslots));
        l.add(" %-10ld  %-10ld %-9ld ", long(s[k].calls), long(s[k].contiguous),
              long(s[k].noncontiguous));
        char sz[64];
        sizes_text(sz, sizeof sz, h.smallest, h.largest);
        l.add(" %s    %12ld", sz, long(h.bytes));
        l.flush();
        l.text("");
        l.add("     %21s %-20s%-13s", "  Num Calls ", "  Message Sizes  ", "Total Bytes");
        l.add("    Time(ms)      Bytes / Time(s)");
        l.flush();
        l.add("     %21s %-20s%-13s", " -----------", "------------------", "------------");
        l.add("---------------  ----------------");
        l.flush();
        for (int b = 0; b < QVMP_INSTR_NBINS; b++) {
            double msgs = double(p[k].half[0].bin_messages[b] + p[k].half[1].bin_messages[b]);
            if (msgs == 0) continue;
            double bytes = double(p[k].half[0].bin_bytes[b] + p[k].half[1].bin_bytes[b]);
            double t = s[k].bin_time[b];
            // bytes per microsecond; a bin without measured time shows 0
            double rate = t > 0 ? bytes / (t * 1e6) : 0.0;
            l.add("             %12.0f   %-19s%-12.0f", msgs, instr_bins[b].label, bytes);
            l.add(" %12.0f   %14.3f", t * 1e3, rate);
            l.flush();
        }
        l.text("");
        l.text("");
    }
}

void api_summary(ApiLine &l, int routine, int nranks, const qvmp_instr_stat *stats,
                 const qvmp_instr_peer *peers, int slots, int comm_size) {
    int dslots = qvmp_instr_routine_type_args(routine) ? 50 : 1;
    // the merge: sums per slot, smallest and largest sizes over the ranks
    int called = 0;
    for (int r = 0; r < nranks; r++)
        if (rank_has_calls(stats + size_t(r) * slots, slots)) called++;
    l.set_suffix(" API");
    api_box(l, routine, true);
    l.text("-");
    l.text("   Number of                           Num Calls   Percentage  Message Sizes    "
           "Total Bytes");
    l.text("   Ranks called   MPI_Op  MPI_Datatype   / Ranks   Contiguous  (Min - Max)        "
           "/ Ranks");
    l.text("-");
    double size = comm_size > 0 ? comm_size : 1;
    for (int k = 0; k < slots; k++) {
        double calls = 0, contig = 0, bytes = 0;
        int64_t lo = 2147483647, hi = 0;
        for (int r = 0; r < nranks; r++) {
            const qvmp_instr_stat &s = stats[size_t(r) * slots + k];
            if (!s.calls) continue;
            const qvmp_instr_peer_half &h = peers[size_t(r) * slots + k].half[0];
            calls += double(s.calls);
            contig += double(s.contiguous);
            bytes += double(h.bytes);
            if (h.smallest < lo) lo = h.smallest;
            if (h.largest > hi) hi = h.largest;
        }
        if (calls == 0) continue;
        char sz[64];
        sizes_text(sz, sizeof sz, lo == 2147483647 ? 0 : lo, hi);
        l.add(" %6d of %-6d %-7s %-14s %-10.0f  %03.0f%%      %-18s%-14.0lf", called, comm_size,
              instr_op_names[(k / dslots) % 15], qvmp_instr_datatype_class_name(k % dslots),
              calls / size, contig / calls * 100, sz, bytes / size);
        l.flush();
    }
    l.text("");
    l.text("");
    l.set_suffix(" api");
}
} // namespace

extern "C" {
// One line of the api sections into out: 2 to 127 characters padded with
// blanks to column 95; one character c as a blank and c repeated to column
// 95; nothing as 95 blanks; 128 characters or more dropped.  Then the suffix
// and the newline.  Returns the length written, or -1 when out is too small.
int qvmp_instr_api_format(char *out, size_t room, const char *text, size_t len, const char *suffix) {
    size_t slen = std::strlen(suffix);
    size_t body = (len < kBuffer && len > size_t(kColumn)) ? len : size_t(kColumn);
    size_t need = body + slen + 2;
    if (room < need) return -1;
    size_t n = 0;
    if (len >= kBuffer) {
        // dropped
    } else if (len >= 2) {
        std::memcpy(out, text, len);
        n = len;
        while (n < size_t(kColumn)) out[n++] = ' ';
    } else if (len == 1) {
        out[n++] = ' ';
        while (n < size_t(kColumn)) out[n++] = text[0];
    } else {
        while (n < size_t(kColumn)) out[n++] = ' ';
    }
    std::memcpy(out + n, suffix, slen);
    n += slen;
    out[n++] = '\n';
    out[n] = '\0';
    return int(n);
}

// Writes the routine's sections when any rank called it: stats and peers
// hold slot-count records per rank, in rank order.  The Summary section
// follows the Detailed one when summary is set.
void qvmp_instr_api_routine(FILE *out, int routine, int nranks, const int *world_ranks,
                       const qvmp_instr_stat *stats, const qvmp_instr_peer *peers, int comm_size,
                       int summary) {
    int slots = qvmp_instr_slot_count(routine);
    bool any = false;
    for (int r = 0; r < nranks && !any; r++) any = rank_has_calls(stats + size_t(r) * slots, slots);
    if (!any) return;
    ApiLine l(out);
    api_box(l, routine, false);
    for (int r = 0; r < nranks; r++) {
        const qvmp_instr_stat *s = stats + size_t(r) * slots;
        if (!rank_has_calls(s, slots)) continue;
        api_rank(l, routine, world_ranks ? world_ranks[r] : r, s, peers + size_t(r) * slots, slots);
    }
    if (summary) api_summary(l, routine, nranks, stats, peers, slots, comm_size);
}
}
