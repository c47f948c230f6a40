/* A profiling library as users write them: it defines MPI_ names, counts the
 * calls and passes them on through the PMPI_ names.  Built as a shared library
 * that a Fortran program is linked with before the MPI library, or that the
 * job preloads.  The wide entries, which the bindings call in the 8-byte
 * INTEGER mode, count as their routine.  MPI_Barrier passes its call on
 * through the Fortran binding's profiling name instead, which then must not
 * come back here.  At MPI_Finalize each rank prints the counts and ends with
 * status 3 unless every routine was counted as often as the program calls
 * it: once, and twice for the two that a callback of the program calls again
 * from inside their own call. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

enum { INIT, COMM_RANK, COMM_SIZE, SEND, RECV, IRECV, ISEND, WAITALL, BARRIER, ALLREDUCE,
       COMM_SET_NAME, GET_PROCESSOR_NAME, COMM_DELETE_ATTR, COMM_CALL_ERRHANDLER, FINALIZE,
       NCOUNTED };
static const char *const names[NCOUNTED] = {
    "Init", "Comm_rank", "Comm_size", "Send", "Recv", "Irecv", "Isend", "Waitall", "Barrier",
    "Allreduce", "Comm_set_name", "Get_processor_name", "Comm_delete_attr",
    "Comm_call_errhandler", "Finalize"};
static const int wanted[NCOUNTED] = {[COMM_DELETE_ATTR] = 2, [COMM_CALL_ERRHANDLER] = 2};
static int counts[NCOUNTED];

/* The Fortran binding of MPI_BARRIER under its profiling name.  Its INTEGERs
 * are 4 or 8 bytes; an 8-byte cell serves both (its low word comes first). */
void pmpi_barrier_(long long *comm, long long *ierr);

int MPI_Init(int *argc, char ***argv)
{
    counts[INIT]++;
    return PMPI_Init(argc, argv);
}

int MPI_Comm_rank(MPI_Comm comm, int *rank)
{
    counts[COMM_RANK]++;
    return PMPI_Comm_rank(comm, rank);
}

int MPI_Comm_size(MPI_Comm comm, int *size)
{
    counts[COMM_SIZE]++;
    return PMPI_Comm_size(comm, size);
}

int MPI_Send(const void *buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm)
{
    counts[SEND]++;
    return PMPI_Send(buf, count, type, dest, tag, comm);
}

int MPI_SendL(const void *buf, long count, MPI_Datatype type, int dest, int tag, MPI_Comm comm)
{
    counts[SEND]++;
    return PMPI_SendL(buf, count, type, dest, tag, comm);
}

int MPI_Recv(void *buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
             MPI_Status *status)
{
    counts[RECV]++;
    return PMPI_Recv(buf, count, type, source, tag, comm, status);
}

int MPI_RecvL(void *buf, long count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
              MPI_Status *status)
{
    counts[RECV]++;
    return PMPI_RecvL(buf, count, type, source, tag, comm, status);
}

int MPI_Irecv(void *buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
              MPI_Request *request)
{
    counts[IRECV]++;
    return PMPI_Irecv(buf, count, type, source, tag, comm, request);
}

int MPI_IrecvL(void *buf, long count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
               MPI_Request *request)
{
    counts[IRECV]++;
    return PMPI_IrecvL(buf, count, type, source, tag, comm, request);
}

int MPI_Isend(const void *buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm,
              MPI_Request *request)
{
    counts[ISEND]++;
    return PMPI_Isend(buf, count, type, dest, tag, comm, request);
}

int MPI_IsendL(const void *buf, long count, MPI_Datatype type, int dest, int tag, MPI_Comm comm,
               MPI_Request *request)
{
    counts[ISEND]++;
    return PMPI_IsendL(buf, count, type, dest, tag, comm, request);
}

int MPI_Waitall(int count, MPI_Request *requests, MPI_Status *statuses)
{
    counts[WAITALL]++;
    return PMPI_Waitall(count, requests, statuses);
}

int MPI_Barrier(MPI_Comm comm)
{
    counts[BARRIER]++;
    long long fcomm = PMPI_Comm_c2f(comm), ierr = 0;
    pmpi_barrier_(&fcomm, &ierr);
    return (int)ierr;
}

