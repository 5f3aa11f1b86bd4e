# Scope-gated trace reads: `Engine.list_trace_summaries` with a caller key from the distribution's
# Python against the C++ read engine's `list_trace_summaries` with an admission built once, on the
# same SQLite file in the same run, and eight Python threads calling at once.
if(TARGET dadur_pycore)
  add_executable(bench_persist_trace_reads persist_trace_reads_bench.cpp)
  target_link_libraries(bench_persist_trace_reads PRIVATE dadur_persist_store dadur_persist_scope dadur_persist_vuv
                                                          dadur_testing dadur_warnings)
  target_compile_definitions(bench_persist_trace_reads PRIVATE
    DADUR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DADUR_PYTHON_DIR="${DADUR_PYTHON_OUTPUT_DIR}")
  add_dependencies(bench_persist_trace_reads dadur_persist)
endif()
