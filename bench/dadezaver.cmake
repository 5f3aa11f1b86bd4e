dadur_bench(bench_dadezaver SOURCES dadezaver_bench.cpp LIBS dadur_dadezaver_core OpenSSL::Crypto)
