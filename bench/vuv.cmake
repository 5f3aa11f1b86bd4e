dadur_bench(bench_vuv SOURCES vuv_bench.cpp LIBS dadur_persist_vuv dadur_persist_cache)
