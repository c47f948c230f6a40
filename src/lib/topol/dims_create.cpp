// MPI_Dims_create: fills the free (zero) entries of a grid's extents so that
// all entries multiply to the process count, as evenly as a greedy rule gets:
// each prime factor of what the fixed entries leave, largest first, goes to
// the smallest free extent so far, and the free extents are written largest
// first.
//
// The count is factored by trial division up to its square root, so a huge
// prime count (2147483647) answers at once and takes no table of primes
// proportional to the count.
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp/topo_reorder.h"
#include "qvmp_codes.h"

namespace qvmp::topo {

int dims_factor(int r, int *primes, int *exps, int *count) {
    int n = 0;
    for (int p = 2; r > 1 && static_cast<long>(p) * p <= r; p += (p == 2 ? 1 : 2)) {
        if (r % p != 0) continue;
        int e = 0;
        while (r % p == 0) {
            r /= p;
            e++;
        }
        primes[n] = p;
        exps[n] = e;
        n++;
    }
    if (r > 1) {
        primes[n] = r;
        exps[n] = 1;
        n++;
    }
    *count = n;
    return 0;
}

void assignprocs(const int *primes, const int *exps, int count, int nfree, int *values) {
    for (int i = 0; i < nfree; i++) values[i] = 1;
    // largest prime first, each to the smallest value (the first on a tie)
    for (int k = count - 1; k >= 0; k--) {
        for (int e = 0; e < exps[k]; e++) {
            int best = 0;
            for (int i = 1; i < nfree; i++)
                if (values[i] < values[best]) best = i;
            values[best] *= primes[k];
        }
    }
    for (int i = 0; i + 1 < nfree; i++)
        for (int j = i + 1; j < nfree; j++)
            if (values[j] > values[i]) {
                int t = values[i];
                values[i] = values[j];
                values[j] = t;
            }
}

} // namespace qvmp::topo

extern "C" int TMPI_Dims_create(int nnodes, int ndims, int *dims) {
    qvmp::ImplFrame f(MPI_DIMS_CREATE_CODE);
    int rc = [&]() -> int {
        if (qvmp_checkerr) {
            if (qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
            if (ndims <= 0) return QVMP_ERR_DIMS;
            if (nnodes <= 0) return QVMP_ERR_ARG;
        }
        if (!dims && ndims > 0) return QVMP_ERR_ARG_NULL;
        int r = nnodes;
        int nfree = 0;
        for (int i = 0; i < ndims; i++) {
            if (dims[i] == 0) {
                nfree++;
            } else if (dims[i] < 0 || r % dims[i] != 0) {
                return QVMP_ERR_DIMS;
            } else {
                r /= dims[i];
            }
        }
        if (nfree == 0) return r == 1 ? 0 : QVMP_ERR_DIMS;
        if (r < 1) return QVMP_ERR_DIMS;
        // an int has at most 31 prime factors counted with their powers, and
        // fewer than 10 distinct ones
        int primes[32], exps[32], count = 0;
        qvmp::topo::dims_factor(r, primes, exps, &count);
        int *values = static_cast<int *>(QVMP_MALLOC(sizeof(int) * static_cast<size_t>(nfree)));
        if (!values) return QVMP_ERR_MALLOC;
        qvmp::topo::assignprocs(primes, exps, count, nfree, values);
        for (int i = 0, k = 0; i < ndims; i++)
            if (dims[i] == 0) dims[i] = values[k++];
        QVMP_FREE(values);
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}
