// Settings of the MPI_FLAGS options, set from the options the registry's
// parser reads (qvmp::env::parse_letters).
//
// MPI_FLAGS is a comma-separated list of option letters, some with an
// argument.  The letters, what each does and how it takes its argument are
// said once, in the registry's table of letters (qvmp::env::letters), which
// mpirun --help-env lists; here each option's setting is set, and a bad
// value reported with the offending option marked.
#include "qvmp/envreg.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/platform.h"

#include <cstring>
#include <vector>

extern "C" {
int qvmp_checkerr = 0;
int qvmp_flmemleak = 0;
int qvmp_flinteroperate = 0;
int qvmp_mtmix = 0;
int qvmp_usept2pt = 0;
int qvmp_flsig = -1;
int qvmp_flsigto = -1;
int qvmp_flheartbeat = 0;
int qvmp_dlib = 0;
}

qvmp_flag_settings qvmp_flags = {};

namespace {

using qvmp::env::Arg;

constexpr int SIG_ALARM = 14; // option s, letter a
constexpr int SIG_PROF = 27;  // option s, letter p

int64_t ticks_for_ms(long ms) { return qvmp_get_clockrate() / 1000 * ms; }

// Sets one option's setting.
void apply(const qvmp::env::Option &o) {
    switch (o.letter->arg) {
    case Arg::None:
        *qvmp_flag_setting(o.letter->form[0]) = o.letter->value;
        break;
    case Arg::OnOff:
        qvmp_checkerr = o.sub;
        break;
    case Arg::Name:
        std::memcpy(qvmp_flags.debugger, o.name, o.name_len);
        qvmp_flags.debugger[o.name_len] = '\0';
        break;
    case Arg::Signal:
        qvmp_flheartbeat = 1;
        if (!o.has_number) break;
        qvmp_flsig = o.number > 0 ? (o.sub == 'a' ? SIG_ALARM : o.sub == 'p' ? SIG_PROF : qvmp_flsig) : -1;
        qvmp_flsigto = static_cast<int>(o.number);
        break;
    case Arg::Spin:
        qvmp_flags.spin_given = 1;
        qvmp_flags.spin_ticks = ticks_for_ms(o.has_number ? o.number : qvmp::env::kMaxSpin);
        break;
    case Arg::Word: // +E2
        qvmp_flags.f_true = "-1";
        qvmp_flags.f_false = "0";
        break;
    }
}

void reset_settings() {
    size_t n = 0;
    const qvmp::env::Letter *all = qvmp::env::letters(&n);
    for (size_t i = 0; i < n; i++)
        if (all[i].arg == Arg::None && all[i].reset) *qvmp_flag_setting(all[i].form[0]) = 0;
    qvmp_checkerr = qvmp_dlib ? 1 : 0;
    qvmp_flags.debugger[0] = '\0';
    qvmp_flsig = -1;
    qvmp_flsigto = -1;
    qvmp_flags.spin_ticks = ticks_for_ms(qvmp::env::kMaxSpin);
}

} // namespace

static_assert(sizeof qvmp_flags.debugger == qvmp::env::kNameRoom, "option e's name fits the debugger's name");

int *qvmp_flag_setting(char letter) {
    switch (letter) {
    case 'b': return &qvmp_flags.b;
    case 'C': return &qvmp_flags.nonuma;
    case 'c': return &qvmp_flags.protocol;
    case 'D': return &qvmp_flags.D;
    case 'd': return &qvmp_flags.debug;
    case 'F': return &qvmp_flags.noerrhandler;
    case 'f': return &qvmp_flags.allfatal;
    case 'H': case 'h': return &qvmp_flags.mode;
    case 'i': return &qvmp_flinteroperate;
    case 'j': return &qvmp_flags.j;
    case 'L': case 'l': return &qvmp_flmemleak;
    case 'M': return &qvmp_mtmix;
    case 'o': return &qvmp_flags.topo_report;
    case 'P': return &qvmp_usept2pt;
    case 'p': return &qvmp_flags.transport_trace;
    case 'S': return &qvmp_flags.noprogress_thread;
    case 'T': return &qvmp_flags.cputime;
    case 't': return &qvmp_flags.touch_pages;
    case 'U': return &qvmp_flags.keep_done;
    case 'v': return &qvmp_flags.banner;
    case 'z': return &qvmp_flags.sync_sends;
    default: return nullptr;
    }
}

extern "C" int qvmp_parse_mpi_flags(void) {
    reset_settings();
    qvmp_flags.fixed_ticks = ticks_for_ms(qvmp::env::kMaxSpin);
    const char *value = qvmp::env::text(qvmp::env::Var::MPI_FLAGS);
    std::vector<qvmp::env::Option> options;
    qvmp::env::LettersError err{};
    const int rc = qvmp::env::parse_letters(value, &options, &err);
    for (const auto &o : options) apply(o);
    if (rc != 0) {
        if (err.letter) qvmp_printf(err.what, err.letter);
        else qvmp_printf("%s", err.what);
        qvmp_vprintf("MPI_FLAGS", value ? value : "", err.mark, ",");
        return -1;
    }
    if (qvmp::env::is_set(qvmp::env::Var::MPI_USETV)) {
        if (qvmp_flags.debugger[0] && std::strcmp(qvmp_flags.debugger, "tv") != 0) {
            qvmp_printf("Cannot use both totalview and %s", qvmp_flags.debugger);
            return -1;
        }
        std::strcpy(qvmp_flags.debugger, "tv");
    }
    return 0;
}
