# How CTest runs job tests side by side.  Every job has its own job id, and
# with it its own segments, device fabrics and files, so jobs may run at
# once; what they share is the machine's processors and memory.
#
# A job test holds CTest processors (PROCESSORS) for the ranks it keeps busy:
# one per rank, two at most.  Ranks spin only while the job has a processor
# each (mpirun compares its ranks with the processors it may use); on a
# machine with fewer processors than a job's ranks they are oversubscribed
# and give way to each other, so a larger job loads a small machine no more
# than a pair does.  Counting every rank instead makes each job of three or more
# ranks wait until `ctest -j4` is otherwise idle: those hundreds of rows then
# run one at a time at the end.
#
# A row runs alone (RUN_SERIAL) when its job has JOB_ROW_ALONE_RANKS ranks or
# more, or when it holds RESOURCE_LOCK jobs: the way a row says that its
# result depends on timing or that it needs the whole machine.  At the end of
# its directory every test holding that lock is made RUN_SERIAL, so rows
# that other branches add with it need nothing more.  Other locks keep their
# usual meaning (big_memory: one such row at a time, beside small jobs).
set(JOB_ROW_MAX_PROCESSORS 2)
set(JOB_ROW_ALONE_RANKS 8)

# job_row(test ranks): test runs a job of ranks ranks (anything but a
# positive count counts as one).  Every row function calls it.
function(job_row test ranks)
  if(NOT ranks MATCHES "^[1-9][0-9]*$")
    set(ranks 1)
  endif()
  set(procs ${ranks})
  if(procs GREATER JOB_ROW_MAX_PROCESSORS)
    set(procs ${JOB_ROW_MAX_PROCESSORS})
  endif()
  set_tests_properties(${test} PROPERTIES PROCESSORS ${procs})
  if(NOT ranks LESS JOB_ROW_ALONE_RANKS)
    set_tests_properties(${test} PROPERTIES RUN_SERIAL TRUE)
  endif()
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
