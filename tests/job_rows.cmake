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

# job_slots(test ranks): test runs a job of ranks ranks (anything but a
# positive count counts as one).  job_row calls it for every row; a test
# that starts a job without job_row (tests/tools) calls it too.
function(job_slots test ranks)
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

# Job ids name a job's shared segments in /dev/shm: a mark of this build tree
# keeps the jobs of two trees tested at once on one machine apart.
string(MD5 JOB_TREE_MARK "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${JOB_TREE_MARK}" 0 6 JOB_TREE_MARK)
set(JOB_PREFIX t${JOB_TREE_MARK})
set(JOB_RUN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/jobs/run_job.cmake)
set(JOB_HOSTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/hosts/netns.sh)

# job_row(name KEYWORD values... CMD program args...): one row of the job
# table, every job test's one form.  A row is one line, or a short block:
#
#   job_row(coll_args_3 NP 3 ENV MPI_FLAGS=Eon TIMEOUT 60 LABELS coll CMD ${COLL_ARGS})
#
# What the job is:
#   CMD prog args...  the program and its arguments
#   NP n              its ranks (mpirun -np n); "direct": CMD runs without
#                     mpirun (a job of one, or mpirun itself in CMD); "-":
#                     mpirun runs alone, with no words
#   OPTS words...     mpirun's options
#   ENV k=v...        the job's environment (the test's ENVIRONMENT)
#   RUN_ENV k=v...    set (k= unsets) by the run itself, for a job without mpirun
#   WRAPPER cmd...    a command that runs the row (it passes on its arguments)
# Variants, one test each, named name[_level][_mode]:
#   LEVELS l...       thread levels: multiple, or single (MPI_MT_FLAGS=single)
#   MODES m...        transport modes: mpirun's options JOB_MODE_OPT_<m>
#                     (tests/jobs/transport_jobs.cmake) before OPTS, and the
#                     label <m>
#   PLAIN_SHM         the mode shm adds nothing to the name
#   MODE m            the one mode m: its options and label, the name as given
# What it must do (tests/jobs/run_job.cmake checks it):
#   STATUS n          mpirun's exit status (0)
#   OUT re, ERR re    regular expressions that stdout and stderr match
#   LINE_RE re        every line of stdout matches; LINE_COUNT n: n lines
#   SIGNAL sig        mpirun is sent sig once a rank has said "waiting"
#   TIMEOUT s         CTest's bound (60); the run's own is 10 s less
# How CTest runs it:
#   LABELS l..., LOCK l... (RESOURCE_LOCK; "jobs": alone), COST n,
#   PASS re, FAIL re, SKIP re (PASS/FAIL/SKIP_REGULAR_EXPRESSION),
#   SKIP_CODE n, DISABLED bool (registered, not run, when true),
#   RANKS n           the ranks for CTest's processors, where NP, OPTS and
#                     CMD do not give them
# Other kinds of row:
#   HOSTS n           the job runs across n simulated hosts (test hosts.name,
#                     tests/hosts/netns.sh): CMD is the whole mpirun command,
#                     its words @HOSTS@, @HOST1@... name the hosts
#   SCRIPT file       the row runs the CMake script file (beside the row's
#                     file) instead of tests/jobs/run_job.cmake, with MPIRUN,
#                     JOBID, ROOT and DEFS k=v... defined: for rows that start
#                     and check their jobs in a way of their own (a quoted
#                     word of DEFS, "OPTS=a;b", stays one definition)
#   COMMAND cmd...    the test's whole command
#   JOBID id          the job id (default: from the tree's mark and the name)
function(job_row name)
  cmake_parse_arguments(PARSE_ARGV 1 R "PLAIN_SHM"
    "NP;MODE;SCRIPT;TIMEOUT;STATUS;OUT;ERR;LINE_RE;LINE_COUNT;SIGNAL;COST;PASS;FAIL;SKIP;SKIP_CODE;DISABLED;RANKS;HOSTS;JOBID"
    "CMD;OPTS;ENV;RUN_ENV;WRAPPER;LEVELS;MODES;LABELS;LOCK;COMMAND;DEFS")
  if(R_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "job_row(${name}): unknown words '${R_UNPARSED_ARGUMENTS}'")
  endif()
  # A list given as one quoted word ("a=1;b=2") is a list of its own words.
  foreach(key CMD OPTS ENV RUN_ENV WRAPPER LEVELS MODES LABELS LOCK)
    string(REPLACE "\\;" ";" R_${key} "${R_${key}}")
  endforeach()
  if(NOT DEFINED R_TIMEOUT)
    set(R_TIMEOUT 60)
  endif()
  if(NOT DEFINED R_STATUS)
    set(R_STATUS 0)
  endif()
  if(NOT R_LEVELS)
    set(R_LEVELS "-")
  endif()
  if(R_MODE)
    list(APPEND R_MODES ${R_MODE})
  endif()
  if(NOT R_MODES)
    set(R_MODES "-")
  endif()
  foreach(level IN LISTS R_LEVELS)
    foreach(mode IN LISTS R_MODES)
      set(test ${name})
      set(env ${R_ENV})
      set(opts ${R_OPTS})
      set(labels ${R_LABELS})
      if(NOT level STREQUAL "-")
        string(APPEND test _${level})
        if(level STREQUAL "single")
          list(APPEND env MPI_MT_FLAGS=single)
        endif()
      endif()
      if(NOT mode STREQUAL "-")
        if(NOT (mode STREQUAL "shm" AND R_PLAIN_SHM) AND NOT R_MODE)
          string(APPEND test _${mode})
        endif()
        set(opts ${JOB_MODE_OPT_${mode}} ${R_OPTS})
        list(APPEND labels ${mode})
      endif()
      _job_row_add(${test})
    endforeach()
  endforeach()
