# Benchmark main() of its own: it prints its figures next to its bound.
add_executable(bench_replication replication_bench.cpp)
target_link_libraries(bench_replication PRIVATE dadur_edge_core dadur_persist_engine dadur_testing dadur_warnings)
