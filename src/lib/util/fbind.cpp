// What the Fortran bindings share: the program's integer and real widths,
// their temporaries, CHARACTER outputs, and the library's own sentinel cells
// under their Fortran names.
#include "qvmp/fbind.h"
#include "qvmp/alloc.h"
#include "qvmp/fbind_marks.h"
#include "qvmp/errors.h"
#include "qvmp/util.h"

#include <cstring>
#include <dlfcn.h>
#include <link.h>

extern "C" {
// Width probes: mpif.h declares one COMMON block of each kind (an INTEGER, a
// REAL, a DOUBLE PRECISION); the size of the program's block tells the width
// it was compiled with.  These are the sizes of a program without them.
QVMP_FEXPORT __attribute__((aligned(16))) int qvmp_fint_[1];
QVMP_FEXPORT __attribute__((aligned(16))) float qvmp_freal_[1];
QVMP_FEXPORT __attribute__((aligned(16))) double qvmp_fdble_[1];
}

namespace {

// The size of the object that a probe name stands for in this process.
size_t symbol_size(const void *addr, size_t fallback) {
    Dl_info info;
    void *entry = nullptr;
    if (dladdr1(addr, &info, &entry, RTLD_DL_SYMENT) == 0 || !entry) return fallback;
    const auto *sym = static_cast<const ElfW(Sym) *>(entry);
    if (sym->st_size == 0) return fallback;
    return sym->st_size;
}

} // namespace

namespace qvmp::fbind {

void settle_widths() {
    if (qvmp_autodouble != 8) return;
    if (qvmp_autodbl_i8 || qvmp_autodbl_r8 || qvmp_autodbl_r16) return;
    if (symbol_size(qvmp_fint_, 4) == 8) qvmp_autodbl_i8 = 1;
    if (symbol_size(qvmp_freal_, 4) == 8) qvmp_autodbl_r8 = 1;
    if (symbol_size(qvmp_fdble_, 8) == 16) qvmp_autodbl_r16 = 1;
}

namespace {
// Per thread, a bit for every index a routine code can hold: the binding of
// that routine is calling its C entry.
thread_local uint64_t out_calls[kOutCallWords];
} // namespace

OutCall::OutCall(int code) : index_(qvmp_code_index(code)) {
    uint64_t bit = uint64_t{1} << (index_ % 64);
    uint64_t &word = out_calls[index_ / 64];
    again_ = (word & bit) != 0;
    word |= bit;
}

OutCall::~OutCall() {
    if (!again_) out_calls[index_ / 64] &= ~(uint64_t{1} << (index_ % 64));
}

OutCallsAside::OutCallsAside(bool app) : app_(app) {
    if (!app_) return;
    std::memcpy(saved_, out_calls, sizeof saved_);
    std::memset(out_calls, 0, sizeof out_calls);
}

OutCallsAside::~OutCallsAside() {
    if (app_) std::memcpy(out_calls, saved_, sizeof saved_);
}

void *temp_alloc(size_t bytes) { return QVMP_MALLOC(bytes ? bytes : 1); }

void temp_free(void *p) {
    if (p) QVMP_FREE(p);
}

int put_text(char *out, size_t len, const char *text, int textlen) {
    size_t n = textlen > 0 ? static_cast<size_t>(textlen) : 0;
    if (n > len) {
        if (len == 1) {
            qvmp_printf("Character string is too short, possibly you specified a character array");
        }
        return QVMP_ERR_RESOURCE;
    }
    std::memcpy(out, text, n);
    qvmp_c2f_pad(out, len, n);
    return 0;
}

} // namespace qvmp::fbind
