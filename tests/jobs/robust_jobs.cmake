# Faults of the library's own checks: leak checking, bad arguments and
# handles, bad settings.  Each row is one job_row (tests/job_rows.cmake).

add_executable(leak_check leak_check.c)
target_link_libraries(leak_check PRIVATE mtvxmpi)

# A correct program under leak checking: exit 0 and not one leak line, in
# every transport mode.
set(LEAK_CLEAN MODES ${JOB_MODES} NP 3 FAIL "[Ll]eak|Unmatched|isn't freed" CMD $<TARGET_FILE:leak_check> clean)
job_row(leak_clean_l ENV MPI_FLAGS=l ${LEAK_CLEAN})
job_row(leak_clean_L ENV MPI_FLAGS=L ${LEAK_CLEAN})
# A datatype never freed: reported with its size and allocating site; under L
# the report ends the process.
set(leak_line "Memory leak: Block 0x[0-9a-f]+: Size [0-9]+ \\(dtype_[a-z]+\\.cpp, [0-9]+\\).*Total memory leak: [0-9]+ bytes")
job_row(leak_type_l NP 2 OUT "${leak_line}" ENV MPI_FLAGS=l CMD $<TARGET_FILE:leak_check> type)
job_row(leak_type_L NP 2 STATUS 1 OUT "${leak_line}" ENV MPI_FLAGS=L CMD $<TARGET_FILE:leak_check> type)
# A receive left posted: the request list, and under L the job ends with 16.
job_row(leak_irecv_l NP 2 ERR "Unmatched receive request \\(0x[0-9a-f]+\\): src=[0-9-]+ tag=77" ENV MPI_FLAGS=l
  CMD $<TARGET_FILE:leak_check> irecv)
job_row(leak_irecv_L NP 2 STATUS 16 ERR "Unmatched receive request.*tag=77" ENV MPI_FLAGS=L
  CMD $<TARGET_FILE:leak_check> irecv)

# Bad arguments and handles with and without argument checking: errors of
# their class, nothing delivered, nothing left in the engine, no hang.
add_executable(bad_args bad_args.c)
target_link_libraries(bad_args PRIVATE mtvxmpi)
job_row(p2p_bad_args ${P2P_EACH} NP 2 CMD $<TARGET_FILE:bad_args>)
job_row(p2p_bad_args_checked ${P2P_EACH} NP 2 ENV MPI_FLAGS=Eon CMD $<TARGET_FILE:bad_args>)

# A rank's error line begins with the program's name (its file name, not the
# whole path), also where MPI_Init was given no argument vector: a C program
# that passes none, and every Fortran program (fortran_jobs.cmake builds one).
add_executable(progname progname.c)
target_link_libraries(progname PRIVATE mtvxmpi)
set(PROGNAME_ROW NP 1 STATUS 6)
set(progname_line ": Rank 0:0: MPI_Send: Invalid rank")
job_row(progname_c_argv ${PROGNAME_ROW} ERR "(^|[^/])progname${progname_line}"
  CMD $<TARGET_FILE:progname> argv)
job_row(progname_c_no_argv ${PROGNAME_ROW} ERR "(^|[^/])progname${progname_line}"
  CMD $<TARGET_FILE:progname>)
if(FERRNAME)
  job_row(progname_fortran ${PROGNAME_ROW} ERR "(^|[^/])f_errname_i4${progname_line}" CMD ${FERRNAME})
endif()
# The same program under a path of at least 560 bytes (a copy in a deep
# directory of the build tree), started by its full path: it starts, with
# and without the argument vector, and is named by its file name.
set(deep_dir ${CMAKE_CURRENT_BINARY_DIR}/deep)
string(LENGTH "${deep_dir}/progname" deep_len)
math(EXPR deep_fill "560 - ${deep_len}")
while(deep_fill GREATER 0)
  math(EXPR deep_n "${deep_fill} - 1")
  if(deep_n GREATER 200)
    set(deep_n 200)
  elseif(deep_n LESS 1)
    set(deep_n 1)
  endif()
  string(REPEAT "d" ${deep_n} deep_part)
  string(APPEND deep_dir /${deep_part})
  math(EXPR deep_fill "${deep_fill} - ${deep_n} - 1")
endwhile()
add_custom_command(TARGET progname POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${deep_dir}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:progname> ${deep_dir}/progname)
job_row(progname_long_path_argv ${PROGNAME_ROW} MODES shm tcp daemon ERR "(^|[^/])progname${progname_line}"
  CMD ${deep_dir}/progname argv)
