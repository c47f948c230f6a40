# Fortran job tests: fixed-form programs that include mpif.h, built at build
# time through the tree's mpif77 with no other flags, once with default
# INTEGERs and once with -fdefault-integer-8 (the 8-byte mode).  Each
# fortran_job: test name, ranks, environment (a ;-list, quoted; @WIDTH@ in it
# becomes the row's INTEGER width, 4 or 8), timeout, sources; it builds the
# two programs and adds a job_row for each.  A program prints
# "<name> ok" and exits 0, or exits non-zero on a wrong result.
#
# The rows that need the topologies are registered with
# VXMPI_FORTRAN_TOPO_JOBS.
option(VXMPI_FORTRAN_JOBS "Build and run the Fortran job tests (needs gfortran)" ON)
option(VXMPI_FORTRAN_TOPO_JOBS
  "Run the Fortran job tests that need the topology routines" ON)

find_program(VXMPI_GFORTRAN gfortran)
# A sanitizer build's library needs the sanitizer's run time loaded first.
if(VXMPI_FORTRAN_JOBS AND VXMPI_GFORTRAN AND NOT VXMPI_ASAN)
  set(FDIR ${CMAKE_CURRENT_SOURCE_DIR}/fortran)
  set(MPIF77 ${CMAKE_BINARY_DIR}/bin/mpif77)

  # A row: its program built in both widths and run in each.  A row whose C
  # routines this build may lack is given with fortran_job_when: its programs
  # are built either way and run only when the option is on.  The programs
  # named here run below thread level 3 too (rows ..._single_i4 and _i8),
  # where blocking calls keep the global lock while they wait.
  set(FORTRAN_SINGLE f_p2p f_complete)
  function(fortran_job name np env timeout)
    fortran_job_when(ON ${name} ${np} "${env}" ${timeout} ${ARGN})
  endfunction()
  function(fortran_job_when run name np env timeout)
    set(srcs)
    foreach(s ${ARGN})
      list(APPEND srcs ${FDIR}/${s})
    endforeach()
    foreach(width 4 8)
      set(prog ${CMAKE_CURRENT_BINARY_DIR}/${name}_i${width})
      set(flags)
      if(width EQUAL 8)
        set(flags -fdefault-integer-8)
      endif()
      add_custom_command(OUTPUT ${prog}
        COMMAND ${MPIF77} ${flags} -I${FDIR} -o ${prog} ${srcs}
        DEPENDS ${srcs} ${FDIR}/fcheck.h mtvxmpi gen_entries ${MPIF77}
        COMMENT "Compiling the Fortran job ${name}_i${width}")
      add_custom_target(fjob_${name}_i${width} ALL DEPENDS ${prog})
      if(run)
        string(REPLACE "@WIDTH@" "${width}" wenv "${env}")
        job_row(fortran_${name}_i${width} NP ${np} OUT "${name} ok, integer kind +${width}" ENV ${wenv}
          TIMEOUT ${timeout} CMD ${prog})
        if(name IN_LIST FORTRAN_SINGLE)
          job_row(fortran_${name}_single_i${width} NP ${np} OUT "${name} ok, integer kind +${width}"
            ENV ${wenv} MPI_MT_FLAGS=single TIMEOUT ${timeout} CMD ${prog})
        endif()
      endif()
    endforeach()
  endfunction()

  # mpif.h read as free form, built by mpif90, run by mpiexec with -n.
  job_row(fortran_mpif90_mpiexec RANKS 2 PASS "free-form hello from 2 ranks"
    COMMAND sh -c "\"$1\" -o \"$2\" \"$3\" && \"$4\" -n 2 \"$2\""
            sh ${CMAKE_BINARY_DIR}/bin/mpif90 ${CMAKE_CURRENT_BINARY_DIR}/f_hello
            ${FDIR}/f_hello.f90 ${CMAKE_BINARY_DIR}/bin/mpiexec)

  # fortran_program(name source words...): the program name (in this
  # directory, target fjob_<name>) built by mpif77 from one source, with the
  # words after it (compiler flags, link inputs before the library).
  function(fortran_program name src)
    set(prog ${CMAKE_CURRENT_BINARY_DIR}/${name})
    add_custom_command(OUTPUT ${prog}
      COMMAND ${MPIF77} -o ${prog} ${FDIR}/${src} ${ARGN}
      DEPENDS ${FDIR}/${src} mtvxmpi gen_entries ${MPIF77}
      COMMENT "Compiling the Fortran job ${name}")
    add_custom_target(fjob_${name} ALL DEPENDS ${prog})
  endfunction()

  # A rank that stops without MPI_FINALIZE ends the job, as from C.
  fortran_program(f_unfinalized f_unfinalized.f)
  job_row(fortran_unfinalized NP 2 STATUS 1 ERR "rank 1 \\(pid [0-9]+\\) exited without calling MPI_Finalize"
    CMD ${CMAKE_CURRENT_BINARY_DIR}/f_unfinalized)

  # The program of the Fortran row of the table of program names
  # (robust_jobs.cmake).
  fortran_program(f_errname_i4 f_errname.f)
  set(FERRNAME ${CMAKE_CURRENT_BINARY_DIR}/f_errname_i4)

  fortran_job(f_env 2 "MPI_FLAGS=Eon" 60 f_env.f fcheck.f)
  fortran_job(f_wtime 2 "" 60 f_wtime.f fcheck.f)
  fortran_job(f_p2p 2 "" 60 f_p2p.f fcheck.f)
  fortran_job(f_complete 2 "" 60 f_complete.f fcheck.f)
  fortran_job(f_dtype 2 "" 60 f_dtype.f fcheck.f)
  fortran_job(f_attr 2 "MPI_FLAGS=Eon" 60 f_attr.f fcheck.f)
  fortran_job(f_dtype2 2 "" 60 f_dtype2.f fcheck.f)
  fortran_job(f_dtype3 2 "MPI_FLAGS=Eon" 60 f_dtype3.f fcheck.f)
  fortran_job(f_bottom 2 "" 60 f_bottom.f fcheck.f)
  fortran_job(f_named 2 "" 60 f_named.f fcheck.f)
  fortran_job(f_ctypes 2 "" 60 f_ctypes.f fcheck.f)
  fortran_job(f_group 3 "" 60 f_group.f fcheck.f)
  fortran_job(f_info 2 "" 60 f_info.f fcheck.f)
  if(VXMPI_FORTRAN_TOPO_JOBS)
    fortran_job(f_topo 4 "" 90 f_topo.f fcheck.f)
  endif()
  fortran_job(f_coll 4 "" 90 f_coll.f fcheck.f)
  fortran_job(f_comm 4 "MPI_FLAGS=Eon" 90 f_comm.f fcheck.f)
  fortran_job(f_spawn 2 "" 120 f_spawn.f fcheck.f)
  fortran_job(f_win 3 "" 90 f_win.f fcheck.f)
  # The profile times and records the calls made from Fortran, at thread
  # level 3 and below it, each width to a report of its own.
  set(FINSTR ${CMAKE_CURRENT_BINARY_DIR}/instr_out)
  file(MAKE_DIRECTORY ${FINSTR}/i4 ${FINSTR}/i8)
  fortran_job(f_instr 2 "MPI_INSTR=${FINSTR}/i@WIDTH@/f_instr" 60 f_instr.f fcheck.f)
  fortran_job(f_instr_single 2 "MPI_INSTR=${FINSTR}/i@WIDTH@/f_instr_single:cpu;MPI_MT_FLAGS=single" 60
    f_instr.f fcheck.f)

  # A profiling library that defines MPI_ names and calls the PMPI_ ones sees
  # each routine the Fortran program calls once, in both INTEGER widths,
  # whether the program was linked with it before the MPI library or the job
  # preloads it.  Its MPI_Barrier goes on through the Fortran binding's
  # profiling name, which must reach the C entry without coming back.  A
  # Fortran delete callback and error handler that call the routine that
  # runs them are counted too.
  add_library(fbind_profile SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fbind_profile.c)
  target_link_libraries(fbind_profile PRIVATE mtvxmpi)
  set_target_properties(fbind_profile PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(FPROFILE_OK "profile ok, 15 routines counted as called.*profile ok, 15 routines")
  foreach(width 4 8)
    set(flags)
    if(width EQUAL 8)
      set(flags -fdefault-integer-8)
    endif()
    fortran_program(f_profile_i${width} f_profile.f ${flags})
    fortran_program(f_profile_linked_i${width} f_profile.f ${flags} -Wl,--no-as-needed
      $<TARGET_FILE:fbind_profile> -Wl,-rpath,$<TARGET_FILE_DIR:fbind_profile>)
    add_dependencies(fjob_f_profile_linked_i${width} fbind_profile)
    job_row(fortran_profile_linked_i${width} NP 2 OUT "${FPROFILE_OK}"
      CMD ${CMAKE_CURRENT_BINARY_DIR}/f_profile_linked_i${width})
    job_row(fortran_profile_preload_i${width} NP 2 OPTS -genv LD_PRELOAD $<TARGET_FILE:fbind_profile>
      OUT "${FPROFILE_OK}" CMD ${CMAKE_CURRENT_BINARY_DIR}/f_profile_i${width})
  endforeach()
endif()

# From C: the names of every binding, the sentinel cells, and the codes the
# bindings report compared with their C entries'.
add_executable(fbind_exports fbind_exports.c)
target_link_libraries(fbind_exports PRIVATE mtvxmpi dl)
# The cells' Fortran names carry no size (a program's COMMON block sets its
# own), so this C program reaches them through the GOT rather than by copy.
target_compile_options(fbind_exports PRIVATE -fPIC)
target_include_directories(fbind_exports PRIVATE ${CMAKE_BINARY_DIR}/gen)
add_dependencies(fbind_exports gen_entries)
job_row(fortran_exports NP 1 OUT "names checked, 0 wrong" CMD $<TARGET_FILE:fbind_exports>)
add_executable(fbind_codes fbind_codes.c)
target_link_libraries(fbind_codes PRIVATE mtvxmpi)
target_compile_options(fbind_codes PRIVATE -fPIC)
job_row(fortran_codes NP 2 OUT "codes: 0 wrong" ENV MPI_FLAGS=Eon CMD $<TARGET_FILE:fbind_codes>)
