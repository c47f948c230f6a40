# Instrumentation job tests: the trace switches, the identifier extensions
# and the profile report.  Rows: job_row (tests/job_rows.cmake).  A program
# exits non-zero on any wrong result.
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

foreach(prog ${INSTR_PROGRAMS} instr_report_internal)
  string(TOUPPER ${prog} PROG)
  set(${PROG} $<TARGET_FILE:${prog}>)
endforeach()

job_row(instr_trace NP 2 CMD ${INSTR_TRACE})
job_row(instr_trace_checked NP 2 ENV MPI_FLAGS=Eon CMD ${INSTR_TRACE})
job_row(instr_trace_single NP 1 ENV MPI_MT_FLAGS=single CMD ${INSTR_TRACE})

# The reports go to a directory of their own; the programs read them back.
set(INSTR_OUT ${CMAKE_CURRENT_BINARY_DIR}/instr_out)
file(MAKE_DIRECTORY ${INSTR_OUT})
set(R ${INSTR_OUT})

job_row(instr_report_pattern NP 3 ENV MPI_INSTR=${R}/pattern TIMEOUT 90
  CMD ${INSTR_REPORT} pattern ${R}/pattern.instr)
job_row(instr_report_pattern_single NP 3 ENV MPI_INSTR=${R}/single MPI_MT_FLAGS=single TIMEOUT 90
  CMD ${INSTR_REPORT} pattern ${R}/single.instr single)
job_row(instr_report_api NP 3 ENV MPI_INSTR=${R}/api:api TIMEOUT 120 CMD ${INSTR_REPORT} api ${R}/api.instr)
job_row(instr_report_nb NP 2 ENV MPI_INSTR=${R}/nb:nb
  CMD ${INSTR_REPORT} columns ${R}/nb.instr " Rank   Routine        Statistic         Calls" 0)
job_row(instr_report_cpu NP 2 ENV MPI_INSTR=${R}/cpu:cpu
  CMD ${INSTR_REPORT} columns ${R}/cpu.instr " Rank   Routine        Statistic         Calls    Overhead(ms)    Blocking(ms)    CPU Time(ms)" 1)
job_row(instr_report_cpu_nb NP 2 ENV MPI_INSTR=${R}/cpunb:nb:cpu:nb
  CMD ${INSTR_REPORT} columns ${R}/cpunb.instr " Rank   Routine        Statistic         Calls    CPU Time(ms)" 1)
job_row(instr_report_rd NP 2 ENV MPI_INSTR=${R}/rd:rd CMD ${INSTR_REPORT} reorder ${R}/rd.instr)
job_row(instr_report_names_rank NP 2 ENV MPI_INSTR=${R}/r%r CMD ${INSTR_REPORT} exists ${R}/r0.instr)
job_row(instr_report_names_percent NP 2 ENV MPI_INSTR=${R}/a%%b CMD ${INSTR_REPORT} exists ${R}/a%b.instr)
job_row(instr_report_names_host NP 2 ENV MPI_INSTR=${R}/x%h CMD ${INSTR_REPORT} exists ${R}/x%h.instr)
# MPIQV_LP_Bcast records through the by-reference recorder once an outside
# tool enables its row; the mid-run report of one process.
job_row(instr_lp_bcast_off NP 3 ENV MPI_INSTR=${R}/lpboff CMD ${INSTR_REPORT} lp_bcast ${R}/lpboff.instr)
job_row(instr_lp_bcast_on NP 3 ENV MPI_INSTR=${R}/lpbon CMD ${INSTR_REPORT} lp_bcast ${R}/lpbon.instr on)
job_row(instr_snapshot NP 2 ENV MPI_INSTR=${R}/snap CMD ${INSTR_REPORT_INTERNAL} snapshot ${R}/snap.instr)
job_row(instr_snapshot_api NP 2 ENV MPI_INSTR=${R}/snapapi:api TIMEOUT 90
  CMD ${INSTR_REPORT_INTERNAL} snapshot ${R}/snapapi.instr api)
# The report is written once every process has entered MPI_Finalize: the
# time rank 0 waited there for a late rank 1 is part of its MPI_Finalize row.
job_row(instr_report_after_sync NP 2 ENV MPI_INSTR=${R}/late CMD ${INSTR_REPORT} late ${R}/late.instr)
job_row(instr_report_after_sync_ha NP 2 OPTS --ha OUT "late ok" ENV MPI_INSTR=${R}/lateha
  CMD ${INSTR_REPORT} late ${R}/lateha.instr)
