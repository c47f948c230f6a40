// Object names of communicators, windows and datatypes.
#include "qvmp/objname.h"
#include "qvmp/alloc.h"
#include "qvmp/errors.h"

#include <cstring>

int qvmp_set_object_name(char **slot, const char *name) {
    // the new buffer is made first, so that a failure keeps the old name
    char *buf = static_cast<char *>(QVMP_CALLOC(1, QVMP_OBJNAME_LEN));
    if (!buf) {
        qvmp_printf("qvmp_set_object_name: malloc failed: %d", QVMP_OBJNAME_LEN);
        return QVMP_ERR_MALLOC;
    }
    std::strncpy(buf, name ? name : "", QVMP_OBJNAME_LEN - 1);
    QVMP_FREE(*slot);
    *slot = buf;
    return 0;
}

void qvmp_get_object_name(char *const *slot, char *buf, int *len) {
    const char *name = *slot ? *slot : "";
    size_t n = strnlen(name, QVMP_OBJNAME_LEN - 1);
    std::memcpy(buf, name, n);
    buf[n] = '\0';
    if (len) *len = static_cast<int>(n);
}
