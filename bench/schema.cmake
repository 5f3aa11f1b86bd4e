dadur_bench(bench_schema SOURCES schema_bench.cpp LIBS dadur_persist_schema)
