if(TARGET dadur_node)
  dadur_bench(bench_node SOURCES node_bench.cpp LIBS dadur_node GTest::gtest)
  target_compile_options(bench_node PRIVATE -Wno-mismatched-new-delete)
endif()
