// The live records behind the handles that the application holds, by kind,
// so that a handle of another kind, a freed one or garbage is refused with an
// error instead of being read.  A constructor registers a record once it is
// complete; the release forgets it before the memory goes back.  Every
// operation may be called from any thread (one mutex of its own).
#pragma once

enum qvmp_handle_kind : int {
    QVMP_HANDLE_NONE = 0,
    QVMP_HANDLE_DTYPE = 1,
    QVMP_HANDLE_GROUP = 2,
};

extern "C" {
void qvmp_handle_register(const void *record, int kind);
void qvmp_handle_forget(const void *record);
// True when record is a live record of that kind.
bool qvmp_handle_is(const void *record, int kind);
// A count that moves on whenever a record may stop being what qvmp_handle_is
// answered (it is forgotten or registered again): an answer "yes" stays true
// while the count stays.
unsigned long qvmp_handle_generation(void);
}
