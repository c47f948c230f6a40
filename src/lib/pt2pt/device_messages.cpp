// The routines of this subsystem that the device calls for its own exchanges
// over a communicator, set into its hooks when the library loads
// (qvmp/startup/hooks.h).
#include "qvmp/startup/hooks.h"
#include "qvmp_codes.h"

namespace {
const bool hooks_set = (qvmp::hooks::messages = {.send = TMPI_Send,
                                                  .recv = TMPI_Recv,
                                                  .sendrecv = TMPI_Sendrecv,
                                                  .isend_long = TMPI_LONG_Isend,
                                                  .recv_long = TMPI_LONG_Recv,
                                                  .get_count = TMPI_Get_count,
                                                  .wait = TMPI_Wait,
                                                  .cancel = TMPI_Cancel,
                                                  .request_free = TMPI_Request_free},
                        true);
} // namespace
