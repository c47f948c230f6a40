// mpirun, first form: one host.  It makes and fills the control segment,
// starts the ranks directly, releases the start-up barrier, relays daemon
// fragments when asked to, supervises the job and removes every shared segment
// of the job on every way out.
//
// The program is single-threaded.  Signals are blocked from the start and read
// through a signalfd in the supervision loop, so every way out (a failing
// rank, a time-out, Ctrl-C, SIGTERM) runs the same clean-up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mpirun {

struct Options {
    int np = 0;
    double timeout = 0;         // whole job, 0: none
    double startup_timeout = 0; // from the first rank's arrival, 0: default
    bool no_shm = false;        // sharing mode 2: peers use the network transport
    bool via_daemon = false;    // word 40: non-shared-memory peers go through the daemons
    bool dynproc = true;        // word 92: the spawn service is offered
    int universe = 0;           // MPI_UNIVERSE_SIZE, 0: processors or np, the larger
    std::string program;        // as given
    std::string path;           // resolved executable
    std::vector<std::string> args;
};

// Sizes of the shared-memory parts of one slice.
struct Sizing {
    uint32_t nenv = 16;          // ring slots of each mailbox
    uint32_t fragsize = 0;       // one fragment
    uint32_t nfrag = 32;         // fragments per slice
    uint32_t gen = 2u << 20;     // shared heap per slice
};

// The job's control segment, as mpirun made it.
struct Segment {
    std::string jobid;
    std::string name;       // "/<jobid>_shmkey_<segid>"
    int segid = 0;
    void *base = nullptr;
    size_t size = 0;
    bool linked = false;    // the name still exists in /dev/shm
    // Regions (byte offsets).
    size_t records = 0;
    size_t daemon = 0, pairs = 0, outfree = 0, outqueued = 0, infree = 0, inqueued = 0, pool = 0;
    uint32_t slots = 0;
    // Relay state: fragments taken but not yet delivered, slots given back
    // but not yet free for sending.
    std::deque<uint32_t> relay_pending, relay_backlog;
};

[[noreturn]] void usage_error(const char *why);
void message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Segment: creation, filling, clean-up.
bool read_sizing(Sizing &s, std::string &error);
bool make_segment(const Options &o, const Sizing &s, Segment &seg, std::string &error);
void unlink_segment(Segment &seg);
// MPI_UNIVERSE_SIZE: what mpirun is told, or this host's processors, never
// less than the job.
uint32_t universe_size(const Options &o);
void sweep_job_segments(const std::string &jobid);

// Daemon relay: moves queued fragments to their destination ranks.  Returns
// the fragments moved, or -1 with the reason in error (the job then ends).
int relay_pass(Segment &seg, int np, std::string &error);

// Spawn service (spawn.cpp): set up once before the job runs.  The relay
// hands it a type-123 fragment addressed to the daemon; it answers in the
// same slot and returns the requester's rank in seg (-1: error, job ends).
// The supervision loop polls the child worlds (start-up, relay), counts
// their processes as running, reaps them and signals them with its own.
void spawn_setup(const Options &o, const Sizing &s, const std::string &jobid,
                 const std::vector<std::string> &env);
int spawn_serve(Segment &seg, int np, char *frag, std::string &error);
int spawn_poll(std::string &error);
bool spawn_running();
bool spawn_starting();
bool spawn_reaped(pid_t pid, int status, int &exit_status, std::string &why);
void spawn_signal(int sig);

// Runs the job; returns mpirun's exit status.
int run_job(const Options &o, Segment &seg, const std::vector<std::string> &env);

} // namespace mpirun