job_row(instr_trace_counts NP 2 ENV MPI_INSTR=${R}/trace CMD ${INSTR_REPORT} trace ${R}/trace.instr)
job_row(instr_trace_off_option NP 2 ENV MPI_INSTR=${R}/toff:off CMD ${INSTR_REPORT} trace ${R}/toff.instr)
job_row(instr_trace_off_only NP 2 ENV MPI_INSTR=${R}/tonly:off CMD ${INSTR_REPORT} off_only ${R}/tonly.instr)
# An existing file under :nc, and a report that cannot be opened: every rank
# skips the report and finishes normally.
job_row(instr_report_noclobber NP 2 ENV MPI_INSTR=${R}/keep:nc OUT "keep ok"
  ERR "MPI_INSTR: Output file already exists.*File: ${R}/keep.instr" CMD ${INSTR_REPORT} keep ${R}/keep.instr)
# Report files are never opened through a symbolic link another user could
# have planted, :nc keeps an existing .reorder file too, and in a directory
# that others may write into an existing report is never overwritten.
job_row(instr_report_planted_link NP 2 ENV MPI_INSTR=${R}/planted
  ERR "MPI_INSTR: Cannot open output file: Too many levels of symbolic links"
    CMD ${INSTR_REPORT} planted ${R}/planted.instr ${R}/planted.instr)
job_row(instr_report_planted_reorder NP 2 ENV MPI_INSTR=${R}/plantrd:rd
  ERR "MPI_INSTR: Cannot open reorder file: Too many levels of symbolic links"
    CMD ${INSTR_REPORT} planted ${R}/plantrd.instr ${R}/plantrd.reorder)
job_row(instr_report_noclobber_reorder NP 2 ENV MPI_INSTR=${R}/keeprd:nc:rd OUT "keep ok"
  ERR "MPI_INSTR: Reorder file already exists" CMD ${INSTR_REPORT} keep ${R}/keeprd.reorder)
job_row(instr_report_shared_dir NP 2 ENV MPI_INSTR=${R}/shared/s OUT "keep ok"
  ERR "MPI_INSTR: Output file already exists.*File: ${R}/shared/s.instr"
    CMD ${INSTR_REPORT} keep ${R}/shared/s.instr 1777)
# The report's directory reached through a link in a sticky directory every
# user may write: another user's link is refused (the test gives it to
# nobody, which needs root) and the file behind it untouched; our own is
# followed.
job_row(instr_report_dir_link_other NP 2 ENV MPI_INSTR=${R}/dlink/other/dl SKIP "dirlink skipped"
  ERR "MPI_INSTR: Cannot open output file: Permission denied.*MPI_INSTR: Refused: [^\n]*/dlink/other is a link of uid 65534 in a directory others may write.*File: ${R}/dlink/other/dl.instr"
    CMD ${INSTR_REPORT} dirlink ${R}/dlink/other/dl.instr other)
# The same link in a directory that belongs to nobody, closed to everyone
# else: its owner may still plant names there.
job_row(instr_report_dir_link_theirs NP 2 ENV MPI_INSTR=${R}/dlink2/theirs/dl SKIP "dirlink skipped"
  ERR "MPI_INSTR: Refused: [^\n]*/dlink2/theirs is a link of uid 65534 in a directory others may write.*File: ${R}/dlink2/theirs/dl.instr"
    CMD ${INSTR_REPORT} dirlink ${R}/dlink2/theirs/dl.instr theirs)
job_row(instr_report_dir_link_own NP 2 ENV MPI_INSTR=${R}/dlink/own/dl
  CMD ${INSTR_REPORT} dirlink ${R}/dlink/own/dl.instr own)
job_row(instr_report_unwritable NP 3 ENV MPI_INSTR=/dev/null/sub/p:rd OUT "absent ok"
  ERR "MPI_INSTR: Cannot open output file: Not a directory.*File: /dev/null/sub/p.instr"
    CMD ${INSTR_REPORT} absent /dev/null/sub/p.instr)
job_row(instr_option_l NP 2 ENV MPI_INSTR=${R}/l:l
  ERR "Warning: instrument CPU lock is not supported on this multi-cpu system"
    CMD ${INSTR_REPORT} exists ${R}/l.instr)
# Start-up refuses a missing prefix and unknown options.
job_row(instr_no_value NP 2 ENV MPI_INSTR= STATUS 1 ERR "MPI_INSTR: Missing output file prefix"
  CMD ${INSTR_REPORT} absent ${R}/none.instr)
