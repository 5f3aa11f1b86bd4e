dadur_bench(bench_outbound SOURCES outbound_bench.cpp LIBS dadur_persist_store PkgConfig::LIBPQ)
