if(TARGET dadur_persist_engine)
  dadur_bench(bench_engine SOURCES engine_bench.cpp LIBS dadur_persist_engine GTest::gtest)
endif()
