// The settings of the RDMA slot layer that its unit tests share: mode 0
// without signalling, a window of kWindow envelope slots of kSlot bytes for
// short messages of up to kShort bytes, and nothing pending, arrived,
// waiting or active.  The device's operations are each test's own.
#pragma once
#include "qvmp/rdma/rdma_slots.h"

namespace slottest {

constexpr int kWindow = 8;
constexpr int kShort = 128;
constexpr int kSlot = 256; // (short size + 191) / 128 * 128

inline void set_slot_layer(qvmp_rdma_record &g) {
    g.mode = 0;
    g.signalling = 0;
    g.window = kWindow;
    g.halfwindow = kWindow / 2;
    g.nenvelope = kWindow;
    g.shortsize = kShort;
    g.slotsize = kSlot;
    g.readthreshold = 16384;
    g.pinhandle_size = 152;
    g.blocksize = 4;
    g.pending = {};
    g.arrived = {};
    g.npending = g.narrived = 0;
    g.nwaiting = 0;
    g.active = 0;
}

} // namespace slottest