int MPI_Allreduce(const void *sendbuf, void *recvbuf, int count, MPI_Datatype type, MPI_Op op,
                  MPI_Comm comm)
{
    counts[ALLREDUCE]++;
    return PMPI_Allreduce(sendbuf, recvbuf, count, type, op, comm);
}

int MPI_AllreduceL(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type, MPI_Op op,
                   MPI_Comm comm)
{
    counts[ALLREDUCE]++;
    return PMPI_AllreduceL(sendbuf, recvbuf, count, type, op, comm);
}

int MPI_Comm_set_name(MPI_Comm comm, const char *name)
{
    counts[COMM_SET_NAME]++;
    return PMPI_Comm_set_name(comm, name);
}

int MPI_Get_processor_name(char *name, int *len)
{
    counts[GET_PROCESSOR_NAME]++;
    return PMPI_Get_processor_name(name, len);
}

int MPI_Comm_delete_attr(MPI_Comm comm, int keyval)
{
    counts[COMM_DELETE_ATTR]++;
    return PMPI_Comm_delete_attr(comm, keyval);
}

int MPI_Comm_call_errhandler(MPI_Comm comm, int code)
{
    counts[COMM_CALL_ERRHANDLER]++;
    return PMPI_Comm_call_errhandler(comm, code);
}

static int contents_and_clocks_wrong(int rank);

int MPI_Finalize(void)
{
    counts[FINALIZE]++;
    int rank = -1, wrong = 0;
    PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
    for (int i = 0; i < NCOUNTED; i++) {
        int want = wanted[i] ? wanted[i] : 1;
        if (counts[i] != want) {
            printf("rank %d: profile WRONG: MPI_%s counted %d times, not %d\n", rank, names[i],
                   counts[i], want);
            wrong++;
        }
    }
    wrong += contents_and_clocks_wrong(rank);
    if (!wrong) printf("rank %d: profile ok, %d routines counted as called\n", rank, NCOUNTED);
    fflush(stdout);
    int rc = PMPI_Finalize();
    if (wrong) exit(3);
    return rc;
}

/* ---- MPI_TYPE_GET_CONTENTS and the clocks ------------------------------
 * The program calls MPI_TYPE_GET_CONTENTS once, on a type with one datatype
 * in its contents, and MPI_WTIME and MPI_WTICK once each: the profiler sees
 * MPI_Type_get_contents and MPI_Wtick once each, and never MPI_Type_c2f,
 * which the program does not call (the binding converts the datatypes it
 * hands back by the profiling name), nor MPI_Wtime (MPI_WTIME reads the
 * clock itself). */
static int contents_count, c2f_count, wtime_count, wtick_count;

int MPI_Type_get_contents(MPI_Datatype type, int max_integers, int max_addresses, int max_datatypes,
                          int *integers, MPI_Aint *addresses, MPI_Datatype *datatypes)
{
    contents_count++;
    return PMPI_Type_get_contents(type, max_integers, max_addresses, max_datatypes, integers,
                                  addresses, datatypes);
}

MPI_Fint MPI_Type_c2f(MPI_Datatype type)
{
    c2f_count++;
    return PMPI_Type_c2f(type);
}

double MPI_Wtime(void)
{
    wtime_count++;
    return PMPI_Wtime();
}

double MPI_Wtick(void)
{
    wtick_count++;
    return PMPI_Wtick();
}

/* Called by MPI_Finalize above: the number of wrong counts, each printed. */
static int contents_and_clocks_wrong(int rank)
{
    const struct { const char *name; int got, want; } row[] = {
        {"Type_get_contents", contents_count, 1}, {"Type_c2f", c2f_count, 0},
        {"Wtime", wtime_count, 0}, {"Wtick", wtick_count, 1}};
    int wrong = 0;
    for (unsigned i = 0; i < sizeof row / sizeof row[0]; i++) {
        if (row[i].got != row[i].want) {
            printf("rank %d: profile WRONG: MPI_%s counted %d times, the program called it %d times\n",
                   rank, row[i].name, row[i].got, row[i].want);
            wrong++;
        }
    }
    if (!wrong) printf("rank %d: contents and clocks ok\n", rank);
    return wrong;
}
