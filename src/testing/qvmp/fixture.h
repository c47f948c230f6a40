// Helpers for the tests of the engine: process entries, communicators and
// datatypes built with the fields the engine reads, released with the
// matching free_*.  They live in the testing library only; the shipped
// library neither contains nor exports them.
#pragma once
#include "qvmp/req/engine_peer.h"

#include <cstdint>

namespace qvmp::fixture {
qvmp_proc *make_proc(int rank, int method);
// Places a process entry: its slice, ring slot count and process id.
void place_proc(qvmp_proc *p, char *slice, int nenv, int64_t pid);
void free_proc(qvmp_proc *p);
qvmp_comm *make_comm(int cid, int rank, int size, qvmp_proc **procs);
void free_comm(qvmp_comm *c);
// Makes a communicator known to cid2comm until it is freed.
void register_comm(qvmp_comm *c);
qvmp_dtype *make_contig_type(long size);
// Turns a test type into a non-contiguous one of the given depth.
void make_noncontig(qvmp_dtype *d, int depth);
void free_type(qvmp_dtype *d);
} // namespace qvmp::fixture
