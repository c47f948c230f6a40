// Cartesian topologies: MPI_Cart_create and MPI_Cart_sub build communicators
// that carry a cartesian record; the queries answer from the record without
// communication; MPI_Cart_map answers from its arguments.  The grid is
// numbered in row-major order (the last dimension varies fastest).
//
// Sizes are checked before they are used: extents must be positive and their
// product (computed without overflow) must fit in the communicator, and a
// null array or result pointer is refused whatever the checking setting.
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/topo_entry.h"
#include "qvmp/topo_reorder.h"
#include "qvmp_codes.h"

#include <climits>

namespace {
using namespace qvmp::topo;

// The product of the extents: -1 when it leaves the int range.
long extent_product(int ndims, const int *dims) {
    long n = 1;
    for (int i = 0; i < ndims; i++) {
        n *= dims[i];
        if (n > INT_MAX || n < -static_cast<long>(INT_MAX)) return -1;
    }
    return n;
}

// Row-major coordinates of rank r in a grid of nnodes processes.
void rank_to_coords(int nnodes, int ndims, const int *dims, int r, int *coords) {
    int c = nnodes;
    for (int i = 0; i < ndims; i++) {
        c /= dims[i];
        coords[i] = r / c;
        r %= c;
    }
}

// A cartesian record for the caller's rank in a grid; null when memory is
// short.
qvmp_topology *cart_record(int nnodes, int ndims, const int *dims, const int *periods, int rank) {
    qvmp_topology *t = new_record(MPI_CART);
    if (!t) return nullptr;
    t->cart.nnodes = nnodes;
    t->cart.ndims = ndims;
    if (ndims == 0) return t;
    int *block = static_cast<int *>(QVMP_MALLOC(sizeof(int) * 3 * static_cast<size_t>(ndims)));
    if (!block) {
        QVMP_FREE(t);
        return nullptr;
    }
    t->cart.dims = block;
    t->cart.periods = block + ndims;
    t->cart.coords = block + 2 * ndims;
    for (int i = 0; i < ndims; i++) {
        t->cart.dims[i] = dims[i];
        t->cart.periods[i] = periods[i];
    }
    rank_to_coords(nnodes, ndims, dims, rank, t->cart.coords);
    return t;
}

// The rank of coords in the grid of t; MPI_PROC_NULL when a coordinate of
// a non-periodic dimension lies outside it.
int coords_to_rank(const qvmp_topology *t, const int *coords) {
    int rank = 0;
    for (int i = 0; i < t->cart.ndims; i++) {
        int d = t->cart.dims[i];
        long c = coords[i];
        if (t->cart.periods[i]) {
            c %= d;
            if (c < 0) c += d;
        } else if (c < 0 || c >= d) {
            return MPI_PROC_NULL;
        }
        rank = rank * d + static_cast<int>(c);
    }
    return rank;
}

// The body of MPI_Cart_create once its arguments are known to be sound:
// ndims 0 is the grid of one process.
int cart_build(MPI_Comm comm, int ndims, const int *dims, const int *periods, int nnodes,
               int reorder, MPI_Comm *newcomm) {
    int *order = (reorder && ndims > 0) ? qvmp_topo_opt_cart(comm, ndims, dims, periods) : nullptr;
    if (int rc = topo_comm(comm, nnodes, order, newcomm)) return rc;
    MPI_Comm c = *newcomm;
    if (c == MPI_COMM_NULL) return 0;
    return topo_install(c, cart_record(nnodes, ndims, dims, periods, c->rank),
                        MPI_CART_CREATE_CODE);
}

} // namespace

