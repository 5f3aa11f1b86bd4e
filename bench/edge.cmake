if(TARGET dadur_edge_core)
  dadur_bench(bench_edge SOURCES edge_bench.cpp LIBS dadur_edge_core dadur_crypto)
endif()
