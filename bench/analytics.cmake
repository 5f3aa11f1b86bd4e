dadur_bench(bench_analytics SOURCES analytics_bench.cpp LIBS dadur_persist_store dadur_persist_vuv SQLite::SQLite3 PkgConfig::LIBPQ)
