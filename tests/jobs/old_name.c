/* Runs MPI_Init and MPI_Finalize of the library file named by the first
 * argument, loaded at run time: under a former name of the library the
 * start-up warns (or, in the error mode, fails). */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    int (*init)(int *, char ***) = (int (*)(int *, char ***))dlsym(lib, "MPI_Init");
    int (*fin)(void) = (int (*)(void))dlsym(lib, "MPI_Finalize");
    if (!init || !fin) return 2;
    if (init(&argc, &argv) != 0) return 3;
    if (fin() != 0) return 4;
    printf("old name: finalized\n");
    return 0;
}
