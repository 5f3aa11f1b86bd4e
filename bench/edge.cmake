if(TARGET dadur_edge_core)
  dadur_bench(bench_edge SOURCES edge_bench.cpp LIBS dadur_edge_core dadur_crypto Boost::headers)
  target_compile_options(bench_edge PRIVATE -Wno-mismatched-new-delete)
endif()