job_row(instr_no_prefix NP 2 ENV MPI_INSTR=:cpu STATUS 1 ERR "MPI_INSTR: Missing output file prefix"
  CMD ${INSTR_REPORT} absent ${R}/none.instr)
job_row(instr_unknown_option NP 2 ENV MPI_INSTR=p:cpux STATUS 1
  ERR "MPI_INSTR: Unknown option.*MPI_INSTR=p<<<:cpux>>>" CMD ${INSTR_REPORT} absent ${R}/none.instr)
job_row(instr_trailing_colon NP 1 ENV MPI_INSTR=p:cpu: STATUS 1 ERR "MPI_INSTR: Unknown option"
  CMD ${INSTR_REPORT} absent ${R}/none.instr)

# The system check: it ends the process inside MPI_Init (status 3 would say
# the program's own code ran).
set(HELLO "Hello world! I'm [0-3] of 4 on [^ ]+")
job_row(instr_syscheck_hw NP 4 ENV VXMPI_SYSTEM_CHECK=hw OUT "${HELLO}.*${HELLO}.*${HELLO}.*${HELLO}"
  CMD ${INSTR_SYSCHECK})
job_row(instr_syscheck_all_one NP 1 ENV VXMPI_SYSTEM_CHECK=all OUT "^Hello world! I'm 0 of 1 on [^ ]+.$"
  CMD ${INSTR_SYSCHECK})
job_row(instr_syscheck_all_four NP 4 ENV VXMPI_SYSTEM_CHECK=ALL TIMEOUT 120
  OUT "${HELLO}.*\\[0:[^]]+\\] ping-pong 8 bytes .*8 bytes: [0-9.]+ usec/msg.8 bytes: [0-9.]+ MB/sec.*\\[3:[^]]+\\] ping-pong 8 bytes" CMD ${INSTR_SYSCHECK} 8)
job_row(instr_syscheck_ppr NP 2 ENV VXMPI_SYSTEM_CHECK=ppr TIMEOUT 120
  OUT "^\\[0:[^]]+\\] ping-pong 4096 bytes ....4096 bytes: [0-9.]+ usec/msg.4096 bytes: [0-9.]+ MB/sec.\\[1:"
    CMD ${INSTR_SYSCHECK})
job_row(instr_syscheck_ppr_zero NP 2 ENV VXMPI_SYSTEM_CHECK=PPR TIMEOUT 120
  OUT "^\\[0:[^]]+\\] ping-pong 0 bytes ....0 bytes: [0-9.]+ usec/msg.\\[1:[^]]+\\] ping-pong 0 bytes ....0 bytes: [0-9.]+ usec/msg.$" CMD ${INSTR_SYSCHECK} 0)
job_row(instr_syscheck_too_large NP 2 ENV VXMPI_SYSTEM_CHECK=ppr STATUS 1
  OUT "ping-pong size 2147483000 is too large" CMD ${INSTR_SYSCHECK} 2147483000)
job_row(instr_syscheck_bad_mode NP 2 ENV VXMPI_SYSTEM_CHECK=foo STATUS 1
  ERR "ERROR:  VXMPI_SYSTEM_CHECK value foo not allowed\\." CMD ${INSTR_SYSCHECK})
job_row(instr_syscheck_bm NP 2 ENV VXMPI_SYSTEM_CHECK=bm CMD ${INSTR_SYSCHECK})
job_row(instr_syscheck_bm_bad NP 2 ENV VXMPI_SYSTEM_CHECK=bm VXMPI_COLLECTIVE_TESTS=7 STATUS 1
  OUT "Unrecognized setting of VXMPI_COLLECTIVE_TESTS \\(rc=1\\) \\(7\\), aborting" CMD ${INSTR_SYSCHECK})
job_row(instr_syscheck_pdm NP 2 ENV VXMPI_PDM_COLLECTIVE_TESTS=1
  OUT "Hello world! I'm [01] of 2 on .*\\[1:[^]]+\\] ping-pong 8 bytes" CMD ${INSTR_SYSCHECK} 8)
job_row(instr_syscheck_call_before NP 2 ENV INSTR_SYSCHECK_CALL=before
  OUT "Hello world! I'm [01] of 2 on .*\\[1:[^]]+\\] ping-pong 8 bytes" CMD ${INSTR_SYSCHECK} 8)
job_row(instr_syscheck_call_after NP 2 ENV INSTR_SYSCHECK_CALL=after STATUS 1
  OUT "ERROR:   VXMPI_System_Check can not be called after MPI_Init\\." CMD ${INSTR_SYSCHECK})
