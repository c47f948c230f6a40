// Process-wide settings of the MPI_FLAGS options.  The parser
// (qvmp_parse_mpi_flags) writes them once during start-up; everything else
// reads them without locks.  Exported names are those companion libraries read.
#pragma once
#include <cstdint>

extern "C" {
extern int qvmp_checkerr;       // E: argument checking
extern int qvmp_flmemleak;      // l: 1, L: 2 (leak-check level)
extern int qvmp_flinteroperate; // i: addresses relative to MPI_F_BOTTOM
extern int qvmp_mtmix;          // M, or processes disagree on thread support
extern int qvmp_usept2pt;       // P: built-in collectives only
extern int qvmp_flsig;          // s: heartbeat signal, -1 off
extern int qvmp_flsigto;        // s: heartbeat period, -1 none
extern int qvmp_flheartbeat;    // s, or MPI_MT_FLAGS ct: asynchronous progress
extern int qvmp_dlib;           // a diagnostic library is attached

int qvmp_parse_mpi_flags(void);
}

struct qvmp_flag_settings {
    int b, D, j;             // accepted, read by nothing
    int nonuma;              // C: ccNUMA placement cancelled
    int protocol;            // c: protocol report at MPI_Init
    int debug;               // d: start-up trace
    char debugger[512];      // e: debugger name
    int noerrhandler;        // F: no error handler runs
    int allfatal;            // f: every error fatal
    int mode;                // H: 2, h: 4
    int topo_report;         // o
    int transport_trace;     // p
    int noprogress_thread;   // S
    int cputime;             // T
    int touch_pages;         // t
    int keep_done;           // U: keep completed requests
    int banner;              // v
    int spin_given;          // y given
    int64_t spin_ticks;      // y: spin period in counter ticks
    int64_t fixed_ticks;     // ten seconds in counter ticks
    int sync_sends;          // z: standard and ready sends are synchronous
    const char *f_true;      // +E2: Fortran LOGICAL texts, null when not given
    const char *f_false;
};
extern qvmp_flag_settings qvmp_flags;

// The setting an option letter without an argument sets (the registry's
// table of letters gives the value), or null for any other letter.
int *qvmp_flag_setting(char letter);

// Spinning pays only while the process has a processor to itself.  A spinning
// wait hands its successive counter readings to qvmp_spin_descheduled: a gap
// of more than 1 ms between two of them (a scheduler's time slice, from
// 1.5 ms on two processors, and far above what one poll costs) means the process was descheduled, the processors
// being shared (more ranks than free processors, or other jobs), so the peer
// it waits for may be queued behind it.  The wait then yields from there on,
// as it does once its spin period has passed, and for the next second
// qvmp_spin_period gives a brief spin (200 us, or the setting when shorter),
// so that the waits starting in that time take what is about to arrive and
// then give way.  A process with more than one thread gets 0 instead, its
// waits yielding at once as in an oversubscribed process: its threads would
// spend the brief spin one after another.  So does a process that had a
// peer placed on its own processor when the gap was seen (asked of
// qvmp_spin_peer_here; qvmp_spin_beside_peer tells it): whatever it waits
// for there comes only once it gives the processor up.  A later spin that is
// descheduled again renews the second and asks again.  On a processor of its
// own a spin sees no such gap and qvmp_spin_period is the setting.
//
// moving: the wait's passes moved data since its last look.  Its peer ran
// meanwhile, so the wait spins on, as the one waited for runs elsewhere
// (the processor shared with a program that does not wait, whose time
// slices a parked wait would wait out at every step); a gap then counts
// only when a peer shares this processor, the peer having run in the very
// time the wait lost.
int64_t qvmp_spin_period();
bool qvmp_spin_descheduled(uint64_t last, uint64_t now, bool moving = false);
bool qvmp_spin_beside_peer();
// Whether a process this one exchanges with through shared memory is placed
// on the processor this one runs on; set by the device (null: none known).
extern bool (*qvmp_spin_peer_here)();
// The pace of the waits built on these is the wait policy (qvmp/req/waitpolicy.h).
