// The RDMA transport's global record and the operation table of "no device".
// The record is zero at load except its operation table, whose every slot
// names a function that refuses, so that nothing calls through a null slot
// before a device's load operation has filled the table.
#include "qvmp/rdma/rdma.h"

namespace {

int refuse_init(int, int, int) { return -1; }
int refuse_void() { return -1; }
int refuse_gatherinfo(void *, int) { return -1; }
int refuse_proc(qvmp_proc *) { return -1; }
int no_size() { return 0; }
int refuse_key_to_handle(void *, void *, const void *, size_t, int) { return -1; }
int refuse_handle_to_key(const void *, void **, void *, size_t *, int *) { return -1; }
int refuse_register(void *, size_t, int, int, qvmp_proc *, void *) { return -1; }
int refuse_deregister(void *, int) { return -1; }
int cannot_send(qvmp_proc *) { return 0; }
int refuse_desc(qvmp_rdmaslot *) { return -1; }
int refuse_poll(int) { return -1; }
int refuse_req(qvmp_req *) { return -1; }
int refuse_test(qvmp_req *, int, int *) { return -1; }
int refuse_xfer(void *, long, void *, int, int, qvmp_comm *, int, void *) { return 16; }
int refuse_sendrecv(const void *, long, void *, int, int, void *, long, void *, int, int, qvmp_comm *, void *) {
    return 16;
}

constexpr qvmp_rdmadev_ops none_ops = {
    .init = refuse_init,
    .finalize = refuse_void,
    .gatherinfo = refuse_gatherinfo,
    .connectproc = refuse_proc,
    .disconnectproc = refuse_proc,
    .pinhandle_size = no_size,
    .key_size = no_size,
    .key_to_handle = refuse_key_to_handle,
    .handle_to_key = refuse_handle_to_key,
    .reg = refuse_register,
    .dereg = refuse_deregister,
    .cansend = cannot_send,
    .send_longfrag = refuse_desc,
    .send_short = refuse_desc,
    .putget = refuse_desc,
    .atomic = refuse_desc,
    .poll = refuse_poll,
    .post_recv = refuse_desc,
    .send = refuse_req,
    .recv = refuse_req,
    .test = refuse_test,
    .xfer = refuse_xfer,
    .sendrecv = refuse_sendrecv,
};

constexpr qvmp_rdma_record initial_record() {
    qvmp_rdma_record r{};
    r.ops = none_ops;
    return r;
}

} // namespace

const qvmp_rdmadev_ops qvmp_rdmadev_none = none_ops;

extern "C" {
constinit qvmp_rdma_record qvmp_rdma_globals = initial_record();
}
