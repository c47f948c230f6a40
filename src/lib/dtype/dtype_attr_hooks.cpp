// Defaults of the attribute services that datatypes use.  They are weak: the
// keyval subsystem's own definitions replace them at link time.  Until then a
// datatype can hold no attributes, so there is nothing to delete or copy.
#include "qvmp/dtype.h"

extern "C" __attribute__((weak)) int qvmp_attr_free_type(qvmp_dtype *type) {
    (void)type;
    return 0;
}

extern "C" __attribute__((weak)) int qvmp_attr_copy_type(qvmp_dtype *oldtype, qvmp_dtype *newtype) {
    (void)oldtype;
    (void)newtype;
    return 0;
}
