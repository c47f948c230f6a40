/* The trace switches and the identifier extensions: a run without MPI_INSTR
 * accepts the switches and records nothing; the world communicator is id 0,
 * the self communicator 7; every datatype's id is -1; MPI_Pcontrol accepts
 * any level. */
#include <mpi.h>
#include <stdio.h>

static int failures = 0;

static void expect(int cond, const char *what) {
    if (!cond) {
        fprintf(stderr, "instr_trace: %s\n", what);
        failures++;
    }
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    int id = 99;
    expect(MPIQV_Comm_id(MPI_COMM_WORLD, &id) == 0 && id == 0, "world id");
    expect(MPIQV_Comm_id(MPI_COMM_SELF, &id) == 0 && id == 7, "self id");
    int rc = MPIQV_Comm_id(MPI_COMM_NULL, &id);
    expect((rc & 0x3fff) == 133, "null communicator refused");
    rc = MPIQV_Comm_id(MPI_COMM_WORLD, NULL);
    expect((rc & 0x3fff) == 524, "null id pointer refused");
    id = 99;
    expect(MPIQV_Type_id(MPI_INT, &id) == 0 && id == -1, "MPI_INT id");
    MPI_Datatype vec;
    MPI_Type_vector(3, 1, 2, MPI_DOUBLE, &vec);
    MPI_Type_commit(&vec);
    id = 99;
    expect(MPIQV_Type_id(vec, &id) == 0 && id == -1, "derived type id");
    MPI_Type_free(&vec);
    rc = MPIQV_Type_id(MPI_INT, NULL);
    expect((rc & 0x3fff) == 524, "null type id pointer refused");
    expect(MPIQV_Trace_off() == 0, "trace off");
    expect(MPIQV_Trace_on() == 0, "trace on");
    expect(MPI_Pcontrol(0) == 0 && MPI_Pcontrol(1) == 0 && MPI_Pcontrol(-5, 3) == 0, "pcontrol");
    MPI_Finalize();
    if (failures == 0) printf("instr_trace: ok\n");
    return failures != 0;
}
