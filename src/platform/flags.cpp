// Settings of the MPI_FLAGS options, at their load values.
#include "qvmp/flags.h"

extern "C" {
int qvmp_flmemleak = 0;
int qvmp_flinteroperate = 0;
int qvmp_mtmix = 0;
int qvmp_usept2pt = 0;
int qvmp_flsig = -1;
int qvmp_flsigto = -1;
int qvmp_flheartbeat = 0;
int qvmp_dlib = 0;
}

qvmp_flag_settings qvmp_flags = {};
