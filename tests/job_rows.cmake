# How CTest runs job tests side by side.  Every job has its own job id, and
# with it its own segments, device fabrics and files, so jobs may run at
# once; what they share is the machine.  A job's ranks decide whether they
# are oversubscribed from the processors they see, so a job test holds one
# CTest processor per rank (PROCESSORS): `ctest -jN` then never runs more
# ranks than N at once, and a job of N ranks or more runs alone.
#
# A row that must run alone whatever its size (one whose result depends on
# timing, or that changes something of the whole machine) says so with
# RESOURCE_LOCK jobs: at the end of its directory every test holding that
# lock is made RUN_SERIAL, so no other test runs beside it.  Other locks keep
# their usual meaning (big_memory: one such row at a time).

# job_row(test ranks): test runs a job of ranks ranks (anything but a
# positive count counts as one).  Every row function calls it.
function(job_row test ranks)
  if(NOT ranks MATCHES "^[1-9][0-9]*$")
    set(ranks 1)
  endif()
  set_tests_properties(${test} PROPERTIES PROCESSORS ${ranks})
  get_property(pass DIRECTORY PROPERTY VXMPI_JOB_ROWS_ALONE SET)
  if(NOT pass)
    set_property(DIRECTORY PROPERTY VXMPI_JOB_ROWS_ALONE TRUE)
    cmake_language(DEFER CALL job_rows_alone)
  endif()
endfunction()

# job_ranks(var default command...): the ranks the mpirun command line
# starts, the sum of its -np and -n counts (one per program of a job of
# several), or default where it gives none.
function(job_ranks var default)
  set(sum 0)
  set(take OFF)
  foreach(a IN LISTS ARGN)
    if(take AND a MATCHES "^[0-9]+$")
      math(EXPR sum "${sum} + ${a}")
    endif()
    set(take OFF)
    if(a STREQUAL "-np" OR a STREQUAL "-n")
      set(take ON)
    endif()
  endforeach()
  if(sum EQUAL 0)
    set(sum ${default})
  endif()
  set(${var} ${sum} PARENT_SCOPE)
endfunction()

# The rows of this directory that hold the lock "jobs" run alone.
function(job_rows_alone)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} RESOURCE_LOCK locks)
    if("jobs" IN_LIST locks)
      set_tests_properties(${t} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endfunction()
