# Signed-record dry runs: `Engine.verify_signed_attestation` from the distribution's Python against
# the C++ `verify_hybrid_via_directory` of the same bytes and key on the same SQLite file, in the
# same run (bench_persist_signing drives both roads).
if(TARGET dadur_pycore)
  add_executable(bench_persist_signing persist_signing_bench.cpp)
  target_link_libraries(bench_persist_signing PRIVATE dadur_persist_store dadur_persist_federation
                                                      dadur_persist_verify dadur_testing dadur_warnings)
  target_compile_definitions(bench_persist_signing PRIVATE
    DADUR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DADUR_PYTHON_DIR="${DADUR_PYTHON_OUTPUT_DIR}")
  add_dependencies(bench_persist_signing dadur_persist)
endif()
