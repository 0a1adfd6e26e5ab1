# corvane_add_layer(<name> SOURCES ... LINKS ...): one static library per layer of the program.
# The dependency rule between layers is kept by what each layer lists in LINKS.
function(corvane_add_layer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;PRIVATE_LINKS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  if(CORVANE_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # In the unity file each source is an included file, so GCC warns about a class of a .cpp
    # holding an anonymous-namespace type; that class is still seen by this one unit only.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# What every test program compiles with. Test code is built with -Og: the code under test comes
# optimised from its layers, and optimising the test bodies fully (GoogleTest's assertions expand
# to a great deal of code) was more than half of the suite's build time; -O0 would cost as much
# again at run time wherever a test drives the header-only JSON or containers itself. Test code
# carries line tables only (-g1, enough for a backtrace's file and line): full debug information
# for the assertions' expansions took over a third of each test object's compile time.
function(corvane_test_compile_settings name)
  # -pthread everywhere: some layers bring it and the precompiled header must see one set of macros.
  target_compile_options(${name} PRIVATE -Wall -Wno-unused-parameter -Og -g1 -pthread)
  target_compile_definitions(${name} PRIVATE
    CORVANE_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CORVANE_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# corvane_add_test(<name> SOURCES ... LINKS ... [LABELS ...] [WRAPPER ...]): a GoogleTest
# program registered with CTest. WRAPPER runs it under another command (xvfb-run, dbus).
function(corvane_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINKS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gtest_main GTest::gmock)
  corvane_test_compile_settings(${name})
  target_precompile_headers(${name} REUSE_FROM corvane_test_pch)
  if(CORVANE_UNITY_BUILD)
    # One unit per program: its sources share one instantiation of GoogleTest's, the JSON's and
    # the fixtures' templates instead of generating them again in every file.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # User strategies are listed and run only in worker processes: every test program finds the
  # worker program the application would start.
  if(TARGET corvane_backtester_worker)
    add_dependencies(${name} corvane_backtester_worker)
    target_compile_definitions(${name} PRIVATE
      CORVANE_WORKER_PROGRAM="$<TARGET_FILE:corvane_backtester_worker>")
  endif()
  add_test(NAME ${name} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# corvane_embed_text(<target> NAMESPACE <ns> FILES <file>...): each file, read at build time,
# becomes a generated source of the target defining `std::string_view <stem>()` in <ns>, which
# returns the file's bytes unchanged. Editing the file rebuilds only its generated source.
set(CORVANE_EMBED_TEXT_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake")
function(corvane_embed_text target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(stem "${file}" NAME_WE)
    set(input "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp")
    add_custom_command(
      OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}" "-DINPUT=${input}" "-DOUTPUT=${output}" "-DNAMESPACE=${ARG_NAMESPACE}"
              "-DNAME=${stem}" -P "${CORVANE_EMBED_TEXT_SCRIPT}"
      DEPENDS "${input}" "${CORVANE_EMBED_TEXT_SCRIPT}"
      COMMENT "Embedding ${file}"
      VERBATIM)
    target_sources(${target} PRIVATE "${output}")
  endforeach()
endfunction()
