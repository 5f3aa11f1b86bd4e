dadur_bench(bench_store SOURCES store_bench.cpp LIBS dadur_persist_store)
