dadur_bench(bench_crypto SOURCES crypto_bench.cpp LIBS dadur_crypto)
