// The shared-memory protocol and copy road choosers (qvmp/copyroad.h).
#include "qvmp/copyroad.h"

qvmp::copy_road qvmp::choose_copy_road(const copy_traffic &t) {
    if (!t.readable || !t.contiguous || t.cancellable) return copy_road::two_copies;
    // A threshold of zero or more settles it alone, strictly: at 4096, a 4096-byte message takes
    // two copies, 4097 bytes one.
    if (t.user_above >= 0) return t.bytes > t.user_above ? copy_road::single_copy : copy_road::two_copies;
    if (t.shared_cores && t.bytes >= ROAD_SHARED_MIN) return copy_road::single_copy;
    if (t.peer_receives >= ROAD_EXCHANGE_RECEIVES && t.bytes >= ROAD_EXCHANGE_MIN) return copy_road::single_copy;
    return copy_road::two_copies;
}

qvmp::shm_proto qvmp::choose_shm_proto(const copy_traffic &t, long shortlimit) {
    // Tested first, so a message that fits a slot never reaches the road chooser, even with a user
    // threshold of 0.
    if (shm_fits_slot(t.bytes, shortlimit)) return shm_proto::short_slot;
    return choose_copy_road(t) == copy_road::single_copy ? shm_proto::by_reference : shm_proto::fragments;
}
