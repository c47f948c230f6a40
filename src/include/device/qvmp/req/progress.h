// The progress loop.
//
// qvmp_progress drives the transports: it returns at once when nothing is
// outstanding or when a pass is already running (a nested call from a
// transport step, a callback or a hook), and otherwise makes one pass over
// the transports, stopping at the first step with a non-zero result.  With its
// blocking switch on it repeats passes until a polled request (RQ_POLLED)
// completes (positive result) or a step fails (negative), spinning for the
// spin period and then yielding between passes.  Every other caller asks for
// single passes and loops itself.
//
// Threads: callers hold the global lock at level 3.
#pragma once

extern "C" {
// Lengths of the engine's active and posted-receive lists.  The progress
// thread reads them without the global lock.
extern int qvmp_nactive;
extern int qvmp_nstart;

int qvmp_progress(int blocking);
// 1 when anything is outstanding; the _nb form ignores posted receives.
int qvmp_progress_pending(void);
int qvmp_progress_pending_nb(void);
// Registers the periodic function (one entry); -1 when the table is full.
int qvmp_add_ptr_to_adv(void (*fn)(void), int msec);
// Buffered sends: progresses the buffered-send children (passes until none
// is active when blocking, else one pass) and stores how many there were;
// 0 or 16.
int qvmp_bsend_drain(int *count, int blocking);
// Socket-readiness step of the TCP transport.
int qvmp_check_sock_ready(int yield);
}
