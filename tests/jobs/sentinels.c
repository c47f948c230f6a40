/* The Fortran sentinel cells: eight words holding -1, in order, each at the
 * start of its own 32-byte slot (a Fortran COMMON block's alignment), each under its
 * thirteen names, and the copies MPI_Init fills (qvmp_f_mpi_bottom ...): with
 * MPI_FLAGS=i an address is taken relative to the MPI_BOTTOM cell. */
#define _GNU_SOURCE
#include "p2p_util.h"

#include <ctype.h>
#include <dlfcn.h>
#include <stdint.h>

extern void *qvmp_f_mpi_bottom, *qvmp_f_mpi_in_place, *qvmp_f_mpi_unweighted;

static const char *cells[8] = {"bottom",     "status_ignore", "statuses_ignore", "errcodes_ignore",
                               "in_place",   "argv_null",     "argvs_null",      "unweighted"};

static void upper(char *s) {
    for (; *s; s++) *s = (char)toupper((unsigned char)*s);
}

int main(int argc, char **argv) {
    /* The names are looked up in the library itself: a program that uses one
     * of them from C may hold a copy of that cell in its own data. */
    void *lib = dlopen("libmtvxmpi.so.1", RTLD_NOW | RTLD_NOLOAD);
    CHECK(lib != NULL);
    int *base = (int *)dlsym(lib, "MPI_F_BOTTOM");
    CHECK(base != NULL);
    CHECK(((uintptr_t)base & 31) == 0);
    for (int i = 0; i < 8; i++) {
        char lower[64], up[64], name[80];
        snprintf(lower, sizeof lower, "mpi_f_%s", cells[i]);
        snprintf(up, sizeof up, "%s", lower);
        upper(up);
        const char *forms[6] = {"%s", "%s_", "%s__", "_C%s", "_C%s_", "_C%s__"};
        for (int f = 0; f < 12; f++) {
            snprintf(name, sizeof name, forms[f % 6], f < 6 ? up : lower);
            int *p = (int *)dlsym(lib, name);
            if (p != base + 8 * i) fprintf(stderr, "%s at %p, expected %p\n", name, (void *)p, (void *)(base + 8 * i));
            CHECK(p == base + 8 * i);
        }
        snprintf(name, sizeof name, "qvmp_mpi_%s", cells[i]);
        CHECK(dlsym(lib, name) == base + 8 * i);
        CHECK(base[8 * i] == -1);
    }
    CHECK(MPI_F_BOTTOM == -1 && MPI_F_UNWEIGHTED == -1);

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &p2p_rank);
    CHECK(qvmp_f_mpi_bottom == (void *)&MPI_F_BOTTOM);
    CHECK(qvmp_f_mpi_in_place == (void *)&MPI_F_IN_PLACE);
    CHECK(qvmp_f_mpi_unweighted == (void *)&MPI_F_UNWEIGHTED);
    if (argc > 1 && strcmp(argv[1], "relative") == 0) {
        MPI_Aint a = -1;
        OK(MPI_Get_address(&MPI_F_BOTTOM, &a));
        CHECK(a == 0);
        OK(MPI_Get_address(&p2p_rank, &a));
        CHECK(a == (MPI_Aint)((char *)&p2p_rank - (char *)&MPI_F_BOTTOM));
    }
    OK(MPI_Finalize());
    if (p2p_rank == 0) printf("sentinels: ok\n");
    return 0;
}
