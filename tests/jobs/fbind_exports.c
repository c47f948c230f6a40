/* The Fortran names: every binding under all of its names at one address,
 * each routine's C entry present beside them, and the sentinel cells seen
 * from C as the bindings see them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <mpi.h>
#include <stdio.h>
#include <string.h>

struct group {
    unsigned code;
    const char *c_name;
    const char *names[14];
};

static const struct group groups[] = {
#include "fortran_names.inc"
};

extern int mpi_f_bottom_, mpi_f_status_ignore_, mpi_f_statuses_ignore_, mpi_f_in_place_;
void mpi_get_address_();
void mpi_isend_();
void mpi_recv_();
void mpi_waitall_();

int main(int argc, char **argv) {
    int bad = 0, n = 0;
    for (size_t g = 0; g < sizeof groups / sizeof groups[0]; g++) {
        void *first = NULL;
        for (int i = 0; i < 14 && groups[g].names[i]; i++) {
            void *p = dlsym(RTLD_DEFAULT, groups[g].names[i]);
            n++;
            if (!p) {
                printf("missing: %s\n", groups[g].names[i]);
                bad++;
            } else if (first && p != first) {
                printf("%s is not at the address of %s\n", groups[g].names[i], groups[g].names[0]);
                bad++;
            }
            if (!first) first = p;
        }
        if (groups[g].c_name[0] && !dlsym(RTLD_DEFAULT, groups[g].c_name)) {
            printf("missing C entry %s\n", groups[g].c_name);
            bad++;
        }
    }
    const char *cells[] = {"mpi_f_bottom_", "mpi_f_status_ignore_", "mpi_f_statuses_ignore_",
                           "mpi_f_errcodes_ignore_", "mpi_f_in_place_", "mpi_f_argv_null_",
                           "mpi_f_argvs_null_", "mpi_f_unweighted_"};
    for (int i = 0; i < 8; i++) {
        if (!dlsym(RTLD_DEFAULT, cells[i])) {
            printf("missing sentinel %s\n", cells[i]);
            bad++;
        }
    }
    if (dlsym(RTLD_DEFAULT, "mpi_f_bottom_") != (void *)&mpi_f_bottom_) {
        printf("mpi_f_bottom_ seen at two addresses\n");
        bad++;
    }

    /* The cells as the bindings see them, passed from C. */
    MPI_Init(&argc, &argv);
    MPI_Fint ierr = -1, one = 1, tag = 3, self = 1, ty = 15 /* MPI_INTEGER */, req, two = 2;
    MPI_Aint addr = -1;
    mpi_get_address_(&mpi_f_bottom_, &addr, &ierr);
    if (ierr != 0 || addr != 0) {
        printf("address of the bottom cell: %ld (ierr %d)\n", (long)addr, ierr);
        bad++;
    }
    int x = 7, y = 0, ignored = mpi_f_status_ignore_;
    MPI_Fint zero = 0;
    mpi_isend_(&x, &one, &ty, &zero, &tag, &self, &req, &ierr);
    mpi_recv_(&y, &one, &ty, &zero, &tag, &self, &mpi_f_status_ignore_, &ierr);
    if (ierr != 0 || y != 7 || mpi_f_status_ignore_ != ignored) {
        printf("receive with the status-ignore cell: ierr %d y %d\n", ierr, y);
        bad++;
    }
    MPI_Fint reqs[2] = {req, -1};
    mpi_waitall_(&two, reqs, &mpi_f_statuses_ignore_, &ierr);
    if (ierr != 0 || reqs[0] != -1) {
        printf("waitall with the statuses-ignore cell: ierr %d req %d\n", ierr, reqs[0]);
        bad++;
    }
    MPI_Finalize();
    printf("%d names checked, %d wrong\n", n, bad);
    return bad != 0;
}