job_row(progname_long_path_no_argv ${PROGNAME_ROW} MODES shm tcp daemon ERR "(^|[^/])progname${progname_line}"
  CMD ${deep_dir}/progname)

# MPI_LASTUSEDCODE follows the user classes and codes; MPI_Error_class reads it.
add_executable(user_errors user_errors.c)
target_link_libraries(user_errors PRIVATE mtvxmpi)
job_row(user_errors NP 2 OUT "user errors: ok" TIMEOUT 30 CMD $<TARGET_FILE:user_errors>)

# The Fortran sentinel cells and their copies.
add_executable(sentinels sentinels.c)
target_link_libraries(sentinels PRIVATE mtvxmpi ${CMAKE_DL_LIBS})
job_row(sentinels NP 2 OUT "sentinels: ok" TIMEOUT 30 CMD $<TARGET_FILE:sentinels>)
job_row(sentinels_relative NP 2 OUT "sentinels: ok" TIMEOUT 30 ENV MPI_FLAGS=i
  CMD $<TARGET_FILE:sentinels> relative)

# A fragment size whose slice would pass the reach of shared offsets: a clear
# error naming the variable, its value and the sizes that work.
job_row(fragsize_too_large NP 1 STATUS 1 ENV VXMP_FRAGSIZE=70000000 CMD $<TARGET_FILE:leak_check> clean
  ERR "VXMP_FRAGSIZE=70000000: fragments of [0-9]+ bytes make a shared slice of [0-9]+ bytes per process, beyond the 2 GB that shared offsets reach; use a value from 1 to [0-9]+")

# The internal entry "MPI Break Mesg" (it has no exported name), between
# peers on TCP, whose receiver handles break messages.
add_executable(internal_entries internal_entries.cpp)
target_link_libraries(internal_entries PRIVATE mtvxmpi_internal)
add_dependencies(internal_entries gen_entries)
job_row(break_mesg NP 2 OPTS --no-shm OUT "break message: ok" CMD $<TARGET_FILE:internal_entries>)

# The library loaded under a former file name: a warning to relink, and in the
# compatibility mode "error" a failed start-up; under its own name, nothing.
add_executable(old_name old_name.c)
target_link_libraries(old_name PRIVATE ${CMAKE_DL_LIBS})
set(old_lib ${CMAKE_CURRENT_BINARY_DIR}/compat/libqvmpi.so)
add_custom_target(old_name_link ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/compat
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:mtvxmpi> ${old_lib})
add_dependencies(old_name_link mtvxmpi)
set(old_warning "Warning: using \\(deprecated\\) 'libqvmpi.so'.  Please relink\n         your application with 'libmtvxmpi.so' moving forward.")
set(OLD_NAME TIMEOUT 30 CMD $<TARGET_FILE:old_name>)
job_row(old_name_warns NP 1 OUT "old name: finalized" ERR "${old_warning}"
  ENV VXMPI_QVCOMPAT=warn ${OLD_NAME} ${old_lib})
job_row(old_name_error NP 1 STATUS 1 ENV VXMPI_QVCOMPAT=error ${OLD_NAME} ${old_lib}
  ERR "${old_warning}.*Error: 'libmtvxmpi.so' library compatibility error detected, failing.")
job_row(old_name_nowarn NP 1 OUT "old name: finalized" ENV VXMPI_QVCOMPAT=nowarn
  FAIL "deprecated" ${OLD_NAME} ${old_lib})
job_row(own_name_quiet NP 1 OUT "old name: finalized" FAIL "deprecated" ${OLD_NAME} $<TARGET_FILE:mtvxmpi>)

# Freed and forged handles of operators, communicators, groups, windows, infos, error
# handlers and keyvals: refused with their class and never read, with and
# without argument checking, in every transport mode.
add_executable(freed_handles freed_handles.c)
target_link_libraries(freed_handles PRIVATE mtvxmpi)
# TCP-only jobs have no one-sided service: no windows there.
set(FREED NP 2 OUT "freed handles: ok")
foreach(check off on)
  job_row(freed_handles_${check} MODES shm daemon ENV MPI_FLAGS=E${check} ${FREED} CMD $<TARGET_FILE:freed_handles>)
  job_row(freed_handles_${check} MODES tcp ENV MPI_FLAGS=E${check} ${FREED} CMD $<TARGET_FILE:freed_handles> nowin)
endforeach()
