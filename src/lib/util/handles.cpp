// The registry of live handle records (qvmp/handles.h).  A hash map from the
// record's address to its kind: a lookup never reads the record itself, so a
// freed or foreign address is answered safely.
#include "qvmp/handles.h"

#include <mutex>
#include <unordered_map>

namespace {
struct Registry {
    std::mutex mu;
    std::unordered_map<const void *, int> live;
};
// Never destroyed: records released by other objects' destructors at exit
// still find it.
Registry &reg = *new Registry;
} // namespace

extern "C" void qvmp_handle_register(const void *record, int kind) {
    if (!record) return;
    std::lock_guard<std::mutex> lk(reg.mu);
    reg.live[record] = kind;
}

extern "C" void qvmp_handle_forget(const void *record) {
    if (!record) return;
    std::lock_guard<std::mutex> lk(reg.mu);
    reg.live.erase(record);
}

extern "C" bool qvmp_handle_is(const void *record, int kind) {
    if (!record) return false;
    std::lock_guard<std::mutex> lk(reg.mu);
    auto it = reg.live.find(record);
    return it != reg.live.end() && it->second == kind;
}
