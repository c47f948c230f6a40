// The context-id map of this process: ids 0 to 1023 one bit each, and the
// counter from which ids 1024 and up are agreed.
#include "qvmp/comm.h"

extern "C" {
unsigned qvmp_cid_map[QVMP_CID_MAP_BITS / 32];
int qvmp_cid_next = QVMP_CID_MAP_BITS;
}

void qvmp_cid_reset(void) {
    for (unsigned &w : qvmp_cid_map) w = 0;
    qvmp_cid_next = QVMP_CID_MAP_BITS;
}

void qvmp_cid_mark(int cid) {
    if (cid >= 0 && cid < QVMP_CID_MAP_BITS) qvmp_cid_map[cid / 32] |= 1u << (cid % 32);
}

void qvmp_cid_unmark(int cid) {
    if (cid >= 0 && cid < QVMP_CID_MAP_BITS) qvmp_cid_map[cid / 32] &= ~(1u << (cid % 32));
}

bool qvmp_cid_inuse(int cid) {
    return cid >= 0 && cid < QVMP_CID_MAP_BITS && (qvmp_cid_map[cid / 32] >> (cid % 32)) & 1u;
}
