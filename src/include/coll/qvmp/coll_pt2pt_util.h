// What the point-to-point collective files share: tags, single transfers,
// batches of persistent requests, scratch memory and the two steering words
// of the control segment.  Private to the collective files of that set.
#pragma once
#include "mpi.h"

#include <cstddef>

namespace qvmp::pt2ptcoll {

// The tag of a message: the outermost routine's code while the job has one
// client, otherwise the algorithm's fixed tag (fixed < 0: always the code).
int tag(int fixed);

// Crossover size in bytes between the packed and the flat shapes, and the
// largest number of masters served linearly (control segment words 34, 35).
long coll_xsize();
int coll_maxlinear();

// Buffer of a zero-byte message.
void *zero_buf();

// One send or receive: a nonblocking start waited for at once.  A failed
// wait cancels (high availability) and frees the request.
int send1(const void *buf, long count, MPI_Datatype type, int dest, int tag, MPI_Comm comm);
int recv1(void *buf, long count, MPI_Datatype type, int src, int tag, MPI_Comm comm,
          MPI_Status *status = nullptr);

// Persistent requests made one by one, started together, waited for
// together and freed in order; whatever was made is released on every
// failure path and by the destructor.
class Batch {
  public:
    Batch() = default;
    ~Batch();
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;
    // Room for n requests; 144 when it cannot be had.
    int reserve(int n);
    int send(const void *buf, long count, MPI_Datatype type, int dest, int tag, MPI_Comm comm);
    int recv(void *buf, long count, MPI_Datatype type, int src, int tag, MPI_Comm comm);
    // Starts, waits and frees; a code 17 of the wait becomes the first error
    // among the statuses.
    int run();
    int count() const { return n_; }

  private:
    void clean();
    MPI_Request *reqs_ = nullptr;
    MPI_Status *stats_ = nullptr;
    int cap_ = 0;
    int n_ = 0;
};

// A block from the library's allocator, freed when the owner goes.
struct Mem {
    void *p = nullptr;
    Mem() = default;
    ~Mem();
    Mem(const Mem &) = delete;
    Mem &operator=(const Mem &) = delete;
    // 144 when it cannot be had (a request of 0 bytes gets a block too).
    int alloc(size_t bytes);
    char *bytes() const { return static_cast<char *>(p); }
};

// The member list of master number num, freed with the holder.
struct Members {
    int *list = nullptr;
    int count = 0;
    Members() = default;
    ~Members();
    Members(const Members &) = delete;
    Members &operator=(const Members &) = delete;
    // 144 when the list cannot be had.
    int load(int num, MPI_Comm comm);
};

// Scratch for count items of type: *data is where the items go.
int dtbuf(long count, MPI_Datatype type, Mem &m, void **data);

// The own block from send to receive buffer, none when sbuf is MPI_IN_PLACE.
int copy(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf, long rcount,
         MPI_Datatype rtype);

long extent(MPI_Datatype type);
// Packed bytes of count items (TMPI_LONG_Pack_size).
int pack_size(long count, MPI_Datatype type, MPI_Comm comm, long *bytes);

// Address of block r: counts[r] items at displs[r] * extent with a v call,
// else r * count items on.
inline char *block(const void *buf, int r, const long *counts, const long *displs, long ext,
                   int vflag) {
    long off = vflag ? displs[r] * ext : r * counts[0] * ext;
    return static_cast<char *>(const_cast<void *>(buf)) + off;
}
inline long block_count(int r, const long *counts, int vflag) { return vflag ? counts[r] : counts[0]; }

// The communicator's size and the caller's rank.
int size_of(MPI_Comm comm);
int rank_of(MPI_Comm comm);

} // namespace qvmp::pt2ptcoll
