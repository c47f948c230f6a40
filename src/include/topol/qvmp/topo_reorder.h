// Topology-aware rank reordering and what it is built from.
//
// When MPI_Cart_create or MPI_Graph_create is asked to reorder, the library
// models the machine from each rank's location (host, subcomplex, hypernode),
// builds the communication graph of the topology, maps the graph onto the
// machine by recursive bisection and keeps the new order only when its
// modelled cost is strictly lower than the order without reordering.  Every
// process computes the same answer from the same data; nothing is sent.
//
// The model is made of typed, singly linked list cells.  Everything here is
// single-threaded and not reentrant: it runs inside a topology constructor
// under the global lock (thread level 3) or serialised by the application.
// Allocation failure ends the process through qvmp_bug.
#pragma once
#include "mpi.h"

#include <cstddef>
#include <initializer_list>

// Location of one rank of the communicator being reordered.
struct qvmp_topo_location {
    int host;       // equal for processes that share a host
    int subcomplex;
    int hypernode;
};

extern "C" {
// The reordering of the constructors: an array of nnodes ranks of oldcomm
// (nnodes the product of dims, or the node count), entry i being the
// process that gets new rank i.  Allocated with QVMP_MALLOC; the caller
// frees it.  Under MPI_FLAGS option o rank 0 of oldcomm prints the report.
// The arguments must have been checked (edges in range, product within the
// communicator's size).
int *qvmp_topo_opt_cart(MPI_Comm oldcomm, int ndims, const int *dims, const int *periods);
int *qvmp_topo_opt_graph(MPI_Comm oldcomm, int nnodes, const int *index, const int *edges);

// The same reorderings over a size and location table supplied by the
// caller, always with the report on standard output; the result is
// discarded.  Nothing in the library calls them.
void qvmp_topo_test_cart(int size, const qvmp_topo_location *locations, int ndims,
                         const int *dims, const int *periods);
void qvmp_topo_test_graph(int size, const qvmp_topo_location *locations, int nnodes,
                          const int *index, const int *edges);
}

namespace qvmp::topo {

// ---- the list model

enum : int {
    CELL_RANK = 1,
    CELL_HYPERNODE = 2,
    CELL_SUBCOMPLEX = 3,
    CELL_HOST = 4,
    CELL_LIST = 5,   // a sub-list
    CELL_INT = 6,    // a count or a vertex id
    CELL_VECTOR = 7, // a Vector
    CELL_VERTEX = 8, // a Vertex
};

struct Cell;

struct Vector {
    int count;
    int *data;
};

// One vertex of a communication graph.  A neighbour list holds one kind-6
// cell per adjacency entry (a repeated edge twice); the lists are symmetric.
struct Vertex {
    int id;          // rank in the new topology
    Cell *internal;  // neighbours in the same part (all of them before a split)
    Cell *external;  // neighbours in the other part of the current bisection
    int gain;        // external minus internal entries
    int order_key;   // tie-break of the greedy growth
    int locked;      // 1 while locked in a refinement pass
};

union Value {
    int i;
    Cell *list;
    Vector *vec;
    Vertex *vtx;
    constexpr Value() : i(0) {}
    constexpr Value(int v) : i(v) {}
    constexpr Value(Cell *c) : list(c) {}
    constexpr Value(Vector *v) : vec(v) {}
    constexpr Value(Vertex *v) : vtx(v) {}
};

struct Cell {
    int kind;
    Value value;
    Cell *next;
};

struct Item {
    int kind;
    Value value;
};

// QVMP_MALLOC that ends the process with "malloc failed: %s" on failure.
void *alloc_or_die(size_t bytes);

Cell *new_cell(int kind, Value value, Cell *next);
// A list of the given cells in order; an empty list is null.
Cell *make_tuple(std::initializer_list<Item> items);
// Deep copy: sub-lists, vectors and vertices (with their lists) are copied.
Cell *copy_tree(const Cell *list);
// Frees every cell with what it owns (sub-lists, vectors, vertices).
void free_nodes(Cell *list);
// -1, 0 or 1 by the kind of the first operand: ints smaller first, sub-lists
// by their first cells, vectors all equal, vertices by gain (larger first)
// then order key (smaller first).
int compare(int kind, Value a, Value b);
// Stable sort by compare.
Cell *sort_list(Cell *list);
Cell *find_cell(Cell *list, int kind, Value value);
// As find_cell, but the cell found is moved to the head of *list.
Cell *find_to_front(Cell **list, int kind, Value value);
int list_length(const Cell *list);
Vertex *new_vertex(int id, Cell *neighbours, int order_key);

// Splits a graph (a list of vertex cells) into part A, the rest, and part B,
// exactly count vertices, with few edges between them: greedy growth, then
// Kernighan-Lin passes.  Returns the two-cell list (A, B) of sub-lists; the
// graph's cells move into it.  Afterwards each part is a graph of its own.
Cell *bisect(int count, Cell *graph);

// ---- the reordering

struct Cost {
    int same_host_flat;   // same host, first process in subcomplex 0
    int same_hypernode;
    int cross_hypernode;
    int cross_subcomplex;
    int cross_host;
    int total;            // sum of the pair costs
};

// The communication graph of a cartesian grid and of a graph topology (made
// symmetric by adding missing reverse entries), vertices in ascending id.
Cell *cart_graph(int ndims, const int *dims, const int *periods);
Cell *graph_graph(int nnodes, const int *index, const int *edges);
// The cost of placing vertex v on process mapping[v] (v itself when mapping
// is null), each edge counted once from its lower end.
Cost mapping_cost(const qvmp_topo_location *locations, const Cell *graph, const int *mapping);

// Runs the reordering over a location table of size entries; the result has
// nnodes entries (allocated with QVMP_MALLOC).  With verbose the report is
// printed on standard output.
int *reorder_cart(int size, const qvmp_topo_location *locations, bool verbose, int ndims,
                  const int *dims, const int *periods);
int *reorder_graph(int size, const qvmp_topo_location *locations, bool verbose, int nnodes,
                   const int *index, const int *edges);

// MPI_Dims_create's arithmetic: the prime factors of r with their powers in
// increasing order (at most 31 entries), and their distribution over nfree
// values, largest value first.
int dims_factor(int r, int *primes, int *exps, int *count);
void assignprocs(const int *primes, const int *exps, int count, int nfree, int *values);

} // namespace qvmp::topo
