# `Engine.receive_and_persist` from the distribution's Python against `IngestPipeline` called
# directly, on the same batches in the same run (bench_persist_ingest drives both roads).
if(TARGET dadur_pycore)
  dadur_bench(bench_persist_ingest SOURCES persist_ingest_bench.cpp
    LIBS dadur_persist_ingest dadur_persist_signing dadur_persist_store dadur_persist_verify dadur_crypto
         SQLite::SQLite3)
  target_compile_definitions(bench_persist_ingest PRIVATE
    DADUR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DADUR_PYTHON_DIR="${DADUR_PYTHON_OUTPUT_DIR}")
  # The Python road imports the built modules.
  add_dependencies(bench_persist_ingest dadur_persist)
endif()
