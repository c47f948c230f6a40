// Interconnect choice and loading, and the host's network adapters.
#include "qvmp/envreg.h"
#include "qvmp/ic.h"

#include "qvmp/errors.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <string>
#include <unistd.h>
#include <vector>

// This host's name: filled by the device's start-up, read by the launcher
// address lookup below and by MPI_Get_processor_name.
extern "C" {
char qvmp_hostname[256] = "";
}

qvmp_ic_state qvmp_ic = {-1, "none", 0, 0, 0};
qvmp_netadapters_fn qvmp_netadapters_source = qvmp_enabled_netadapters;

namespace {

char *adapters = nullptr; // lower-cased adapter list, from the first test to the end of the choice

// A row without a display name is still recognised by the parser, but qvmp_select_ic passes over
// it. A row with a display name but no test name is decided by its code there: TCP and MX count as
// available, ITAPI does not.
struct IcRow {
    int code;
    const char *keyword;
    const char *display;  // null: no display name, no test
    const char *testname; // null: no variable test
    int mpirun_field;     // field of MPIRUN_IC, 0 for none
};
// Keyword order of the list parser (prefix match, first wins).
constexpr IcRow ic_rows[] = {
    {QVMP_IC_ELAN, "elan", "ELAN", "ELAN", 4},   {QVMP_IC_MX, "mx", "MX", nullptr, 10},
    {QVMP_IC_GM, "gm", "GM", "GM", 5},           {QVMP_IC_ITAPI, "itapi", "ITAPI", nullptr, 6},
    {QVMP_IC_UDAPL, "udapl", "UDAPL", "UDAPL", 9}, {QVMP_IC_IBV, "ibv", "IBV", "IBV", 11},
    {QVMP_IC_PSM, "psm", "PSM", "PSM", 12},      {QVMP_IC_VAPI, "vapi", "VAPI", "VAPI", 8},
    {QVMP_IC_IBAL, "ibal", nullptr, nullptr, 0}, {QVMP_IC_TCP, "tcp", "TCP", nullptr, 7},
    {QVMP_IC_ZLQ, "zlq", nullptr, nullptr, 0},
};
// Order in which MPIRUN_IC's fields become list keywords.
constexpr int mpirun_order[] = {QVMP_IC_ELAN, QVMP_IC_GM, QVMP_IC_MX, QVMP_IC_IBV, QVMP_IC_PSM,
                                QVMP_IC_VAPI, QVMP_IC_UDAPL, QVMP_IC_ITAPI, QVMP_IC_TCP};
// All lower case, so none of these entries is mandatory: one that is unavailable just gives way to
// the next.
constexpr const char *default_order = "ibv:vapi:udapl:itapi:elan:psm:mx:gm:tcp";

// Returns null for a code without a row. The MPIRUN_IC loop in qvmp_select_ic uses the result
// unchecked, so every code in mpirun_order needs a row in ic_rows.
const IcRow *row_of(int code) {
    for (const IcRow &r : ic_rows)
        if (r.code == code) return &r;
    return nullptr;
}

// The variable name with "__" and the suffix appended when there is one.
std::string var_name(const char *base, const char *x, const char *tail, const char *suffix) {
    // For example, base "MPI_ICLIB_", x "IBV", tail "DIR" and suffix "a" give MPI_ICLIB_IBVDIR__a;
    // a null or empty suffix gives MPI_ICLIB_IBVDIR.
    std::string n = std::string(base) + x + tail;
    if (suffix && *suffix) n += std::string("__") + suffix;
    return n;
}

// The interconnect families (MPI_HASIC_<IC>, MPI_ICLIB_<IC>[DIR][__<SUFFIX>],
// MPI_ICMOD_...) are named per interconnect and module: read by their built
// names, as the configuration files set them.  Fixed names go through the
// registry.
const char *env(const std::string &name) { return std::getenv(name.c_str()); }
using qvmp::env::Var;

// Entries of a list separated by the given characters; empty entries dropped.
std::vector<std::string> split(const char *text, const char *seps) {
    // A null text gives an empty list, and "a::b" split at ':' gives just "a" and "b".
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = text; p && *p; p++) {
        if (std::strchr(seps, *p)) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Loads every library of the list in order; on success the handles stay in
// handles, on failure everything loaded here is unloaded again.
bool load_libs(const char *x, const char *list, const char *dir, std::vector<void *> &handles,
               std::string *last) {
    handles.clear();
    for (const std::string &lib : split(list, ":\t")) {
        if (handles.size() == 64) std::fprintf(stderr, "Warning: too many %s libraries\n", x);
        std::string path = dir ? std::string(dir) + "/" + lib : lib;
        // RTLD_NOW makes a library with unresolved symbols fail here, where the list can still be
        // undone, instead of at a later call. RTLD_LOCAL keeps its symbols from resolving
        // references in libraries loaded after it.
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            for (auto it = handles.rbegin(); it != handles.rend(); ++it) dlclose(*it);
            handles.clear();
            return false;
        }
        handles.push_back(h);
        if (last) *last = path;
    }
    return true;
}

bool lower_case_entry(char c) { return !(c >= 'A' && c <= 'Z'); }

} // namespace

