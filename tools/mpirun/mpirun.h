// mpirun, first form: one host.  It makes and fills the control segment,
// starts the ranks directly, releases the start-up barrier, relays daemon
// fragments when asked to, supervises the job and removes every shared segment
// of the job on every way out.
//
// The program is single-threaded.  Signals are blocked from the start and read
// through a signalfd in the supervision loop, so every way out (a failing
// rank, a time-out, Ctrl-C, SIGTERM) runs the same clean-up.
#pragma once
#include "hosts.h"
#include "qvmp/startup/ctlseg.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <poll.h>
#include <sys/types.h>
#include <vector>

namespace mpirun {

struct HostTable;

// One program of the job's command line ("prog args : -np 2 prog2 args"
// runs two): its ranks follow those of the programs before it.
struct App {
    std::string program;        // as given
    std::string path;           // resolved executable
    std::vector<std::string> args;
    int np = 0;
};

// The bits of the control segment's HA word.
constexpr uint32_t HA_MODE = 0x1;          // a failed peer is marked, not fatal (--ha)
constexpr uint32_t HA_PORT_FAILOVER = 0x4; // MPI_HA_NW_PORT_FAILOVER=1 for the ranks
constexpr uint32_t HA_REBUILD = 0x20;      // MPI_Comm_dup rebuilds over the live members

struct Options {
    int np = 0;
    double timeout = 0;         // whole job, 0: none
    double startup_timeout = 0; // from the first rank's arrival, 0: default
    bool no_shm = false;        // sharing mode 2: peers use the network transport
    bool via_daemon = false;    // word 40: non-shared-memory peers go through the daemons
    bool dynproc = true;        // word 92: the spawn service is offered
    int universe = 0;           // MPI_UNIVERSE_SIZE, 0: processors or np, the larger
    int ic = -1;                // interconnect (interconnect.h), -1 until chosen
    bool rdma_local = false;    // ranks of one host talk over the RDMA interconnect too
    uint32_t ha = 0;            // the HA word (HA_* below): high-availability mode and its variants
    bool cache_stats = false;   // interconnect bit 0x40: registration-cache statistics at finalize
    std::string program;        // as given
    std::string path;           // resolved executable
    std::vector<std::string> args;
    // Several hosts (hosts.h): the list as given, and the remote-start command.
    std::string hosts, hostfile, rsh;
    bool rsh_given = false;
    std::vector<HostEntry> host_list;  // read from hosts or hostfile by mpirun
    int ppn = 0;                 // ranks per host (-ppn), 0: by slots
    // Every program in rank order (program, path and args above are the first).
    std::vector<App> apps;
    std::string wdir;            // the ranks' working directory (absolute), "": mpirun's
    bool tag_output = false;     // "[rank] " before every line the ranks write
    // Environment: "VAR=VALUE" set for the ranks (-x, -genv), and with
    // env_only, the only variables of mpirun's own passed on (-genvlist).
    std::vector<std::string> env_set;
    bool env_only = false;
    std::vector<std::string> env_names;
    // In a host daemon: the job's rank count (np being this host's ranks),
    // this host's first world rank, and the job's hosts.
    int world = 0;
    int first_rank = 0;
    const HostTable *host_table = nullptr;
    // The address a world of one host publishes (network order); 0: the
    // loopback.  Set for the worlds a host daemon spawns.
    uint32_t host_ipv4 = 0;
};

// Sizes of the shared-memory parts of one slice.
struct Sizing {
    uint32_t nenv = 16;          // ring slots of each mailbox (read_sizing sets the default)
    uint32_t fragsize = 0;       // one fragment
    uint32_t nfrag = qvmp::ctl::SLICE_FRAGS; // fragments per slice (read_sizing sets the default)
    uint32_t gen = 0;            // shared heap per slice (MPI_SHMEMSIZE), 0: heap.h's default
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
    size_t slices = 0;        // first rank's slice
    uint32_t slice_size = 0, heap = 0; // bytes of a slice and of the shared heap at its end
    int first_rank = 0;     // world rank of the first rank of this host
    uint32_t local_ranks = 0;  // ranks of this host
    uint32_t iproc = 128;   // bytes of one published record
    bool child = false;     // a spawned world's segment (one host, never carried)
    // Relay state: fragments taken but not yet delivered, slots given back
    // but not yet free for sending.
    std::deque<uint32_t> relay_pending, relay_backlog;
};

// How likely a failure is to be the first cause of a job's end, most likely
// first: a rank killed by a signal, one that called MPI_Abort, one that the
// program ended with a non-zero status (and any other failure of its own),
// one that exited with 0 after MPI_Init without MPI_Finalize (its peers may
// wait for it, or notice its end), one that the library ended on an error
// (mostly a peer's end noticed), and last a host's ranks ended because
// mpirun told that host to stop.
enum FailOrder : int {
    FAIL_SIGNAL = 0,
    FAIL_ABORT = 1,
    FAIL_EXIT = 2,
    FAIL_UNFINALIZED = 3,
    FAIL_ERROR = 4,
    FAIL_STOPPED = 5
};
// How a process of the run ended, from its wait status and the mark it left
// in its published record (ENDED_*): false when it exited with 0 and without
// the mark of an exit before MPI_Finalize; else its status for mpirun's exit
// (128 + signal for a signal, 1 for that exit), its FailOrder and a report
// that names it by `who`.
bool process_failure(int wait_status, int32_t ended, const std::string &who, int &status, int &order,
                     std::string &why);
// Whether a process not yet collected, whose record holds ended, is ending
// with mark (ENDED_*; 0: any cause): ENDED_UNFINALIZED counts one that has
// left its running state with only the mark of MPI_Init (gone by _exit).
bool ending_with(int32_t ended, int32_t mark, pid_t pid);

// One of a process's output streams on its way to mpirun's own: read from
// the process's pipe and passed on in whole lines, so that the lines of two
// processes never merge; a last line without its newline is completed at the
// end.
struct Stream {
    int fd = -1;        // read end of the process's pipe, -1 once closed
    int to = 1;         // mpirun's descriptor it goes to
    std::string held;   // bytes after the last newline seen
    int rank = 0;       // world rank of a rank of the job; SPAWNED_RANK for a spawned process
    bool tag = false;   // "[rank] " before every line (-l)
};
constexpr int SPAWNED_RANK = -1;
// Reads what the stream's pipe holds; closes it at its end.
void read_stream(Stream &s);
// Passes on every whole line that the stream holds; with all (or when a line
// grows too long) the rest too, completed with a newline.
void pass_lines(Stream &s, bool all);
// Makes the pipes of a process's standard output and error: the read ends
// (non-blocking) in out and err, the write ends in outw and errw, all closing
// on exec.  Without descriptors left neither is made (outw and errw -1): the
// process then writes to mpirun's own streams.  close_output_pipes undoes it
// when the process cannot be started.
void output_pipes(Stream &out, Stream &err, int rank, int &outw, int &errw);
void close_output_pipes(Stream &out, Stream &err, int outw, int errw);

// What a host daemon of a several-host job adds to the one-host job (null in
// a one-host job): where the ranks' output goes, descriptors the supervision
// loop waits on too, a service pass per loop (records, the daemons' mesh,
// mpirun's requests: 0 go on, 1 end quietly as mpirun asks, -1 fail with the
// error), fragments for ranks of other hosts, and the job's end (its status
// and the FailOrder of the failure that decided it).
struct HostHooks {
    void (*output)(int rank, int to, const char *p, size_t n);
    void (*poll_fds)(std::vector<pollfd> &fds);
    int (*service)(Segment &seg, std::string &error);
    bool (*forward)(int rank, const char *frag, size_t len, std::string &error);
    void (*finished)(int status, int order);
    // A one-sided frame for the daemon of the host that runs rank.
    bool (*carry)(int rank, const std::string &frame, std::string &error);
    // A spawn request (its payload) for the daemon of the job's host `host`,
    // through mpirun; the answer comes back to spawn_answered under id.
    bool (*spawn_carry)(int host, uint32_t id, const std::string &payload, std::string &error);
    // Whether the daemon holds work that no descriptor announces (fragments
    // from other hosts waiting for a free slot): the loop then keeps its
    // short period.
    bool (*busy)();
};
extern const HostHooks *host_hooks;
extern std::string message_prefix;  // after "mpirun: " in every message

[[noreturn]] void usage_error(const char *why);
// Runs the program at path as a shell or execvp runs a file it found: one
// without a "#!" line (ENOEXEC) runs under /bin/sh, with the same arguments.
// Returns only on failure, with errno's value.  It allocates nothing, so a
// child of fork may call it.
int exec_program(const char *path, char *const argv[], char *const envp[]);
void message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool write_all(int fd, const char *p, size_t n);  // whole buffer, retrying short writes
// Passes output of the job's processes on to mpirun's own descriptor `to`
// (1 or 2).  Once that descriptor's reader has gone (EPIPE: mpirun ... |
// head) the output to it is dropped and output_closed names it; the job then
// ends as a program writing into a closed pipe would, with 128 + SIGPIPE and
// the report output_closed_text().
void forward_output(int to, const char *p, size_t n);
extern int output_closed;  // 0, or the descriptor whose reader has gone
std::string output_closed_text();

// Segment: creation, filling, clean-up.
// The sizes from MPI_SHMEMSIZE and MPI_SHMEMCNTL; the defaults for a host
// of local_ranks ranks.
bool read_sizing(Sizing &s, uint32_t local_ranks, std::string &error);
bool make_segment(const Options &o, const Sizing &s, Segment &seg, std::string &error);
// Backs the bytes at [off, off + len) of seg before mpirun writes them (a
// slot of the fragment pool, a spawned world's parent block): the pool's
// pages come at their first use, as the ranks back theirs.  False with error
// set, naming what, when /dev/shm has no room.
bool back_segment(const Segment &seg, size_t off, size_t len, const std::string &what, std::string &error);
void unlink_segment(Segment &seg);
// MPI_UNIVERSE_SIZE: what mpirun is told, or this host's processors, never
// less than the job.
uint32_t universe_size(const Options &o);
void sweep_job_segments(const std::string &jobid);
// The errno a started child reported through its close-on-exec pipe (0: it ran).
int exec_error(int fd);

// Daemon relay: moves queued fragments to their destination ranks.  Returns
// the fragments moved, or -1 with the reason in error (the job then ends).
int relay_pass(Segment &seg, int np, std::string &error);
// Whether the relay of seg has work in hand or waiting in the queues
// (fragments queued, slots given back, one-sided work).
bool relay_waiting(Segment &seg);
// The queue and segment locks of the daemon area, taken with bounded tries.
bool queue_lock(void *word);
void queue_unlock(void *word);

// One-sided service (onesided.cpp): takes a request fragment of types 114
// to 117 (false with the reason in error when it must be refused), and one
// pass over the queued requests and replies (the work done, or -1).
bool onesided_take(Segment &seg, int np, uint32_t idx, std::string &error);
int onesided_pass(Segment &seg, int np, std::string &error);
// Whether seg's one-sided service has nothing in hand (requests, replies,
// a held slot, frames other hosts carried here).
bool onesided_idle(const Segment &seg);
// Whether the ranks have windows (the one-sided word and a daemon area): unless
// they talk only over TCP.  Across hosts the daemons carry the requests for
// ranks of other hosts (onesided_hosts.cpp) over their mesh.
bool onesided_service(const Options &o);

// A daemon fragment for a rank of seg (its world rank): queued, and sent by
// the relay passes as slots come free.
void queue_fragment(Segment &seg, int rank, std::vector<unsigned char> frag);

// Spawn service (spawn.cpp): set up once before the job runs (in a host
// daemon: with the job's hosts in o.host_table).  The relay hands it a
// type-123 fragment addressed to the daemon; it answers in the same slot and
// returns the requester's rank in seg, or SPAWN_CARRIED when the request left
// for another host's daemon (the slot is free again; the answer comes later),
// or -1 (error, the job ends).  A request carried here from another host is
// served by spawn_carried (its answer: the processes started, or -1 with the
// reason); the answer to one carried away comes back to spawn_answered.
// The supervision loop polls the child worlds (start-up, relay), reads their
// output streams, counts their processes as running, reaps them and signals
// them with its own.
constexpr int SPAWN_CARRIED = -2;
void spawn_setup(const Options &o, const Sizing &s, const std::string &jobid,
                 const std::vector<std::string> &env);
int spawn_serve(Segment &seg, int np, char *frag, std::string &error);
int32_t spawn_carried(const std::string &payload, std::string &why);
bool spawn_answered(uint32_t id, int32_t answer, const std::string &why, std::string &error);
void spawn_streams(std::vector<Stream *> &out);
int spawn_poll(std::string &error);
bool spawn_running();
bool spawn_starting();
// Sets the wake word of every spawned world's segment (wake_launcher) and
// tells whether one of them already has work for the loop.
bool spawn_arm();
// A spawned process that has marked its own end with mark (ENDED_*; 0: any)
// and is not collected yet; ENDED_UNFINALIZED counts one in its exit that
// never finalized too.
bool spawn_ending(int32_t mark);
// Whether pid was a spawned process; its failure as process_failure gives it
// (status 0: none).
bool spawn_reaped(pid_t pid, int wait_status, int &status, int &order, std::string &why);
void spawn_signal(int sig);
// Whether pid is a spawned process not collected yet.
bool spawn_owns(pid_t pid);

// The program that world rank runs.
const App &app_of(const Options &o, int world_rank);

// Runs the job; returns mpirun's exit status.
int run_job(const Options &o, Segment &seg, const std::vector<std::string> &env);

} // namespace mpirun
