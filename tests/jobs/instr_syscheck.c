/* The system check ends the process inside MPI_Init (or inside
 * VXMPI_System_Check): reaching the program's own code after MPI_Init is a
 * failure, shown by exit status 3.  INSTR_SYSCHECK_CALL=before calls
 * VXMPI_System_Check first; =after calls it once MPI_Init has returned. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int VXMPI_System_Check(int argc, char **argv);

int main(int argc, char **argv) {
    const char *call = getenv("INSTR_SYSCHECK_CALL");
    if (call && !strcmp(call, "before")) VXMPI_System_Check(argc, argv);
    MPI_Init(&argc, &argv);
    if (call && !strcmp(call, "after")) {
        VXMPI_System_Check(argc, argv);
        return 4; /* never reached */
    }
    printf("instr_syscheck: the program ran after MPI_Init\n");
    MPI_Finalize();
    return 3;
}