extern "C" {

int TMPI_Cart_create(MPI_Comm comm_old, int ndims, const int *dims, const int *periods,
                     int reorder, MPI_Comm *comm_cart) {
    qvmp::ImplFrame f(MPI_CART_CREATE_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm_old)) return e;
        if (ndims < 0 || (ndims > 0 && !dims)) return QVMP_ERR_DIMS;
        if ((ndims > 0 && !periods) || !comm_cart) return QVMP_ERR_ARG_NULL;
        // a negative extent is refused whatever the checking setting; an
        // extent of 0 is refused while checking is on, and otherwise makes
        // the grid of one process
        bool zero = false;
        for (int i = 0; i < ndims; i++) {
            if (dims[i] < 0 || (dims[i] == 0 && qvmp_checkerr)) return QVMP_ERR_DIMS;
            zero = zero || dims[i] == 0;
        }
        long n = extent_product(ndims, dims);
        if (n < 0) {
            *comm_cart = MPI_COMM_NULL;
            return QVMP_ERR_TOPOLOGY;
        }
        int nd = ndims;
        if (zero || nd == 0) {
            n = 1;
            nd = 0;
        }
        if (n > comm_old->size) return QVMP_ERR_ARG;
        if (int e = lockdown_outermost(f.token, comm_old)) return e;
        return cart_build(comm_old, nd, dims, periods, static_cast<int>(n), reorder, comm_cart);
    }();
    return f.leave(comm_old, rc);
}

int TMPI_Cart_sub(MPI_Comm comm, const int *remain_dims, MPI_Comm *newcomm) {
    qvmp::ImplFrame f(MPI_CART_SUB_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        if (!newcomm) return QVMP_ERR_ARG_NULL;
        qvmp_topology *t = nullptr;
        if (int e = fetch(comm, MPI_CART, &t)) return e;
        const int ndims = t->cart.ndims;
        if (ndims > 0 && !remain_dims) return QVMP_ERR_ARG_NULL;
        if (int e = lockdown_outermost(f.token, comm)) return e;
        int kept = 0, nnodes = 1;
        for (int i = 0; i < ndims; i++)
            if (remain_dims[i]) {
                kept++;
                nnodes *= t->cart.dims[i];
            }
        MPI_Comm c = MPI_COMM_NULL;
        if (kept == 0) {
            // every process alone, with a grid of no dimensions
            if (int e = cart_build(&qvmp_comm_self, 0, nullptr, nullptr, 1, 0, &c)) return e;
            *newcomm = c;
            if (int e = finish_user(c, MPI_CART_SUB_CODE)) return e;
            c->flags |= QVMP_COMM_CARTSUB;
            return 0;
        }
        // the colour numbers the dropped coordinates, the key the kept ones,
        // both in row-major order
        int colour = 0, key = 0;
        for (int i = 0; i < ndims; i++) {
            if (remain_dims[i])
                key = key * t->cart.dims[i] + t->cart.coords[i];
            else
                colour = colour * t->cart.dims[i] + t->cart.coords[i];
        }
        if (int e = TMPI_Comm_split(comm, colour, key, &c)) return e;
        *newcomm = c;
        if (c == MPI_COMM_NULL) return 0;
        int *dims = static_cast<int *>(QVMP_MALLOC(sizeof(int) * 2 * static_cast<size_t>(kept)));
        if (!dims) return QVMP_ERR_MALLOC;
        int *periods = dims + kept;
        for (int i = 0, k = 0; i < ndims; i++)
            if (remain_dims[i]) {
                dims[k] = t->cart.dims[i];
                periods[k] = t->cart.periods[i];
                k++;
            }
        qvmp_topology *sub = cart_record(nnodes, kept, dims, periods, c->rank);
        QVMP_FREE(dims);
        if (!sub) return QVMP_ERR_MALLOC;
        if (int e = attach(c, sub)) return e;
        if (int e = finish_user(c, MPI_CART_SUB_CODE)) return e;
        c->flags |= QVMP_COMM_CARTSUB;
        return qvmp_libalgo_algo_inits(c, 1);
    }();
    return f.leave(comm, rc);
}

