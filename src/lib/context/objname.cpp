// Object names.
#include "qvmp/objname.h"
#include "qvmp/errors.h"

#include <cstdlib>
#include <cstring>

int qvmp_set_object_name(char **slot, const char *name) {
    char *buf = static_cast<char *>(std::malloc(QVMP_OBJNAME_LEN));
    if (!buf) return QVMP_ERR_MALLOC;
    std::strncpy(buf, name ? name : "", QVMP_OBJNAME_LEN - 1);
    buf[QVMP_OBJNAME_LEN - 1] = '\0';
    std::free(*slot);
    *slot = buf;
    return 0;
}

void qvmp_get_object_name(char *const *slot, char *buf, int *len) {
    const char *name = *slot ? *slot : "";
    size_t n = std::strlen(name);
    std::memcpy(buf, name, n + 1);
    if (len) *len = static_cast<int>(n);
}
