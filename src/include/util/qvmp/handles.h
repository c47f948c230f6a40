// The live records behind the handles that the application holds, by kind,
// so that a handle of another kind, a freed one or garbage is refused with an
// error instead of being read.  A constructor registers a record once it is
// complete; the release forgets it before the memory goes back.  Every
// operation may be called from any thread (one mutex of its own).
#pragma once
#include <atomic>

enum qvmp_handle_kind : int {
    QVMP_HANDLE_NONE = 0,
    QVMP_HANDLE_DTYPE = 1,
    QVMP_HANDLE_GROUP = 2,
    QVMP_HANDLE_OP = 3,
    QVMP_HANDLE_COMM = 4,
    QVMP_HANDLE_WIN = 5, // a window; its record begins with a communicator image
    QVMP_HANDLE_INFO = 6,
    QVMP_HANDLE_ERRHANDLER = 7, // the last kind the registry's three tag bits hold
};

extern "C" {
void qvmp_handle_register(const void *record, int kind);
void qvmp_handle_forget(const void *record);
// True when record is a live record of that kind.
bool qvmp_handle_is(const void *record, int kind);
// The kind of a live record, QVMP_HANDLE_NONE for anything else.
int qvmp_handle_kind(const void *record);
// A count that moves on whenever a record may stop being what qvmp_handle_is
// answered (it is forgotten or registered again): an answer "yes" stays true
// while the count stays.
unsigned long qvmp_handle_generation(void);
}

namespace qvmp::handles {
// The count qvmp_handle_generation answers, read inline on the hot roads.
extern std::atomic<unsigned long> generation;
inline unsigned long current_generation() { return generation.load(std::memory_order_acquire); }
} // namespace qvmp::handles