int TMPI_Cart_rank(MPI_Comm comm, const int *coords, int *rank) {
    qvmp::ImplFrame f(MPI_CART_RANK_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        if (!rank) return QVMP_ERR_ARG_NULL;
        qvmp_topology *t = nullptr;
        if (int e = fetch(comm, MPI_CART, &t)) return e;
        if (t->cart.ndims == 0) {
            *rank = 0;
            return 0;
        }
        if (!coords) return QVMP_ERR_ARG_NULL;
        *rank = coords_to_rank(t, coords);
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Cart_coords(MPI_Comm comm, int rank, int maxdims, int *coords) {
    qvmp::ImplFrame f(MPI_CART_COORDS_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        if (rank < 0) return QVMP_ERR_RANK;
        if (maxdims < 0) return QVMP_ERR_DIMS;
        qvmp_topology *t = nullptr;
        if (int e = fetch(comm, MPI_CART, &t)) return e;
        if (rank >= t->cart.nnodes) return QVMP_ERR_RANK;
        const int n = maxdims < t->cart.ndims ? maxdims : t->cart.ndims;
        if (n > 0 && !coords) return QVMP_ERR_ARG_NULL;
        int c = t->cart.nnodes, r = rank;
        for (int i = 0; i < n; i++) {
            c /= t->cart.dims[i];
            coords[i] = r / c;
            r %= c;
        }
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Cart_shift(MPI_Comm comm, int direction, int disp, int *rank_source, int *rank_dest) {
    qvmp::ImplFrame f(MPI_CART_SHIFT_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        if (direction < 0) return QVMP_ERR_ARG;
        if (!rank_source || !rank_dest) return QVMP_ERR_ARG_NULL;
        qvmp_topology *t = nullptr;
        if (int e = fetch(comm, MPI_CART, &t)) return e;
        if (direction >= t->cart.ndims) return QVMP_ERR_ARG;
        if (disp == 0) {
            *rank_source = *rank_dest = comm->rank;
            return 0;
        }
        // coordinates in long, so that a displacement near the int range
        // neither wraps nor overflows
        const int d = t->cart.dims[direction];
        const long c = t->cart.coords[direction];
        auto shifted = [&](long to) {
            if (t->cart.periods[direction]) {
                to %= d;
                if (to < 0) to += d;
            } else if (to < 0 || to >= d) {
                return MPI_PROC_NULL;
            }
            int rank = 0;
            for (int i = 0; i < t->cart.ndims; i++)
                rank = rank * t->cart.dims[i] + (i == direction ? int(to) : t->cart.coords[i]);
            return rank;
        };
        *rank_dest = shifted(c + disp);
        *rank_source = shifted(c - disp);
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Cart_get(MPI_Comm comm, int maxdims, int *dims, int *periods, int *coords) {
    qvmp::ImplFrame f(MPI_CART_GET_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        if (maxdims < 0) return QVMP_ERR_ARG_NEG;
        if (maxdims > 0 && (!dims || !periods || !coords)) return QVMP_ERR_ARG_NULL;
        qvmp_topology *t = nullptr;
        if (int e = fetch(comm, MPI_CART, &t)) return e;
        const int n = maxdims < t->cart.ndims ? maxdims : t->cart.ndims;
        for (int i = 0; i < n; i++) {
            dims[i] = t->cart.dims[i];
            periods[i] = t->cart.periods[i];
            coords[i] = t->cart.coords[i];
        }
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Cartdim_get(MPI_Comm comm, int *ndims) {
    qvmp::ImplFrame f(MPI_CARTDIM_GET_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        if (!ndims) return QVMP_ERR_ARG_NULL;
        qvmp_topology *t = nullptr;
        if (int e = fetch(comm, MPI_CART, &t)) return e;
        *ndims = t->cart.ndims;
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Cart_map(MPI_Comm comm, int ndims, const int *dims, const int *periods, int *newrank) {
    qvmp::ImplFrame f(MPI_CART_MAP_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        if (ndims < 1) return QVMP_ERR_DIMS;
        if (!newrank || !dims || !periods) return QVMP_ERR_ARG_NULL;
        for (int i = 0; i < ndims; i++)
            if (dims[i] <= 0) return QVMP_ERR_DIMS;
        long n = extent_product(ndims, dims);
        if (n < 0 || n > comm->size) return QVMP_ERR_DIMS;
        *newrank = comm->rank < n ? comm->rank : MPI_UNDEFINED;
        return 0;
    }();
    return f.leave(comm, rc);
}

} // extern "C"
