// Stand-in for the progress engine until the message engine is part of the
// build: nothing is ever outstanding, so a pass has nothing to do.  The
// message engine replaces this whole file.
#include "qvmp/progress.h"

extern "C" {
int qvmp_nactive = 0;
int qvmp_nstart = 0;

int qvmp_progress(int blocking) {
    (void)blocking;
    return 0;
}

int qvmp_progress_pending(void) { return 0; }

int qvmp_bsend_drain(int *count, int blocking) {
    (void)blocking;
    if (count) *count = 0;
    return 0;
}
}
