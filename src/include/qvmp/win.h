// The window record.  It begins with a complete communicator record (the
// window's own copy, linked on the communicator list), so the error road and
// the handle conversions treat a window through its communicator image; the
// window's attributes live in its own slot pair, apart from that image.
#pragma once
#include "qvmp/comm.h"

struct qvmp_attr_slot;

struct qvmp_win {
    qvmp_comm comm;             // must stay first
    int attr_count;             // attribute slots allocated
    qvmp_attr_slot *attr_slots; // indexed by keyval, null until the first
};
