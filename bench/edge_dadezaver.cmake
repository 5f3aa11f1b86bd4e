if(TARGET dadur_edge_dadezaver)
  dadur_bench(bench_edge_dadezaver SOURCES edge_dadezaver_bench.cpp LIBS dadur_edge_dadezaver Boost::headers)
endif()
