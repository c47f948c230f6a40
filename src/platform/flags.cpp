// Settings of the MPI_FLAGS options and their parser.
//
// MPI_FLAGS is a comma-separated list of option letters, some with an
// argument.  Every option without an argument is one row of option_rows;
// E, e, s, y and +E2 have parsers of their own.  What each option does is
// said once, in the registry's table of letters (qvmp::env::letters), which
// mpirun --help-env lists.
#include "qvmp/envreg.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/platform.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

extern "C" {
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

constexpr long DEFAULT_SPIN_MS = 10000;
constexpr int SIG_ALARM = 14; // option s, letter a
constexpr int SIG_PROF = 27;  // option s, letter p

struct OptionRow {
    char letter;
    int *setting;
    int value;
    bool reset; // set to 0 before every parse
};

const OptionRow option_rows[] = {
    {'b', &qvmp_flags.b, 1, true},
    {'C', &qvmp_flags.nonuma, 1, true},
    {'c', &qvmp_flags.protocol, 1, true},
    {'D', &qvmp_flags.D, 1, true},
    {'d', &qvmp_flags.debug, 1, true},
    {'F', &qvmp_flags.noerrhandler, 1, true},
    {'f', &qvmp_flags.allfatal, 1, true},
    {'H', &qvmp_flags.mode, 2, false},
    {'h', &qvmp_flags.mode, 4, false},
    {'i', &qvmp_flinteroperate, 1, true},
    {'j', &qvmp_flags.j, 1, true},
    {'L', &qvmp_flmemleak, 2, true},
    {'l', &qvmp_flmemleak, 1, true},
    {'M', &qvmp_mtmix, 1, false},
    {'o', &qvmp_flags.topo_report, 1, true},
    {'P', &qvmp_usept2pt, 1, true},
    {'p', &qvmp_flags.transport_trace, 1, true},
    {'S', &qvmp_flags.noprogress_thread, 1, true},
    {'T', &qvmp_flags.cputime, 1, true},
    {'t', &qvmp_flags.touch_pages, 1, true},
    {'U', &qvmp_flags.keep_done, 1, true},
    {'v', &qvmp_flags.banner, 1, true},
    {'z', &qvmp_flags.sync_sends, 1, true},
};

const OptionRow *find_row(char c) {
    for (const auto &r : option_rows)
        if (r.letter == c) return &r;
    return nullptr;
}

bool at_delim(const char *p) { return *p == '\0' || *p == ','; }

int64_t ticks_for_ms(long ms) { return qvmp_get_clockrate() / 1000 * ms; }

// One parse: the whole value, and the first error met (message printed,
// offending option marked).
struct Parser {
    const char *value;
    const char *p; // cursor: the option's last character once it is parsed

    int fail(const char *mark, const char *fmt, int letter = 0) {
        if (letter)
            qvmp_printf(fmt, letter);
        else
            qvmp_printf("%s", fmt);
        qvmp_vprintf("MPI_FLAGS", value, mark, ",");
        return -1;
    }

    // Option e: the argument runs to the next comma or the end.
    int flags_getarg(char *out, size_t size) {
        const char *opt = p;
        const char *arg = p + 1;
        size_t n = std::strcspn(arg, ",");
        if (n == 0) return fail(opt, "MPI_FLAGS: Option %c: Missing argument string", *opt);
        if (n >= size) return fail(opt, "MPI_FLAGS: Option %c: Argument string too long", *opt);
        std::memcpy(out, arg, n);
        out[n] = '\0';
        p = arg + n - 1;
        return 0;
    }

    // Option E: alone, Eon or Eoff.
    int checking() {
        if (at_delim(p + 1)) {
            qvmp_checkerr = 0;
        } else if (strncasecmp(p + 1, "on", 2) == 0) {
            qvmp_checkerr = 1;
            p += 2;
        } else if (strncasecmp(p + 1, "off", 3) == 0) {
            qvmp_checkerr = 0;
            p += 3;
        } else {
            return fail(p, "MPI_FLAGS: Unknown option");
        }
        return 0;
    }

    // Option s: s, s<letter>, s<number> or s<letter><number>.
    int flags_sigopt() {
        const char *opt = p;
        qvmp_flheartbeat = 1;
        if (at_delim(p + 1)) return 0;
        int sig = qvmp_flsig;
        if (std::isalpha(static_cast<unsigned char>(p[1]))) {
            if (p[1] == 'a')
                sig = SIG_ALARM;
            else if (p[1] == 'p')
                sig = SIG_PROF;
            else
                return fail(opt, "MPI_FLAGS: Flag 's': Invalid signal type");
            p++;
            if (at_delim(p + 1)) return 0;
        }
        char *end;
        errno = 0;
        long n = std::strtol(p + 1, &end, 10);
        // A period that does not fit the setting is as unusable as none.
        if (end == p + 1 || errno == ERANGE || n > INT_MAX || n < INT_MIN)
            return fail(opt, "MPI_FLAGS: Flag 's': Invalid timeout value");
        qvmp_flsig = n > 0 ? sig : -1;
        qvmp_flsigto = static_cast<int>(n);
        p = end - 1;
        return 0;
    }

    // Option y: the spin period in milliseconds, 0 to 10000.
    int spin() {
        qvmp_flags.spin_given = 1;
        if (at_delim(p + 1)) {
            qvmp_flags.spin_ticks = ticks_for_ms(DEFAULT_SPIN_MS);
            return 0;
        }
        const char *opt = p;
        char *end;
        errno = 0;
        long ms = std::strtol(p + 1, &end, 0);
        if (end == p + 1) return 0; // no number: the delimiter check reports it
        if (errno == ERANGE || ms < 0 || ms > DEFAULT_SPIN_MS)
            return fail(opt, "MPI_FLAGS: Flag 'y': Invalid spin value");
        qvmp_flags.spin_ticks = ticks_for_ms(ms);
        p = end - 1;
        return 0;
    }

    int option() {
        switch (*p) {
        case '+':
            if (strncasecmp(p, "+E2", 3) == 0) {
                qvmp_flags.f_true = "-1";
                qvmp_flags.f_false = "0";
                p += 2;
                return 0;
            }
            // A plus sign is an option only as +E2.
            return fail(at_delim(p + 1) ? p : p + 1, "MPI_FLAGS: Missing comma delimiter");
        case 'E':
            return checking();
        case 'e':
            return flags_getarg(qvmp_flags.debugger, sizeof qvmp_flags.debugger);
        case 's':
            return flags_sigopt();
        case 'y':
            return spin();
        default:
            if (const OptionRow *r = find_row(*p)) {
                *r->setting = r->value;
                return 0;
            }
            return fail(p, "MPI_FLAGS: Unknown option");
        }
    }

    int run() {
        while (*p) {
            if (*p == ',') {
                p++;
                continue;
            }
            if (option() != 0) return -1;
            if (!at_delim(p + 1)) return fail(p + 1, "MPI_FLAGS: Missing comma delimiter");
            p++;
        }
        return 0;
    }
};

void reset_settings() {
    for (const auto &r : option_rows)
        if (r.reset) *r.setting = 0;
    qvmp_checkerr = qvmp_dlib ? 1 : 0;
    qvmp_flags.debugger[0] = '\0';
    qvmp_flsig = -1;
    qvmp_flsigto = -1;
    qvmp_flags.spin_ticks = ticks_for_ms(DEFAULT_SPIN_MS);
}

} // namespace

extern "C" int qvmp_parse_mpi_flags(void) {
    reset_settings();
    qvmp_flags.fixed_ticks = ticks_for_ms(DEFAULT_SPIN_MS);
    const char *value = qvmp::env::text(qvmp::env::Var::MPI_FLAGS);
    Parser parser{value ? value : "", value ? value : ""};
    if (parser.run() != 0) return -1;
    if (qvmp::env::is_set(qvmp::env::Var::MPI_USETV)) {
        if (qvmp_flags.debugger[0] && std::strcmp(qvmp_flags.debugger, "tv") != 0) {
            qvmp_printf("Cannot use both totalview and %s", qvmp_flags.debugger);
            return -1;
        }
        std::strcpy(qvmp_flags.debugger, "tv");
    }
    return 0;
}
