dadur_bench(bench_json SOURCES json_bench.cpp LIBS dadur_base)

# A plain input-driven fuzz driver for the JSON reader (not a test; never part of ctest):
#   scripts/build -DDADUR_BUILD_BENCH=ON -DDADUR_JSON_FUZZ=ON && build/bench/json_fuzz --random 200000
option(DADUR_JSON_FUZZ "Build the JSON reader fuzz driver" OFF)
if(DADUR_JSON_FUZZ)
  add_executable(json_fuzz "${PROJECT_SOURCE_DIR}/base/tests/json_fuzz.cpp")
  target_link_libraries(json_fuzz PRIVATE dadur_base dadur_warnings)
endif()
