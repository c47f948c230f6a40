// The old-name compatibility mode and the lookup of product-prefixed
// variables.
#include "qvmp/config.h"
#include "qvmp/envreg.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Written during start-up, read by every lookup.
std::atomic<int> compat_mode{QVMP_COMPAT_NONE};

// The mode of each word of the VXMPI_QVCOMPAT row (none, warn, nowarn,
// pedantic, error).
const int mode_of_word[] = {QVMP_COMPAT_NONE, QVMP_COMPAT_WARN, QVMP_COMPAT_NOWARN, QVMP_COMPAT_PEDANTIC,
                            QVMP_COMPAT_ERROR};

// The former name of a product-prefixed variable, or "" for any other name.
std::string old_name(const char *name) {
    if (std::strncmp(name, "VXMPI_", 6) == 0) return std::string("QVMPI_") + (name + 6);
    if (std::strncmp(name, "VXMP_", 5) == 0) return std::string("QVMP_") + (name + 5);
    return std::string();
}

} // namespace

extern "C" {

void qvmp_compat_init(const char *word) {
    if (word) setenv("VXMPI_QVCOMPAT", word, 1);
    using namespace qvmp::env;
    const char *value = text(Var::VXMPI_QVCOMPAT);
    if (!value) {
        compat_mode = QVMP_COMPAT_NONE;
        setenv("VXMPI_QVCOMPAT", "none", 1);
        return;
    }
    // The row's words, matched by prefix in this order, are the modes' order.
    if (long i, clamped; parse(row(Var::VXMPI_QVCOMPAT), value, &i, &clamped)) {
        compat_mode = mode_of_word[i];
        return;
    }
    std::fprintf(stderr, "Warning: unknown value for VXMPI_QVCOMPAT (%s), using warn\n", value);
    std::fflush(stderr);
    compat_mode = QVMP_COMPAT_WARN;
    setenv("VXMPI_QVCOMPAT", "warn", 1);
}

int qvmp_compat_mode(void) { return compat_mode; }

char *qvmp_getenv(const char *name) {
    char *value = std::getenv(name);
    int mode = compat_mode;
    if (mode == QVMP_COMPAT_NONE) return value;
    if ((mode == QVMP_COMPAT_WARN || mode == QVMP_COMPAT_NOWARN) && value) return value;
    std::string old = old_name(name);
    if (old.empty()) return value;
    char *old_value = std::getenv(old.c_str());
    if (!old_value) return value;
    if (mode == QVMP_COMPAT_ERROR) {
        std::fprintf(stderr, "ERROR: Old QV-MPI environment variable %s found.\n", old.c_str());
        std::fflush(stderr);
        std::exit(-1);
    }
    if (mode != QVMP_COMPAT_NOWARN) {
        std::fprintf(stderr, "WARNING: Old QV-MPI environment variable %s found.\n", old.c_str());
        std::fflush(stderr);
    }
    return value ? value : old_value;
}

} // extern "C"
