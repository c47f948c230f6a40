# Instrumentation job tests: the trace switches, the identifier extensions
# and the profile report.  Each row: test name, program, ranks, environment
# (a ;-list, quoted), timeout in seconds, then the program's arguments.  A
# program exits non-zero on any wrong result.
set(INSTR_PROGRAMS instr_trace instr_report instr_syscheck)
foreach(prog ${INSTR_PROGRAMS})
  add_executable(${prog} ${prog}.c)
  target_link_libraries(${prog} PRIVATE mtvxmpi)
endforeach()

# The same report checks, built against the library's internal interface
# for the mid-run report, which the library does not export.
add_executable(instr_report_internal instr_report.c)
target_compile_definitions(instr_report_internal PRIVATE INSTR_INTERNAL)
target_link_libraries(instr_report_internal PRIVATE mtvxmpi_internal)
add_dependencies(instr_report_internal gen_entries)

function(instr_job name prog np env timeout)
  job_test(instr_${name} ${np} "" 0 "" "" ${timeout} $<TARGET_FILE:${prog}> ${ARGN})
  if(env)
    set_tests_properties(job.instr_${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

instr_job(trace instr_trace 2 "" 60)
instr_job(trace_checked instr_trace 2 "MPI_FLAGS=Eon" 60)
instr_job(trace_single instr_trace 1 "MPI_MT_FLAGS=single" 60)

# instr_check(name program ranks environment status stdout-regex stderr-regex
#             timeout [args...]): a row that also checks status and output.
function(instr_check name prog np env status out_re err_re timeout)
  job_test(instr_${name} ${np} "" ${status} "${out_re}" "${err_re}" ${timeout}
           $<TARGET_FILE:${prog}> ${ARGN})
  if(env)
    set_tests_properties(job.instr_${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

# The reports go to a directory of their own; the programs read them back.
set(INSTR_OUT ${CMAKE_CURRENT_BINARY_DIR}/instr_out)
file(MAKE_DIRECTORY ${INSTR_OUT})
set(R ${INSTR_OUT})

instr_job(report_pattern instr_report 3 "MPI_INSTR=${R}/pattern" 90
  pattern ${R}/pattern.instr)
instr_job(report_pattern_single instr_report 3 "MPI_INSTR=${R}/single;MPI_MT_FLAGS=single" 90
  pattern ${R}/single.instr single)
instr_job(report_api instr_report 3 "MPI_INSTR=${R}/api:api" 120 api ${R}/api.instr)
instr_job(report_nb instr_report 2 "MPI_INSTR=${R}/nb:nb" 60 columns ${R}/nb.instr
  " Rank   Routine        Statistic         Calls" 0)
instr_job(report_cpu instr_report 2 "MPI_INSTR=${R}/cpu:cpu" 60 columns ${R}/cpu.instr
  " Rank   Routine        Statistic         Calls    Overhead(ms)    Blocking(ms)    CPU Time(ms)" 1)
instr_job(report_cpu_nb instr_report 2 "MPI_INSTR=${R}/cpunb:nb:cpu:nb" 60 columns ${R}/cpunb.instr
  " Rank   Routine        Statistic         Calls    CPU Time(ms)" 1)
instr_job(report_rd instr_report 2 "MPI_INSTR=${R}/rd:rd" 60 reorder ${R}/rd.instr)
instr_job(report_names_rank instr_report 2 "MPI_INSTR=${R}/r%r" 60 exists ${R}/r0.instr)
instr_job(report_names_percent instr_report 2 "MPI_INSTR=${R}/a%%b" 60 exists ${R}/a%b.instr)
instr_job(report_names_host instr_report 2 "MPI_INSTR=${R}/x%h" 60 exists ${R}/x%h.instr)
# MPIQV_LP_Bcast records through the by-reference recorder once an outside
# tool enables its row; the mid-run report of one process.
instr_job(lp_bcast_off instr_report 3 "MPI_INSTR=${R}/lpboff" 60 lp_bcast ${R}/lpboff.instr)
instr_job(lp_bcast_on instr_report 3 "MPI_INSTR=${R}/lpbon" 60 lp_bcast ${R}/lpbon.instr on)
instr_job(snapshot instr_report_internal 2 "MPI_INSTR=${R}/snap" 60 snapshot ${R}/snap.instr)
instr_job(snapshot_api instr_report_internal 2 "MPI_INSTR=${R}/snapapi:api" 90 snapshot
  ${R}/snapapi.instr api)
# The report is written once every process has entered MPI_Finalize: the
# time rank 0 waited there for a late rank 1 is part of its MPI_Finalize row.
instr_job(report_after_sync instr_report 2 "MPI_INSTR=${R}/late" 60 late ${R}/late.instr)
job_test(instr_report_after_sync_ha 2 "--ha" 0 "late ok" "" 60 $<TARGET_FILE:instr_report> late
  ${R}/lateha.instr)
set_tests_properties(job.instr_report_after_sync_ha PROPERTIES ENVIRONMENT "MPI_INSTR=${R}/lateha")
instr_job(trace_counts instr_report 2 "MPI_INSTR=${R}/trace" 60 trace ${R}/trace.instr)
instr_job(trace_off_option instr_report 2 "MPI_INSTR=${R}/toff:off" 60 trace ${R}/toff.instr)
instr_job(trace_off_only instr_report 2 "MPI_INSTR=${R}/tonly:off" 60 off_only ${R}/tonly.instr)
# An existing file under :nc, and a report that cannot be opened: every rank
# skips the report and finishes normally.
instr_check(report_noclobber instr_report 2 "MPI_INSTR=${R}/keep:nc" 0 "keep ok"
  "MPI_INSTR: Output file already exists.*File: ${R}/keep.instr" 60 keep ${R}/keep.instr)
# Report files are never opened through a symbolic link another user could
# have planted, :nc keeps an existing .reorder file too, and in a directory
# that others may write into an existing report is never overwritten.
instr_check(report_planted_link instr_report 2 "MPI_INSTR=${R}/planted" 0 ""
  "MPI_INSTR: Cannot open output file: Too many levels of symbolic links" 60
  planted ${R}/planted.instr ${R}/planted.instr)
instr_check(report_planted_reorder instr_report 2 "MPI_INSTR=${R}/plantrd:rd" 0 ""
  "MPI_INSTR: Cannot open reorder file: Too many levels of symbolic links" 60
  planted ${R}/plantrd.instr ${R}/plantrd.reorder)
instr_check(report_noclobber_reorder instr_report 2 "MPI_INSTR=${R}/keeprd:nc:rd" 0 "keep ok"
  "MPI_INSTR: Reorder file already exists" 60 keep ${R}/keeprd.reorder)
instr_check(report_shared_dir instr_report 2 "MPI_INSTR=${R}/shared/s" 0 "keep ok"
  "MPI_INSTR: Output file already exists.*File: ${R}/shared/s.instr" 60 keep ${R}/shared/s.instr 1777)
instr_check(report_unwritable instr_report 3 "MPI_INSTR=/dev/null/sub/p:rd" 0 "absent ok"
  "MPI_INSTR: Cannot open output file: Not a directory.*File: /dev/null/sub/p.instr" 60
  absent /dev/null/sub/p.instr)
instr_check(option_l instr_report 2 "MPI_INSTR=${R}/l:l" 0 ""
  "Warning: instrument CPU lock is not supported on this multi-cpu system" 60 exists ${R}/l.instr)
# Start-up refuses a missing prefix and unknown options.
instr_check(no_value instr_report 2 "MPI_INSTR=" 1 "" "MPI_INSTR: Missing output file prefix" 60
  absent ${R}/none.instr)
instr_check(no_prefix instr_report 2 "MPI_INSTR=:cpu" 1 "" "MPI_INSTR: Missing output file prefix"
  60 absent ${R}/none.instr)
instr_check(unknown_option instr_report 2 "MPI_INSTR=p:cpux" 1 ""
  "MPI_INSTR: Unknown option.*MPI_INSTR=p<<<:cpux>>>" 60 absent ${R}/none.instr)
instr_check(trailing_colon instr_report 1 "MPI_INSTR=p:cpu:" 1 "" "MPI_INSTR: Unknown option" 60
  absent ${R}/none.instr)

# The system check: it ends the process inside MPI_Init (status 3 would say
# the program's own code ran).
set(HELLO "Hello world! I'm [0-3] of 4 on [^ ]+")
instr_check(syscheck_hw instr_syscheck 4 "VXMPI_SYSTEM_CHECK=hw" 0
  "${HELLO}.*${HELLO}.*${HELLO}.*${HELLO}" "" 60)
instr_check(syscheck_all_one instr_syscheck 1 "VXMPI_SYSTEM_CHECK=all" 0
  "^Hello world! I'm 0 of 1 on [^ ]+.$" "" 60)
instr_check(syscheck_all_four instr_syscheck 4 "VXMPI_SYSTEM_CHECK=ALL" 0
  "${HELLO}.*\\[0:[^]]+\\] ping-pong 8 bytes .*8 bytes: [0-9.]+ usec/msg.8 bytes: [0-9.]+ MB/sec.*\\[3:[^]]+\\] ping-pong 8 bytes"
  "" 120 8)
instr_check(syscheck_ppr instr_syscheck 2 "VXMPI_SYSTEM_CHECK=ppr" 0
  "^\\[0:[^]]+\\] ping-pong 4096 bytes ....4096 bytes: [0-9.]+ usec/msg.4096 bytes: [0-9.]+ MB/sec.\\[1:"
  "" 120)
instr_check(syscheck_ppr_zero instr_syscheck 2 "VXMPI_SYSTEM_CHECK=PPR" 0
  "^\\[0:[^]]+\\] ping-pong 0 bytes ....0 bytes: [0-9.]+ usec/msg.\\[1:[^]]+\\] ping-pong 0 bytes ....0 bytes: [0-9.]+ usec/msg.$"
  "" 120 0)
instr_check(syscheck_too_large instr_syscheck 2 "VXMPI_SYSTEM_CHECK=ppr" 1
  "ping-pong size 2147483000 is too large" "" 60 2147483000)
instr_check(syscheck_bad_mode instr_syscheck 2 "VXMPI_SYSTEM_CHECK=foo" 1 ""
  "ERROR:  VXMPI_SYSTEM_CHECK value foo not allowed\\." 60)
instr_check(syscheck_bm instr_syscheck 2 "VXMPI_SYSTEM_CHECK=bm" 0 "" "" 60)
instr_check(syscheck_bm_bad instr_syscheck 2 "VXMPI_SYSTEM_CHECK=bm;VXMPI_COLLECTIVE_TESTS=7" 1
  "Unrecognized setting of VXMPI_COLLECTIVE_TESTS \\(rc=1\\) \\(7\\), aborting" "" 60)
instr_check(syscheck_pdm instr_syscheck 2 "VXMPI_PDM_COLLECTIVE_TESTS=1" 0
  "Hello world! I'm [01] of 2 on .*\\[1:[^]]+\\] ping-pong 8 bytes" "" 60 8)
instr_check(syscheck_call_before instr_syscheck 2 "INSTR_SYSCHECK_CALL=before" 0
  "Hello world! I'm [01] of 2 on .*\\[1:[^]]+\\] ping-pong 8 bytes" "" 60 8)
instr_check(syscheck_call_after instr_syscheck 2 "INSTR_SYSCHECK_CALL=after" 1
  "ERROR:   VXMPI_System_Check can not be called after MPI_Init\\." "" 60)
