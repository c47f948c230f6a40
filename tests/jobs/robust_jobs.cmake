# Faults of the library's own checks: leak checking, bad arguments and
# handles, bad settings.  Each row is one job_test (tests/jobs/CMakeLists.txt).

add_executable(leak_check leak_check.c)
target_link_libraries(leak_check PRIVATE mtvxmpi)

# A correct program under leak checking: exit 0 and not one leak line, in
# every transport mode.
foreach(level l L)
  foreach(mode ${JOB_MODES})
    set(test leak_clean_${level}_${mode})
    job_test(${test} 3 "${JOB_MODE_OPT_${mode}}" 0 "" "" 60 $<TARGET_FILE:leak_check> clean)
    set_tests_properties(job.${test} PROPERTIES ENVIRONMENT "MPI_FLAGS=${level}" LABELS "${mode}"
      FAIL_REGULAR_EXPRESSION "[Ll]eak|Unmatched|isn't freed")
  endforeach()
endforeach()
# A datatype never freed: reported with its size and allocating site; under L
# the report ends the process.
set(leak_line "Memory leak: Block 0x[0-9a-f]+: Size [0-9]+ \\(dtype_[a-z]+\\.cpp, [0-9]+\\).*Total memory leak: [0-9]+ bytes")
job_test(leak_type_l 2 "" 0 "${leak_line}" "" 60 $<TARGET_FILE:leak_check> type)
job_test(leak_type_L 2 "" 1 "${leak_line}" "" 60 $<TARGET_FILE:leak_check> type)
set_tests_properties(job.leak_type_l PROPERTIES ENVIRONMENT "MPI_FLAGS=l")
set_tests_properties(job.leak_type_L PROPERTIES ENVIRONMENT "MPI_FLAGS=L")
# A receive left posted: the request list, and under L the job ends with 16.
job_test(leak_irecv_l 2 "" 0 "" "Unmatched receive request \\(0x[0-9a-f]+\\): src=[0-9-]+ tag=77" 60
  $<TARGET_FILE:leak_check> irecv)
job_test(leak_irecv_L 2 "" 16 "" "Unmatched receive request.*tag=77" 60
  $<TARGET_FILE:leak_check> irecv)
set_tests_properties(job.leak_irecv_l PROPERTIES ENVIRONMENT "MPI_FLAGS=l")
set_tests_properties(job.leak_irecv_L PROPERTIES ENVIRONMENT "MPI_FLAGS=L")

# Bad arguments and handles with and without argument checking: errors of
# their class, nothing delivered, nothing left in the engine, no hang.
add_executable(bad_args bad_args.c)
target_link_libraries(bad_args PRIVATE mtvxmpi)
p2p_job(bad_args bad_args 2 "" 60)
p2p_job(bad_args_checked bad_args 2 "MPI_FLAGS=Eon" 60)

# MPI_LASTUSEDCODE follows the user classes and codes; MPI_Error_class reads it.
add_executable(user_errors user_errors.c)
target_link_libraries(user_errors PRIVATE mtvxmpi)
job_test(user_errors 2 "" 0 "user errors: ok" "" 30 $<TARGET_FILE:user_errors>)

# The Fortran sentinel cells and their copies.
add_executable(sentinels sentinels.c)
target_link_libraries(sentinels PRIVATE mtvxmpi ${CMAKE_DL_LIBS})
job_test(sentinels 2 "" 0 "sentinels: ok" "" 30 $<TARGET_FILE:sentinels>)
job_test(sentinels_relative 2 "" 0 "sentinels: ok" "" 30 $<TARGET_FILE:sentinels> relative)
set_tests_properties(job.sentinels_relative PROPERTIES ENVIRONMENT "MPI_FLAGS=i")

# A fragment size whose slice would pass the reach of shared offsets: a clear
# error naming the variable, its value and the sizes that work.
job_test(fragsize_too_large 1 "" 1 ""
  "VXMP_FRAGSIZE=70000000: fragments of [0-9]+ bytes make a shared slice of [0-9]+ bytes per process, beyond the 2 GB that shared offsets reach; use a value from 1 to [0-9]+"
  60 $<TARGET_FILE:leak_check> clean)
set_tests_properties(job.fragsize_too_large PROPERTIES ENVIRONMENT "VXMP_FRAGSIZE=70000000")

# The internal entry "MPI Break Mesg" (it has no exported name), between
# peers on TCP, whose receiver handles break messages.
add_executable(internal_entries internal_entries.cpp)
target_link_libraries(internal_entries PRIVATE mtvxmpi_internal)
add_dependencies(internal_entries gen_entries)
job_test(break_mesg 2 "--no-shm" 0 "break message: ok" "" 60 $<TARGET_FILE:internal_entries>)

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
job_test(old_name_warns 1 "" 0 "old name: finalized" "${old_warning}" 30 $<TARGET_FILE:old_name> ${old_lib})
set_tests_properties(job.old_name_warns PROPERTIES ENVIRONMENT "VXMPI_QVCOMPAT=warn")
job_test(old_name_error 1 "" 1 ""
  "${old_warning}.*Error: 'libmtvxmpi.so' library compatibility error detected, failing." 30
  $<TARGET_FILE:old_name> ${old_lib})
set_tests_properties(job.old_name_error PROPERTIES ENVIRONMENT "VXMPI_QVCOMPAT=error")
job_test(old_name_nowarn 1 "" 0 "old name: finalized" "" 30 $<TARGET_FILE:old_name> ${old_lib})
set_tests_properties(job.old_name_nowarn PROPERTIES ENVIRONMENT "VXMPI_QVCOMPAT=nowarn"
  FAIL_REGULAR_EXPRESSION "deprecated")
job_test(own_name_quiet 1 "" 0 "old name: finalized" "" 30 $<TARGET_FILE:old_name> $<TARGET_FILE:mtvxmpi>)
set_tests_properties(job.own_name_quiet PROPERTIES FAIL_REGULAR_EXPRESSION "deprecated")

# Freed and forged handles of operators, communicators, windows, infos, error
# handlers and keyvals: refused with their class and never read, with and
# without argument checking, in every transport mode.
add_executable(freed_handles freed_handles.c)
target_link_libraries(freed_handles PRIVATE mtvxmpi)
foreach(check off on)
  foreach(mode ${JOB_MODES})
    set(test freed_handles_${check}_${mode})
    # TCP-only jobs have no one-sided service: no windows there.
    set(args "")
    if(mode STREQUAL "tcp")
      set(args nowin)
    endif()
    job_test(${test} 2 "${JOB_MODE_OPT_${mode}}" 0 "freed handles: ok" "" 60
      $<TARGET_FILE:freed_handles> ${args})
    set_tests_properties(job.${test} PROPERTIES LABELS "${mode}" ENVIRONMENT "MPI_FLAGS=E${check}")
  endforeach()
endforeach()
