// Process topologies ride on the attribute machinery: a communicator's
// topology is the attribute under qvmp_topology_keyval, a pointer to a
// qvmp_topology record.  MPI_Comm_dup deep-copies it through the key's copy
// callback; freeing the communicator or deleting the attribute releases it
// through the delete callback.  A record is never shared between
// communicators and never changed after it is attached.
#pragma once
#include "mpi.h"

struct qvmp_topology {
    int kind; // MPI_GRAPH 1, MPI_CART 2, MPI_DIST_GRAPH 3
    union {
        struct {
            int nnodes;   // product of the extents, 1 with no dimensions
            int ndims;
            int *dims;    // one block of 3 * ndims ints: dims, periods, coords
            int *periods; // stored as given
            int *coords;  // of the process that owns this copy
        } cart;
        struct {
            int nnodes;
            int nedges;   // index[nnodes - 1]
            int *index;   // one block: nnodes index entries, then the edges
            int *edges;
        } graph;
        struct {
            int indegree;
            int *sources;
            int *sourceweights; // null when unweighted
            int in_unweighted;
            int outdegree;
            int *destinations;
            int *destweights;   // null when unweighted
            int out_unweighted;
        } dist;
    };
};

extern "C" {
// The keyval of the topology attribute; -1 before MPI_Init creates it.
extern int qvmp_topology_keyval;
int qvmp_topo_keyval_init(void);
int qvmp_topo_keyval_free(void);
}

int qvmp_topo_attr_copy(MPI_Comm oldcomm, int keyval, void *extra_state, void *value_in,
                   void *value_out, int *flag);
int qvmp_topo_attr_delete(MPI_Comm comm, int keyval, void *value, void *extra_state);
