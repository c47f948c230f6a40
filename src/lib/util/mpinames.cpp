// Lookups over the routine table.
#include "qvmp/errors.h"
#include "qvmp/routines.h"

#include <cstdio>
#include <strings.h>

extern "C" {

int qvmp_current_routine = -1;

// Gives an empty string, not null, for index 0 or one past the table, so the result can be printed
// directly.
const char *qvmp_mpiname(int code) {
    int index = qvmp_code_index(code);
    if (index == 0 || index > QVMP_MAX_ROUTINE_INDEX) return "";
    return qvmp_mpinames[index].name;
}

// Ignores case and compares at most 25 characters; the first matching row wins. Returns the
// routine's code, not its index, or -1.
int qvmp_mpiname_lookup(const char *name) {
    if (!name) return -1;
    for (int i = 1; i <= QVMP_MAX_ROUTINE_INDEX; i++) {
        if (strncasecmp(name, qvmp_mpinames[i].name, 25) == 0)
            return static_cast<int>(qvmp_mpinames[i].code);
    }
    return -1;
}

void qvmp_mpiname_check(void) {
    int bad = 0;
    for (int i = 1; i <= QVMP_MAX_ROUTINE_INDEX; i++) {
        int index = qvmp_code_index(static_cast<int>(qvmp_mpinames[i].code));
        if (index != i) {
            std::fprintf(stderr, "%d blkname: %d, function name: %s\n", i, index,
                         qvmp_mpinames[i].name);
            bad++;
        }
    }
    // Reported after the loop, so every mismatched row is printed first.
    if (bad) qvmp_bug("# unmatched block/function name: %d\n", bad);
}

} // extern "C"
