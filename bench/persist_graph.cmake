# Graph memory: `Engine.kavrigraph_query_nodes` from the distribution's Python against the C++
# `query_nodes` on the same pages in the same run, and a depth-3 traversal, per dialect
# (bench_persist_graph drives both roads; PostgreSQL when DADUR_TEST_PG_URL is set).
if(TARGET dadur_pycore)
  add_executable(bench_persist_graph persist_graph_bench.cpp)
  target_link_libraries(bench_persist_graph PRIVATE dadur_persist_graph dadur_persist_store dadur_testing
                                                    dadur_warnings)
  target_compile_definitions(bench_persist_graph PRIVATE
    DADUR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DADUR_PYTHON_DIR="${DADUR_PYTHON_OUTPUT_DIR}")
  add_dependencies(bench_persist_graph dadur_persist)
endif()
