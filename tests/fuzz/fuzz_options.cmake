# XRB_FUZZ: build everything with clang's coverage instrumentation for
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz
# programs of tests/fuzz.  Included before any target is made.
option(XRB_FUZZ "Build the libFuzzer programs of the fuzz targets (clang only)" OFF)
if(XRB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "XRB_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
