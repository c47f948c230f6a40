// The Fortran bindings' re-entry marks (qvmp::fbind::OutCall), as the
// call-out guard (qvmp::mt::CallOut) sets them aside.
#pragma once
#include "qvmp/routines.h"

#include <cstdint>

namespace qvmp::fbind {

// Words of the per-thread marks: a bit for every index a routine code holds.
constexpr int kOutCallWords = (qvmp_code_index(-1) + 1) / 64;

// While application code runs inside a binding's call (a callback, an error
// handler), the calls it makes are the program's own: a binding it enters
// takes the MPI_ name even for the routine that runs it.  When app, this
// thread's marks are cleared for the scope and put back at its end.
class OutCallsAside {
  public:
    explicit OutCallsAside(bool app);
    ~OutCallsAside();
    OutCallsAside(const OutCallsAside &) = delete;
    OutCallsAside &operator=(const OutCallsAside &) = delete;

  private:
    bool app_;
    uint64_t saved_[kOutCallWords];
};

} // namespace qvmp::fbind
