# The Python engine module's controls against the facade they wrap, in an embedded interpreter.
if(TARGET dadur_persist_ffi)
  find_package(Python3 3.11 EXACT COMPONENTS Development.Embed)
  if(TARGET Python3::Python)
    dadur_bench(bench_persist_ffi SOURCES persist_ffi_bench.cpp
      LIBS dadur_persist_ffi dadur_persist_engine pybind11::embed Python3::Python Boost::headers GTest::gtest)
    target_compile_options(bench_persist_ffi PRIVATE -Wno-mismatched-new-delete)
  endif()
endif()
