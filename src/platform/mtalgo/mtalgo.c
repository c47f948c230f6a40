/*
 * The stand-in collective-algorithm library, loaded by libmtvxmpi.so from
 * $MPI_ROOT/lib/libmtalgo.so.  It offers the nine entry points at API version
 * 2 and always chooses the built-in algorithm that the message-passing library
 * hands it.
 *
 * Test variants are built from this file with one of these definitions:
 *   MTALGO_DECLINE      attempt 0 of every collective declines; later
 *                       attempts get the built-in algorithm
 *   MTALGO_FORCE_BCAST  a forced algorithm for Bcast (collective id 7)
 *   MTALGO_VERSION=n    reports API version n
 *   MTALGO_NO_TABLE_PRINT  lacks libalgo_table_print
 */
#include <stdio.h>
#include <stddef.h>

#ifndef MTALGO_VERSION
#define MTALGO_VERSION 2
#endif

#define NCOLL 17
#define ALGO_DECLINED 0x3ffffffe

typedef void (*algo_fn)(void); /* generic: cast to the collective's signature */

static algo_fn *builtin;

/* For the tests to read: calls of libalgo_call_algo_inits by phase, and the
   attempt number libalgo_get_func_ptr was last asked for. */
int mtalgo_inits_calls[4];
int mtalgo_last_attempt = -1;

int libalgo_get_api_version(void) { return MTALGO_VERSION; }

/* Declines whatever it is called with; the caller passes arguments this
   function ignores, which the C calling convention allows. */
int mtalgo_decline(void) { return ALGO_DECLINED; }

/* The forced Bcast of the force variant: it does nothing and succeeds. */
int mtalgo_forced_bcast(void *buffer, long count, void *datatype, int root, void *comm)
{
    (void)buffer; (void)count; (void)datatype; (void)root; (void)comm;
    return 0;
}

algo_fn libalgo_get_func_ptr(int collid, int attempt, int comm_size, int bytes)
{
    (void)comm_size; (void)bytes;
    mtalgo_last_attempt = attempt;
    if (collid < 0 || collid >= NCOLL || !builtin) return NULL;
#ifdef MTALGO_DECLINE
    if (attempt == 0) return (algo_fn)mtalgo_decline;
#endif
    return builtin[collid];
}

int libalgo_initialize(algo_fn *force_algov, algo_fn *failsafeptrs)
{
    int i;
    builtin = failsafeptrs;
    for (i = 0; i < NCOLL; i++) force_algov[i] = NULL;
#ifdef MTALGO_FORCE_BCAST
    force_algov[7] = (algo_fn)mtalgo_forced_bcast;
#endif
    return 0;
}

int libalgo_call_algo_inits(void *comm, int phase)
{
    (void)comm;
    if (phase >= 0 && phase < 4) mtalgo_inits_calls[phase]++;
    return 0;
}

int libalgo_load_data_table(void *comm, int flag)
{
    (void)comm; (void)flag;
    return 0;
}

#ifndef MTALGO_NO_TABLE_PRINT
void libalgo_table_print(int collid, int level)
{
    if (level < 0)
        printf("Collective algorithms: built-in set for every collective\n");
    else
        printf("  collective %d: built-in\n", collid);
    fflush(stdout);
}
#endif

int libalgo_gendata(void *arg1, void *arg2, int mode)
{
    (void)arg1; (void)arg2; (void)mode;
    return 0;
}

int libalgo_build_algo_table(void) { return 0; }

void libalgo_disable_unused_algos(void) {}