// Writes the names of the interfaces that are up, separated by single spaces. The buffer must hold
// QVMP_NETADAPTERS_SIZE bytes; a longer list is cut to fit. If getifaddrs fails, the buffer holds
// an empty string and the result is -1.
extern "C" int qvmp_enabled_netadapters(char *buf) {
    buf[0] = '\0';
    ifaddrs *ifa = nullptr;
    if (getifaddrs(&ifa) != 0) return -1;
    std::string names;
    for (ifaddrs *i = ifa; i; i = i->ifa_next) {
        if (!i->ifa_name || !(i->ifa_flags & IFF_UP)) continue;
        std::string n = i->ifa_name;
        // getifaddrs gives one entry per address, so an interface can turn up several times. The
        // spaces put around both strings make this a whole-name comparison: with "eth10" already
        // listed, "eth1" is still added, because " eth1 " does not occur in " eth10 ".
        if ((" " + names + " ").find(" " + n + " ") != std::string::npos) continue;
        if (!names.empty()) names += ' ';
        names += n;
    }
    freeifaddrs(ifa);
    std::snprintf(buf, QVMP_NETADAPTERS_SIZE, "%s", names.c_str());
    return 0;
}

// Does nothing while a list is held, so every test within one choice sees the same adapters. After
// qvmp_netadapters_free the next call queries the host again.
extern "C" void qvmp_netadapters_load(void) {
    if (adapters) return;
    adapters = static_cast<char *>(std::calloc(1, QVMP_NETADAPTERS_SIZE));
    if (!adapters) {
        std::fprintf(stderr, "malloc failed\n");
        std::exit(1);
    }
    // The buffer comes zeroed from calloc, so a source that fails without writing leaves an empty
    // list. The terminator set afterwards bounds the lower-casing loop even if a source fills the
    // whole buffer.
    qvmp_netadapters_source(adapters);
    adapters[QVMP_NETADAPTERS_SIZE - 1] = '\0';
    for (char *p = adapters; *p; p++) *p = char(std::tolower(static_cast<unsigned char>(*p)));
}

