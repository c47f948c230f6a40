// InfiniBand pin handles and memory registration.  A pin handle is 152
// bytes: {meaningful length 24 + key size, reserved, 64-bit length, 64-bit
// address, then per adapter {memory-region handle (8), remote key, local
// key}}.  A handle made from a peer's key block is only used for its remote
// keys and address.
#include "qvmp/rdma/rdma_iba.h"

#include "qvmp/errors.h"

#include <cstring>

namespace {

using KeyEntry = qvmp_iba_keyentry;
using PinHandle = qvmp_iba_pinhandle;

int ncards() { return qvmp_iba_dev && qvmp_iba_dev->ncards ? qvmp_iba_dev->ncards : 1; }

// Consecutive registrations refused for want of resources.
int refused_in_a_row = 0;

} // namespace

extern "C" int qvmp_iba_pinhandle_size(void) { return QVMP_IBA_PINHANDLE; }

extern "C" int qvmp_iba_key_size(void) { return 16 * ncards(); }

extern "C" int qvmp_iba_key_to_handle(void *handle, void *addr, const void *key, size_t len, int) {
    auto *h = static_cast<PinHandle *>(handle);
    std::memcpy(h->keys, key, size_t(qvmp_iba_key_size()));
    h->addr = uint64_t(reinterpret_cast<uintptr_t>(addr));
    h->len = int64_t(len);
    h->used = uint32_t(24 + qvmp_iba_key_size());
    return int(len);
}

extern "C" int qvmp_iba_handle_to_key(const void *handle, void **addr, void *key, size_t *len, int *card) {
    const auto *h = static_cast<const PinHandle *>(handle);
    if (key) std::memcpy(key, h->keys, size_t(qvmp_iba_key_size()));
    if (addr) *addr = reinterpret_cast<void *>(h->addr);
    if (len) *len = size_t(h->len);
    if (card) *card = 0;
    return 0;
}

extern "C" int qvmp_iba_reg_mem(void *addr, size_t len, int, int, qvmp_proc *, void *handle) {
    qvmp_iba_device &d = *qvmp_iba_dev;
    auto *h = static_cast<PinHandle *>(handle);
    h->used = uint32_t(24 + qvmp_iba_key_size());
    h->len = int64_t(len);
    h->addr = uint64_t(reinterpret_cast<uintptr_t>(addr));
    for (int i = 0; i < d.ncards; i++) {
        ib_mr_create_t c{h->addr, uint64_t(len), IB_AC_RDMA_READ | IB_AC_RDMA_WRITE | IB_AC_ATOMIC | IB_AC_LOCAL_WRITE};
        ib_mr_handle_t mr = nullptr;
        KeyEntry &k = h->keys[i];
        ib_api_status_t s = d.ib.reg_mem(d.pd[i], &c, &k.lkey, &k.rkey, &mr);
        if (s == IB_SUCCESS) {
            k.mr = uint64_t(reinterpret_cast<uintptr_t>(mr));
            continue;
        }
        if ((s == IB_INSUFFICIENT_RESOURCES || s == IB_INSUFFICIENT_MEMORY) && ++refused_in_a_row < 128) {
            // Nothing stays registered: the caller may release cached
            // registrations and try again.
            for (int j = 0; j < i; j++) {
                ib_api_status_t e = d.ib.dereg_mr(reinterpret_cast<ib_mr_handle_t>(h->keys[j].mr));
                if (e != IB_SUCCESS) {
                    qvmp_printf("ib_dereg_mr() failed: %s", d.ib.get_err_str(e));
                    return -1;
                }
                h->keys[j] = KeyEntry{};
            }
            return 0;
        }
        qvmp_printf("ib_reg_mem() failed: addr %p, len %d: %s", addr, int(len), d.ib.get_err_str(s));
        return -1;
    }
    refused_in_a_row = 0;
    return 1;
}

extern "C" int qvmp_iba_dereg_mem(void *handle, int) {
    qvmp_iba_device &d = *qvmp_iba_dev;
    auto *h = static_cast<PinHandle *>(handle);
    for (int i = 0; i < d.ncards; i++) {
        ib_api_status_t s = d.ib.dereg_mr(reinterpret_cast<ib_mr_handle_t>(h->keys[i].mr));
        if (s != IB_SUCCESS) {
            qvmp_printf("ib_dereg_mr() failed: %s", d.ib.get_err_str(s));
            return -1;
        }
    }
    return 0;
}
