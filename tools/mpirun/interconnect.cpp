// The interconnect of a job: the choice (--ic, or the best one installed),
// the control-segment words that carry it to the ranks and the environment
// that lets them load the device library.
#include "interconnect.h"

#include "mpirun.h"
#include "qvmp/startup/ctlseg.h"

#include <strings.h>
#include <unistd.h>

namespace mpirun {
namespace {

struct IcRow {
    int ic;
    const char *name;     // --ic keyword
    const char *library;  // installed beside the MPI library; null: always there
    const char *testname; // X of the MPI_ICLIB_X variables the ranks read
    uint32_t bits;        // interconnect word
};

// The interconnect word of each choice (qvmp/startup/ctlseg.h); --cache-stats adds
// IC_BIT_CACHE_STATS.
constexpr IcRow rows[] = {
    {IC_IBAL, "ibal", "libibal.so", "IBAL", qvmp::ctl::IC_BIT_IBAL | qvmp::ctl::IC_BIT_PINCACHE},
    {IC_MX, "mx", "libmyriexpress.so", "MX", qvmp::ctl::IC_BIT_MX},
    {IC_TCP, "tcp", nullptr, nullptr, 0},
};

// The order in which the default is looked for, best first.
constexpr int default_order[] = {IC_IBAL, IC_MX, IC_TCP};

const IcRow *row_of(int ic) {
    for (const IcRow &r : rows)
        if (r.ic == ic) return &r;
    return nullptr;
}

bool installed(const IcRow &r, const std::string &root) {
    if (!r.library) return true;
    if (root.empty()) return false;
    return access((root + "/lib/" + r.library).c_str(), R_OK) == 0;
}

bool user_names_library(const std::vector<std::string> &env, const std::string &var) {
    const std::string prefix = var + "=";
    for (const std::string &e : env)
        if (e.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

} // namespace

bool parse_ic(const char *text, int &ic) {
    for (const IcRow &r : rows) {
        if (strcasecmp(text, r.name) == 0) {
            ic = r.ic;
            return true;
        }
    }
    return false;
}

const char *ic_name(int ic) {
    const IcRow *r = row_of(ic);
    return r ? r->name : "none";
}

bool choose_ic(Options &o, const std::string &root, std::string &error) {
    if (o.ic == IC_DEFAULT) {
        for (int ic : default_order) {
            if (installed(*row_of(ic), root)) {
                o.ic = ic;
                break;
            }
        }
        // --rdma-local asks for RDMA: take the best one installed.
        if (o.rdma_local && o.ic == IC_TCP) {
            for (const IcRow &r : rows)
                if (r.library && installed(r, root)) {
                    o.ic = r.ic;
                    break;
                }
        }
        if (o.ic == IC_DEFAULT) o.ic = IC_TCP;
    }
    const IcRow *r = row_of(o.ic);
    if (!r) {
        error = "unknown interconnect";
        return false;
    }
    if (!installed(*r, root)) {
        error = std::string("--ic ") + r->name + ": " + r->library + " is not installed in " +
                (root.empty() ? std::string("the installation's lib directory") : root + "/lib");
        return false;
    }
    if (o.rdma_local && !r->library) {
        error = "--rdma-local needs an RDMA interconnect (--ic ibal or --ic mx), none is installed or --ic tcp was given";
        return false;
    }
    if (o.rdma_local && o.via_daemon) {
        error = "--rdma-local and --via-daemon exclude each other";
        return false;
    }
    return true;
}

bool rdma_in_use(const Options &o, bool several_hosts) {
    const IcRow *r = row_of(o.ic);
    return r && r->bits != 0 && !o.via_daemon && (several_hosts || o.rdma_local);
}

uint32_t ic_bits(const Options &o, bool several_hosts) {
    if (!rdma_in_use(o, several_hosts)) return 0;
    return row_of(o.ic)->bits | (o.cache_stats ? qvmp::ctl::IC_BIT_CACHE_STATS : 0u);
}

uint32_t iproc_size(const Options &o, bool several_hosts) {
    // 128 bytes of the record, then 64 for the device's own area (the
    // InfiniBand device publishes 31 bytes, MX 12).
    return uint32_t(qvmp::ctl::IPROC_DEFAULT_SIZE) + (rdma_in_use(o, several_hosts) ? 64u : 0u);
}

uint32_t rdma_peers(const Options &o, bool several_hosts, uint32_t np, uint32_t local) {
    return rdma_in_use(o, several_hosts) ? np - local : 0;
}

void ic_env(const Options &o, const std::string &root, std::vector<std::string> &env) {
    const IcRow *r = row_of(o.ic);
    if (!r || !r->library || root.empty()) return;
    const std::string var = std::string("MPI_ICLIB_") + r->testname;
    if (user_names_library(env, var)) return;
    env.push_back(var + "=" + r->library);
    env.push_back(var + "DIR=" + root + "/lib");
}

} // namespace mpirun
