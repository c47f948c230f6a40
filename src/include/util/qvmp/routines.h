// The routine table and routine codes.
//
// A routine code is index << 16 | class << 12 | flags.  The index names the
// routine's row in qvmp_mpinames; the class (bits 12-15) is the message class
// of all traffic the routine causes; flag 0x2000000 marks nonblocking starts
// and tests, 0x4000000 the test family, 0x8000000 accept and connect.
// qvmp_current_routine holds the code of the outermost call in progress, -1
// when none; only the thread holding the global lock writes it at level 3.
#pragma once
#include <cstdint>

constexpr int QVMP_NROUTINES = 339;
constexpr int QVMP_MAX_ROUTINE_INDEX = 338;
constexpr int QVMP_FLAG_START = 0x2000000;
constexpr int QVMP_FLAG_TEST = 0x4000000;
constexpr int QVMP_FLAG_ACCEPT = 0x8000000;

struct qvmp_mpiname_row {
    uint32_t code;
    const char *name;
};

extern "C" {
extern const qvmp_mpiname_row qvmp_mpinames[QVMP_NROUTINES];
extern int qvmp_current_routine;

const char *qvmp_mpiname(int code);
int qvmp_mpiname_lookup(const char *name);
void qvmp_mpiname_check(void);
}

constexpr int qvmp_code_index(int code) { return (code >> 16) & 0x1ff; }
constexpr int qvmp_code_class(int code) { return (code >> 12) & 0xf; }
// The message class as requests and headers carry it.
constexpr int qvmp_msgclass(int code) { return code & 0xffff; }
// The class bit of the collective routines (classes 1, 3 and 5: collectives,
// window creation and freeing, spawning, connecting and disconnecting), in
// routine codes, request class words and envelope flags alike.  Such traffic
// on a communicator with a failed member is lost; MPI_Intercomm_create clears
// the bit for its leaders' exchange, finalization for its own messages.
constexpr int QVMP_CLASS_COLLECTIVE = 0x1000;
// The class of high-availability mode's own exchanges on a communicator that
// may hold a failed member (finalization's, the rebuilding duplication's):
// neither the collective class, whose traffic such a communicator loses, nor
// the user's, whose wildcard receives could take it.
constexpr int QVMP_CLASS_HA = 0x6000;

// While it lives, the routine in progress carries the class of
// high-availability exchanges (the routine itself stays the same); the code
// it had is saved.
struct qvmp_ha_class_scope {
    const int saved = qvmp_current_routine;
    qvmp_ha_class_scope() { qvmp_current_routine = (saved & ~0xf000) | QVMP_CLASS_HA; }
    ~qvmp_ha_class_scope() { qvmp_current_routine = saved; }
    qvmp_ha_class_scope(const qvmp_ha_class_scope &) = delete;
    qvmp_ha_class_scope &operator=(const qvmp_ha_class_scope &) = delete;
};
