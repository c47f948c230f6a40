// The operating-system layer and the clocks.
//
// Shared memory: named POSIX segments ("/<MPI_JOBID>_shmkey_<key>") behind a
// System V-like interface.  qvmp_shmget creates (flag QVMP_IPC_CREAT) or finds
// a segment this process made; qvmp_shmat maps a segment by id, opening it by
// name when another process of the job made it; qvmp_shmdt closes the handle
// and leaves the view mapped.  The creator owns the name: it unlinks it with
// qvmp_shmrm once every process has attached, and at the latest when it exits
// normally; the launcher removes what a killed job leaves behind.  Segments
// are created with O_EXCL and their space is reserved up front, so a full
// /dev/shm is an error at creation and never a SIGBUS later.
//
// The segment list, the key counter and the caches here are guarded by their
// own locks; everything may be called from any thread.
//
// Clocks: qvmp_citread reads the processor's cycle counter (rate measured once
// by qvmp_get_clockrate); qvmp_wtime is CLOCK_MONOTONIC in seconds.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The create bit of qvmp_shmget's flags (the System V value); every other bit
// is ignored.
constexpr int QVMP_IPC_CREAT = 0x200;

extern "C" {
// ---- shared memory ----
int qvmp_shmget(int key, size_t size, int flags);
// The same, reserving only the pages of the first reserve bytes up front (the
// rest come at first touch: a caller that reserves less checks its room).
int qvmp_shmget_reserved(int key, size_t size, size_t reserve, int flags);
void *qvmp_shmat(int shmid, const void *shmaddr, int shmflg);
int qvmp_shmdt(int shmid);
// Removes the name of a segment this process created (the mappings stay);
// 0, or -1 when the id is not one of ours or is already removed.
int qvmp_shmrm(int shmid);
// Size of a segment this process created, 0 for any other id.
size_t qvmp_shmsize(int shmid);

// ---- sockets and hosts ----
int qvmp_closesocket(int fd);
int qvmp_set_nonblocking(int fd, int blocking);
// This host's IPv4 addresses (network byte order), at most capacity of them:
// the resolver's addresses for the host name first, then those of the
// interfaces that are up; loopback addresses only when there is nothing
// else.  The count stored, or -1 with errno set when there is none.
int qvmp_gethostaddrs(int capacity, uint32_t *addrs);
// Move len bytes over a connected stream socket, blocking or not: a call that
// is interrupted is repeated, and a socket that would block is waited for.
// With timeout_ms >= 0 every wait (before each step, on a blocking socket
// too) is bounded by it; negative: no bound.  No SIGPIPE is raised.  The
// bytes moved: len, fewer when the peer ended the stream or a wait ran out,
// or -1 with errno set on an error (EPIPE when the peer has gone).
long qvmp_sock_write(int fd, const void *buf, long len, int timeout_ms = -1);
long qvmp_sock_read(int fd, void *buf, long len, int timeout_ms = -1);
// Waits up to timeout_ms (negative: no bound) for poll events on one socket;
// the events that occurred, 0 on time-out, -1 with errno on failure.
int qvmp_sock_wait(int fd, short events, int timeout_ms);
[[noreturn]] void __qvmp_exit(int status);

// ---- system information ----
long qvmp_getpagesize(void);
int qvmp_getncpus(int node, int nnodes, int *ncpus);
uint64_t qvmp_physmem(void);
int qvmp_locality_id(void);
int qvmp_ccnuma_init(const char *shmlocal, int option_c);
int qvmp_set_tmpdir(void);

// ---- text and number helpers ----
int qvmp_vsnprintf(char *buf, int len, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
const char *qvmp_ltoa(long n);
int qvmp_strncasecmp(const char *a, const char *b, size_t n);
void qvmp_bzero(void *p, size_t n);
extern int qvmp_rand_seed;
void qvmp_srand(unsigned seed);
int qvmp_rand(void);

// ---- clocks ----
// The cycle counter's rate as the device stores it at start-up (0 before);
// exported, companion libraries read it.
extern int64_t qvmp_clockrate;
uint64_t qvmp_citread(void);
double qvmp_wtime(void);
// CPU seconds of the calling thread, split into user and system when asked.
double qvmp_rtime(double *user, double *sys);
int64_t qvmp_get_clockrate(void);
int qvmp_gettimeofday(int *tv, void *ignored);
double qvmp_wtick(void);
double qvmp_ptime(double *user, double *sys);
void qvmp_usleep(long usec);
}
