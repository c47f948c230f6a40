/* A Fortran binding reports what its C entry reports: the same error code,
 * routine bits included, for the same (bad or good) arguments, also for the
 * routines whose C implementation this build may lack. */
#include <mpi.h>
#include <stdio.h>

void mpi_send_();
void mpi_comm_size_();
void mpi_type_size_();
void mpi_barrier_();
void mpi_bcast_();
void mpi_allreduce_();
void mpi_comm_dup_();
void mpi_comm_split_();
void mpi_comm_free_();
void mpi_op_free_();
void mpi_get_count_();
void mpi_comm_compare_();
void mpi_reduce_local_();
void mpi_attr_delete_();
void mpi_comm_spawn_();
void mpi_comm_spawn_multiple_();
void mpi_win_fence_();
void mpi_put_();
void mpi_alloc_mem_();
extern int mpi_f_argv_null_, mpi_f_argvs_null_, mpi_f_errcodes_ignore_;

static int bad;

static void same(const char *what, MPI_Fint fortran, int c) {
    if (fortran != c) {
        printf("%s: binding %#x, C entry %#x\n", what, (unsigned)fortran, (unsigned)c);
        bad++;
    }
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Fint ierr, world = 0, badh = 12345, one = 1, zero = 0, tint = 15, sum = 5, out, none = -1;
    int buf[4] = {1, 2, 3, 4}, res[4], size;
    MPI_Status st = {0};

    mpi_send_(buf, &one, &tint, &zero, &zero, &badh, &ierr);
    same("send, bad communicator", ierr, MPI_Send(buf, 1, MPI_INTEGER, 0, 0, MPI_COMM_NULL));
    mpi_comm_size_(&badh, &out, &ierr);
    same("comm_size, bad communicator", ierr, MPI_Comm_size(MPI_COMM_NULL, &size));
    mpi_type_size_(&badh, &out, &ierr);
    same("type_size, bad datatype", ierr, MPI_Type_size(MPI_DATATYPE_NULL, &size));
    mpi_op_free_(&none, &ierr);
    MPI_Op op = MPI_OP_NULL;
    same("op_free, null operator", ierr, MPI_Op_free(&op));
    mpi_get_count_(&st, &badh, &out, &ierr);
    same("get_count, bad datatype", ierr, MPI_Get_count(&st, MPI_DATATYPE_NULL, &size));
    mpi_comm_compare_(&world, &world, &out, &ierr);
    same("comm_compare", ierr, MPI_Comm_compare(MPI_COMM_WORLD, MPI_COMM_WORLD, &size));
    mpi_attr_delete_(&world, &badh, &ierr);
    same("attr_delete, bad keyval", ierr, MPI_Attr_delete(MPI_COMM_WORLD, 12345));

    /* collectives and communicator constructors */
    mpi_barrier_(&badh, &ierr);
    same("barrier, bad communicator", ierr, MPI_Barrier(MPI_COMM_NULL));
    mpi_barrier_(&world, &ierr);
    same("barrier", ierr, MPI_Barrier(MPI_COMM_WORLD));
    mpi_bcast_(buf, &one, &tint, &zero, &world, &ierr);
    same("bcast", ierr, MPI_Bcast(buf, 1, MPI_INTEGER, 0, MPI_COMM_WORLD));
    mpi_allreduce_(buf, res, &one, &tint, &sum, &world, &ierr);
    same("allreduce", ierr, MPI_Allreduce(buf, res, 1, MPI_INTEGER, MPI_SUM, MPI_COMM_WORLD));
    mpi_reduce_local_(buf, res, &one, &tint, &sum, &ierr);
    same("reduce_local", ierr, MPI_Reduce_local(buf, res, 1, MPI_INTEGER, MPI_SUM));
    MPI_Fint fdup = -7;
    MPI_Comm cdup = MPI_COMM_NULL;
    mpi_comm_dup_(&world, &fdup, &ierr);
    same("comm_dup", ierr, MPI_Comm_dup(MPI_COMM_WORLD, &cdup));
    if (ierr == 0) {
        mpi_comm_free_(&fdup, &ierr);
        same("comm_free", ierr, MPI_Comm_free(&cdup));
        if (fdup != -1) bad++;
    } else if (fdup != -1) {
        printf("a failed comm_dup left %d\n", fdup);
        bad++;
    }
    MPI_Fint color = 0, fsplit = -7;
    MPI_Comm csplit = MPI_COMM_NULL;
    mpi_comm_split_(&world, &color, &zero, &fsplit, &ierr);
    same("comm_split", ierr, MPI_Comm_split(MPI_COMM_WORLD, 0, 0, &csplit));
    if (ierr == 0) {
        mpi_comm_free_(&fsplit, &ierr);
        MPI_Comm_free(&csplit);
    }

    /* spawning with a bad communicator; one-sided routines with a bad window */
    char cmd[4] = {'p', 'r', 'o', 'g'};
    MPI_Comm ic = MPI_COMM_NULL;
    mpi_comm_spawn_(cmd, &mpi_f_argv_null_, &one, &none, &zero, &badh, &out,
                    &mpi_f_errcodes_ignore_, &ierr, (size_t)4, (size_t)1);
    same("comm_spawn, bad communicator", ierr,
         MPI_Comm_spawn("prog", MPI_ARGV_NULL, 1, MPI_INFO_NULL, 0, MPI_COMM_NULL, &ic,
                        MPI_ERRCODES_IGNORE));
    char *cmds[1] = {cmd};
    int procs = 1;
    MPI_Info infos[1] = {MPI_INFO_NULL};
    mpi_comm_spawn_multiple_(&one, cmd, &mpi_f_argvs_null_, &one, &none, &zero, &badh, &out,
                             &mpi_f_errcodes_ignore_, &ierr, (size_t)4, (size_t)1);
    same("comm_spawn_multiple, bad communicator", ierr,
         MPI_Comm_spawn_multiple(1, cmds, MPI_ARGVS_NULL, &procs, infos, 0, MPI_COMM_NULL, &ic,
                                 MPI_ERRCODES_IGNORE));
    mpi_win_fence_(&zero, &badh, &ierr);
    same("win_fence, bad window", ierr, MPI_Win_fence(0, MPI_WIN_NULL));
    MPI_Aint disp = 0, size0 = 0;
    mpi_put_(buf, &one, &tint, &zero, &disp, &one, &tint, &badh, &ierr);
    same("put, bad window", ierr, MPI_Put(buf, 1, MPI_INTEGER, 0, 0, 1, MPI_INTEGER, MPI_WIN_NULL));
    MPI_Aint fbase = 0;
    void *cbase = NULL;
    mpi_alloc_mem_(&size0, &none, &fbase, &ierr);
    same("alloc_mem of 0 bytes", ierr, MPI_Alloc_mem(0, MPI_INFO_NULL, &cbase));
    MPI_Finalize();
    printf("codes: %d wrong\n", bad);
    return bad != 0;
}
