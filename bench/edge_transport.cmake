if(TARGET dadur_edge_transport)
  dadur_bench(bench_edge_transport SOURCES edge_transport_bench.cpp LIBS dadur_edge_transport dadur_edge_core dadur_crypto Boost::headers)
endif()