endfunction()

# One test of a row (the caller's variables: R_*, test, env, opts, labels).
macro(_job_row_add test)
  if(R_HOSTS)
    set(_t hosts.${test})
    list(PREPEND labels hosts)
    set(_id h${JOB_TREE_MARK}-${test})
    if(R_JOBID)
      set(_id ${R_JOBID})
    endif()
    add_test(NAME ${_t} COMMAND ${JOB_HOSTS_SCRIPT} ${R_HOSTS} ${R_CMD})
    set_tests_properties(${_t} PROPERTIES TIMEOUT ${R_TIMEOUT} SKIP_RETURN_CODE 77 LABELS "${labels}"
      ENVIRONMENT "MPI_ROOT=${CMAKE_BINARY_DIR};MPIRUN_JOBID=${_id};EXPECT_STATUS=${R_STATUS};EXPECT_OUT=${R_OUT};EXPECT_ERR=${R_ERR};${env}")
    # Without -np: -ppn on each host, or a rank per host.
    set(_dflt ${R_HOSTS})
    list(FIND R_CMD -ppn _at)
    if(_at GREATER -1)
      math(EXPR _at "${_at} + 1")
      list(GET R_CMD ${_at} _ppn)
      math(EXPR _dflt "${_ppn} * ${R_HOSTS}")
    endif()
    job_ranks(_ranks ${_dflt} ${R_CMD})
  else()
    set(_t job.${test})
    set(_id ${JOB_PREFIX}-${test})
    if(R_JOBID)
      set(_id ${R_JOBID})
    endif()
    if(R_COMMAND)
      add_test(NAME ${_t} COMMAND ${R_COMMAND})
    elseif(R_SCRIPT)
      # DEFS keeps a value's own list ("OPTS=a;b") as one definition.
      set(_defs)
      foreach(_d IN LISTS R_DEFS)
        string(REPLACE ";" "\\;" _d "-D${_d}")
        list(APPEND _defs "${_d}")
      endforeach()
      add_test(NAME ${_t}
        COMMAND ${CMAKE_COMMAND} -DMPIRUN=${MPIRUN} -DJOBID=${_id} -DROOT=${CMAKE_BINARY_DIR} ${_defs}
                -P ${CMAKE_CURRENT_SOURCE_DIR}/${R_SCRIPT})
    else()
      set(_extra)
      if(R_RUN_ENV)
        string(REPLACE ";" "\\;" _run_env "-DRUN_ENV=${R_RUN_ENV}")
        list(APPEND _extra "${_run_env}")
      endif()
      if(R_SIGNAL)
        list(APPEND _extra -DSIGNAL=${R_SIGNAL})
      endif()
      if(R_LINE_RE)
        list(APPEND _extra "-DLINE_RE=${R_LINE_RE}" -DLINE_COUNT=${R_LINE_COUNT})
      endif()
      add_test(NAME ${_t}
        COMMAND ${R_WRAPPER} ${CMAKE_COMMAND} -DMPIRUN=${MPIRUN} -DNP=${R_NP} "-DOPTS=${opts}"
                -DSTATUS=${R_STATUS} "-DOUT_RE=${R_OUT}" "-DERR_RE=${R_ERR}" -DJOBID=${_id}
                "-DCMD=${R_CMD}" -DROOT=${CMAKE_BINARY_DIR} -DROW_TIMEOUT=${R_TIMEOUT} ${_extra}
                -P ${JOB_RUN_SCRIPT})
    endif()
    set_tests_properties(${_t} PROPERTIES TIMEOUT ${R_TIMEOUT})
    if(labels)
      set_tests_properties(${_t} PROPERTIES LABELS "${labels}")
    endif()
    if(env)
      set_tests_properties(${_t} PROPERTIES ENVIRONMENT "${env}")
    endif()
    # A row without a count runs mpirun or a program itself: the count its
    # words give.
    job_ranks(_ranks 1 ${opts} ${R_CMD})
    if(R_NP MATCHES "^[0-9]+$")
      set(_ranks ${R_NP})
    endif()
  endif()
  if(R_RANKS)
    set(_ranks ${R_RANKS})
  endif()
  foreach(_p LOCK:RESOURCE_LOCK COST:COST PASS:PASS_REGULAR_EXPRESSION FAIL:FAIL_REGULAR_EXPRESSION
             SKIP:SKIP_REGULAR_EXPRESSION SKIP_CODE:SKIP_RETURN_CODE)
    string(REPLACE ":" ";" _p "${_p}")
    list(GET _p 0 _key)
    list(GET _p 1 _prop)
    if(DEFINED R_${_key} AND NOT R_${_key} STREQUAL "")
      set_tests_properties(${_t} PROPERTIES ${_prop} "${R_${_key}}")
    endif()
  endforeach()
  if(R_DISABLED)
    set_tests_properties(${_t} PROPERTIES DISABLED TRUE)
  endif()
  job_slots(${_t} ${_ranks})
endmacro()