// Finds name anywhere in the list, ignoring case, so "eth" matches an adapter "eth0". It does not
// load the list itself: before qvmp_netadapters_load the answer is 0.
extern "C" int qvmp_netadapter_present(const char *name) {
    if (!adapters) return 0;
    std::string n = name;
    for (char &c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    return std::strstr(adapters, n.c_str()) != nullptr;
}

extern "C" void qvmp_netadapters_free(void) {
    std::free(adapters);
    adapters = nullptr;
}

// Fills codes from the front and leaves -1 in the unused slots. Unknown and empty entries take no
// slot, and duplicates are kept. Once QVMP_IC_MAXLIST codes are stored the rest of the text is
// ignored and no -1 follows, so a reader must check the index as well.
extern "C" void qvmp_ic_order_parse(const char *text, int codes[QVMP_IC_MAXLIST]) {
    for (int i = 0; i < QVMP_IC_MAXLIST; i++) codes[i] = -1;
    int n = 0;
    const char *p = text ? text : "";
    while (*p == ':') p++;
    while (*p && n < QVMP_IC_MAXLIST) {
        const char *end = std::strchr(p, ':');
        size_t len = end ? size_t(end - p) : std::strlen(p);
        for (const IcRow &r : ic_rows) {
            size_t kl = std::strlen(r.keyword);
            if (len >= kl && strncasecmp(p, r.keyword, kl) == 0) {
                // Only the first letter decides whether the entry is mandatory, and text after the
                // keyword is ignored: "ibverbs" gives QVMP_IC_IBV, while "Ibv" and "IBV" give the
                // same code with QVMP_IC_MANDATORY added.
                codes[n++] = r.code | (lower_case_entry(*p) ? 0 : QVMP_IC_MANDATORY);
                break;
            }
        }
        if (!end) break;
        p = end + 1;
    }
}

// Returns 2 when MPI_HASIC_<x> settles the matter, 1 when the driver and library tests both pass,
// and 0 otherwise. It loads the adapter list on first use and leaves it for later tests, so the
// caller ends with qvmp_netadapters_free.
extern "C" int qvmp_ic_test(const char *x, const char *suffix) {
    qvmp_netadapters_load();
    const bool verbose = qvmp::env::is_set(Var::MPI_IC_TOOVERBOSE);
    // The variable's presence is enough, whatever its value. Its name carries no suffix, so the
    // answer is the same for every suffix tried.
    if (env(var_name("MPI_HASIC_", x, "", nullptr))) return 2;
    const std::string libvar = var_name("MPI_ICLIB_", x, "", suffix);
    const std::string dirvar = var_name("MPI_ICLIB_", x, "DIR", suffix);
    const std::string modvar = var_name("MPI_ICMOD_", x, "", suffix);
    const std::string namevar = var_name("QVMP_MOD", x, "_NAME", suffix);
    const char *libs = env(libvar), *mods = env(modvar), *names = env(namevar);
    if (!libs || (!mods && !names)) return 0;

    std::string drivers = mods ? mods : "";
    if (mods && names) drivers += " ";
    if (names) drivers += names;
    // Alternatives separated by "||" entries; each passes when all of its
    // entries are present.  The walk ends at the first "||" after a passing
    // alternative.
    std::vector<std::string> entries;
    for (const std::string &piece : split(drivers.c_str(), ":\t")) {
        // "||" separates alternatives whether or not colons surround it.
        size_t from = 0, bar;
        while ((bar = piece.find("||", from)) != std::string::npos) {
            if (bar > from) entries.push_back(piece.substr(from, bar - from));
            entries.push_back("||");
            from = bar + 2;
        }
        if (from < piece.size()) entries.push_back(piece.substr(from));
    }
    // Holds the state of the current alternative. For "a:b||c" with only c present, a and b turn
    // it false, "||" resets it to true, and c leaves it true. With a and b present the walk stops
    // at "||" and c is not looked at.
    bool pass = true;
    for (const std::string &e : entries) {
        if (e == "||") {
            if (pass) break;
            pass = true;
            continue;
        }
        if (!qvmp_netadapter_present(e.c_str())) pass = false;
    }
    if (!pass) {
        if (verbose)
            std::printf("driverquery test for %s could not find driver in list %s\n", modvar.c_str(),
                        mods ? mods : "");
        return 0;
    }
    std::vector<void *> handles;
    if (!load_libs(x, libs, env(dirvar), handles, nullptr)) {
        if (verbose)
            std::printf("LoadLibrary test for %s could not open libs in list %s\n", libvar.c_str(),
                        libs);
        return 0;
    }
    // The libraries were opened just to prove that they load; qvmp_ic_load opens them again for
    // use.
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) dlclose(*it);
    return 1;
}

// Tries the names without a suffix first, then those of MPI_IC_SUFFIXES in order, and records the
// first that passes in MPI_IC_SUFFIX. A result of 2 succeeds without touching that variable, since
// no particular library set was tested.
extern "C" int qvmp_ic_test_suffixes(const char *x) {
    int r = qvmp_ic_test(x, "");
    if (r == 1) {
        setenv("MPI_IC_SUFFIX", "", 1);
        return 1;
    }
    if (r == 2) return 1;
    const char *suffixes = qvmp::env::text(Var::MPI_IC_SUFFIXES);
    if (!suffixes) return 0;
    for (const std::string &s : split(suffixes, "\t :")) {
        if (qvmp_ic_test(x, s.c_str())) {
            setenv("MPI_IC_SUFFIX", s.c_str(), 1);
            return 1;
        }
    }
    return 0;
}

// Goes through the same suffix order, but takes the first list whose libraries all load, without a
// driver test. The handle and path returned are those of the last library in the list; the ones
// before it stay loaded, and their handles are not handed out.
extern "C" void *qvmp_ic_load(const char *x, char *path, size_t pathlen) {
    std::vector<std::string> suffixes{""};
    if (const char *s = qvmp::env::text(Var::MPI_IC_SUFFIXES))
        for (const std::string &e : split(s, "\t :")) suffixes.push_back(e);
    const bool verbose_dlopen = qvmp::env::integer(Var::MPI_VERBOSE_IC_DLOPEN) != 0;
    const bool verbose = qvmp::env::is_set(Var::MPI_IC_TOOVERBOSE);
    for (const std::string &s : suffixes) {
        const std::string libvar = var_name("MPI_ICLIB_", x, "", s.c_str());
        const char *libs = env(libvar);
        if (!libs) continue;
        const char *dir = env(var_name("MPI_ICLIB_", x, "DIR", s.c_str()));
        if (verbose_dlopen) std::printf("libs = %s, libdir %s\n", libs, dir ? dir : "(null)");
        std::vector<void *> handles;
        std::string last;
        if (load_libs(x, libs, dir, handles, &last)) {
            // A list made up of separators alone loads "successfully" with no handles, and back()
            // on an empty vector would be undefined.
            if (handles.empty()) continue;
            if (path && pathlen > 0) std::snprintf(path, pathlen, "%s", last.c_str());
            return handles.back();
        }
        if (verbose)
            std::printf("LoadLibrary for %s could not open libs in list %s\n", libvar.c_str(), libs);
    }
    return nullptr;
}

