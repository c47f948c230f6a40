// The pack engine: moves typed data between a user buffer (address, count,
// datatype) and a contiguous byte stream, natively or in external32.  Every
// transport uses it for buffers that are not one contiguous block.
//
// - qvmp_pack / qvmp_unpack: whole-buffer walks.  A contiguous datatype is
//   one memcpy in the native representation.
// - qvmp_dtchunk: a resumable walk, at most n bytes per call, that keeps its
//   place in a cursor (qvmp_pkstate) so that a transport can fill or drain one
//   fragment at a time.  The cursor's owner provides the frame array (eight
//   inline frames suffice for depth <= 8; deeper types need dt_depth frames).
// - qvmp_dtcpy: same-layout copy; qvmp_typecopy: copy between two different
//   typed layouts, streaming through a 4096-byte buffer of the call's own.
//
// None of these take a lock or keep state of their own: they touch only
// their arguments and the cursor they are given, so any thread that owns the
// cursor may call them.  Lengths and results are bytes (long); -1 is failure.
// A packed result that does not fit prints "Here %d\n" on standard output and
// returns -1; callers turn -1 into 527.
#pragma once
#include "qvmp/dtype.h"

struct qvmp_proc;

// One level of a cursor.
struct qvmp_pkframe {
    qvmp_dtype *dt; // the datatype this level walks
    char *base;     // address of the current item in the user buffer
    long count;     // items still to do at this level, the current one included
    long index;     // block of the current item to visit next
};

// A cursor over (buffer, count, datatype).
struct qvmp_pkstate {
    qvmp_pkframe *frames; // frame array of the owner
    char *run;            // next byte of the open contiguous run
    int top;              // top frame; -1 once everything has moved
    int capacity;         // frames in the array (the datatype's depth at least)
    long left;            // bytes still to move in the open run; 0: no run open
};

constexpr int QVMP_PK_INLINE_FRAMES = 8;
constexpr long QVMP_TYPECOPY_STAGE = 4096;

// Starts a cursor at frame 0 = {type, buf, count, 0}.  frames must hold at
// least max(type->dt_depth, 1) frames.
inline void qvmp_pkstate_start(qvmp_pkstate *st, qvmp_pkframe *frames, int capacity,
                               const void *buf, long count, qvmp_dtype *type) {
    st->frames = frames;
    st->run = nullptr;
    st->top = 0;
    st->capacity = capacity;
    st->left = 0;
    frames[0] = {type, static_cast<char *>(const_cast<void *>(buf)), count, 0};
}

extern "C" {
// Packs count items into out (capacity bytes).  tflag and peer are the
// transport's and change nothing; external != 0 writes external32.
// Returns the bytes written or -1.
long qvmp_pack(const void *src, long count, qvmp_dtype *type, void *out, long capacity,
               int tflag, int external, qvmp_proc *peer);
// Unpacks at most len bytes into count items.  Returns bytes consumed or -1;
// a short input is not an error.
long qvmp_unpack(const void *in, long len, void *dst, long count, qvmp_dtype *type, int tflag,
                 int external, qvmp_proc *peer);
long qvmp_pack_std(const void *src, long count, qvmp_dtype *type, void *out, long capacity,
                   int tflag, int external);
long qvmp_pack_proc(const void *src, long count, qvmp_dtype *type, void *out, long capacity,
                    int tflag, int external, qvmp_proc *peer);
long qvmp_unpack_std(const void *in, long len, void *dst, long count, qvmp_dtype *type,
                     int tflag, int external);
long qvmp_unpack_proc(const void *in, long len, void *dst, long count, qvmp_dtype *type,
                      int tflag, int external, qvmp_proc *peer);

// Moves at most n bytes: direction 0 from the typed memory into buf,
// otherwise from buf into the typed memory.  Returns the bytes moved (0 once
// the cursor is finished) or -1 (a null buffer address met in a run).
// flag is the transport's and has no effect.
long qvmp_dtchunk(qvmp_pkstate *st, void *buf, long n, int flag, int direction);

// Copies count items between two buffers laid out by the same datatype.
void qvmp_dtcpy(const void *src, void *dst, long count, qvmp_dtype *type);

// Copies (sbuf, scount, stype) into (dbuf, dcount, dtype).  0 done; 14 the
// source is larger than the destination (nothing written); 144 no memory for
// a frame array; 527 a chunk did not move fully; 1 a contiguous shortcut
// failed.  A smaller source fills only the first bytes of the destination.
int qvmp_typecopy(const void *sbuf, long scount, qvmp_dtype *stype, void *dbuf, long dcount,
                  qvmp_dtype *dtype);
int qvmp_sbuf2rbuf(const void *sbuf, long scount, qvmp_dtype *stype, void *dbuf, long dcount,
                   qvmp_dtype *dtype);

// Non-zero when the datatype is contiguous (its flags masked with 0x2).
int qvmp_dtiscontig(qvmp_dtype *type);

// Byte order.  Each works at any alignment; source and destination may be
// the same place.  Counts of 0 or less do nothing.
void qvmp_swap4(const void *src, void *dst);
unsigned int qvmp_swap4_value(unsigned int v);
void qvmp_swap8(const void *src, void *dst);
void qvmp_swap16(const void *src, void *dst);
void qvmp_swap2_array(void *p, long n);
void qvmp_swap4_array(void *p, long n);
void qvmp_swap8_array(void *p, long n);
void qvmp_swap16_array(void *p, long n);
}

// External32 conversion of count elements of one basic code (the basic
// branch of the engine).  Pack writes count * extsize bytes; unpack reads
// n = min(count * extsize, len) bytes and converts every element it received
// whole (a trailing part element is not written).  Both return the stream
// bytes, or -1 for a null buffer.
long qvmp_ext32_pack(const void *src, long count, int code, void *out);
long qvmp_ext32_unpack(const void *in, long len, void *dst, long count, int code);
