# CORVANE_SANITIZE: every target of the build, TA-Lib included, with ASan and UBSan. Any
# undefined behaviour aborts the program (no recovery), so a test that meets it fails. Every
# program that embeds Python is one of ours, linked with the runtime as its first library, so the
# interpreter and the modules it loads (numpy) run over the instrumented allocator without
# preloading anything; only an outside program loading our code would need LD_PRELOAD.
if(CORVANE_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_SANITIZE necesita GCC o Clang")
  endif()
  # -O1 -g1 after the build type's flags: a much cheaper build than -O2 -g that still gives the
  # reports their file and line.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
endif()