// Joins three lists by precedence: mpirun's fields, then MPI_IC_ORDER, then the default order. The
// first available entry wins. An unavailable mandatory entry is reported through qvmp_bug, an
// unavailable optional one is skipped.
extern "C" void qvmp_select_ic(void) {
    qvmp_ic.check_mark = 0;
    std::string list;
    const char *mpirun_ic = qvmp::env::text(Var::MPIRUN_IC);
    int field[13] = {};
    if (mpirun_ic) {
        if (std::sscanf(mpirun_ic, "%d:%d:%d::%d:%d:%d:%d:%d:%d:%d:%d:%d", &field[1], &field[2],
                        &field[3], &field[4], &field[5], &field[6], &field[7], &field[8], &field[9],
                        &field[10], &field[11], &field[12]) != 12)
            qvmp_bug("mpirun failed to export usable MPIRUN_IC setting");
        for (int code : mpirun_order) {
            const IcRow *r = row_of(code);
            int f = field[r->mpirun_field];
            if (f == 1 || f == 2) {
                std::string k = r->keyword;
                // A field of 1 offers the interconnect and 2 demands it: field 11 set to 2 adds
                // "IBV:", which the parser reads as mandatory, while 1 adds "ibv:".
                if (f == 2)
                    for (char &c : k) c = char(std::toupper(static_cast<unsigned char>(c)));
                list += k + ":";
            }
        }
        qvmp_ic.field2 = field[2];
        qvmp_ic.field3 = field[3];
    }
    if (const char *order = qvmp::env::text(Var::MPI_IC_ORDER)) list += std::string(order) + ":";
    list += default_order;

    int codes[QVMP_IC_MAXLIST];
    qvmp_ic_order_parse(list.c_str(), codes);
    qvmp_ic.chosen = -1;
    qvmp_ic.name = "none";
    const char *host = qvmp_hostname[0] ? qvmp_hostname : "localhost";
    for (int i = 0; i < QVMP_IC_MAXLIST && qvmp_ic.chosen == -1 && codes[i] != -1; i++) {
        // The low four bits hold the interconnect code, so codes must stay below 16 and
        // QVMP_IC_MANDATORY must lie outside those bits.
        const int code = codes[i] & 0xf;
        const bool mandatory = codes[i] & QVMP_IC_MANDATORY;
        const IcRow *r = row_of(code);
        if (r && r->display) {
            qvmp_ic.name = r->display;
            auto available = [&] {
                if (code == QVMP_IC_TCP || code == QVMP_IC_MX) return true;
                if (!r->testname) return false; // ITAPI is never available
                return qvmp_ic_test_suffixes(r->testname) != 0;
            };
            bool ok = available();
            if (!ok && mandatory) {
                // The test is repeated for its messages: qvmp_ic_test explains a failed driver or
                // library check only when this variable is set.
                setenv("MPI_IC_TOOVERBOSE", "1", 1);
                ok = available();
            }
            if (ok) qvmp_ic.chosen = code;
        }
        if (mandatory && qvmp_ic.chosen == -1)
            qvmp_bug("%s requested on node %s, but not available", qvmp_ic.name, host);
    }
    qvmp_netadapters_free();
    // The default order has entries that need no test, so nothing is chosen here only if
    // QVMP_IC_MAXLIST codes were used up before reaching one.
    if (qvmp_ic.chosen == -1) {
        qvmp_ic.chosen = QVMP_IC_TCP;
        qvmp_ic.name = "TCP";
    }
    if (mpirun_ic) {
        setenv("MPI_RANK_IC", qvmp_ic.name, 1);
        // check_mark stays 0 without MPIRUN_IC, and also for ELAN when fields 2 and 3 are both
        // zero. Otherwise field 1 selects 2 when nonzero and 1 when zero.
        if (qvmp_ic.chosen != QVMP_IC_ELAN || field[2] != 0 || field[3] != 0)
            qvmp_ic.check_mark = field[1] != 0 ? 2 : 1;
    }
}
