dadur_bench(bench_encoding SOURCES encoding_bench.cpp LIBS dadur_base)
