// The progress engine of the message layer, as the rest of the library calls
// it.  At thread level 3 every caller holds the global lock.
#pragma once

extern "C" {
// One pass over the transports (blocking 0), or passes until a polled
// request completes (blocking 1).  0 when nothing completed, negative on
// failure, positive when a request that a caller polls completed.
int qvmp_progress(int blocking);
// 1 when anything is outstanding that a pass could move, else 0.
int qvmp_progress_pending(void);
// Buffered sends: progresses the buffered-send children (one pass without
// blocking) and stores how many were active before the pass; 0 or 16.
int qvmp_bsend_drain(int *count, int blocking);
// Lengths of the engine's active and posted-receive lists.  The progress
// thread reads them without the global lock.
extern int qvmp_nactive;
extern int qvmp_nstart;
}
