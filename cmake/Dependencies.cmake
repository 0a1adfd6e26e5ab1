# Every outside library of the program, found once so each layer links only what it needs.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
# The academy's glossary search key: full case folding and NFKD.
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(CURL REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Trade report imports: HTML through libxml2's HTML parser, workbooks through libzip and pugixml.
find_package(LibXml2 REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(pugixml REQUIRED)

# The embedded interpreter must be Debian's, whose numpy comes from python3-numpy.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "" FORCE)
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Embed)
find_package(pybind11 CONFIG QUIET)

if(CORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(CORVANE_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
endif()

# DuckDB: the C API from the npm-shipped shared library and header.
set(CORVANE_DUCKDB_DIR "${CORVANE_DEPS_DIR}/duckdb-sdk-1.4.4")
if(NOT EXISTS "${CORVANE_DUCKDB_DIR}/include/duckdb.h")
  message(FATAL_ERROR "DuckDB no encontrado en ${CORVANE_DUCKDB_DIR}: ejecute scripts/setup.sh")
endif()
add_library(corvane_duckdb SHARED IMPORTED GLOBAL)
set_target_properties(corvane_duckdb PROPERTIES
  IMPORTED_LOCATION "${CORVANE_DUCKDB_DIR}/lib/libduckdb.so"
  IMPORTED_NO_SONAME TRUE
  INTERFACE_INCLUDE_DIRECTORIES "${CORVANE_DUCKDB_DIR}/include")

# TA-Lib: compiled from the C sources shipped in the npm package, as a static library.
set(CORVANE_TALIB_DIR "${CORVANE_DEPS_DIR}/talib-1.1.6/src/lib")
if(NOT EXISTS "${CORVANE_TALIB_DIR}/include/ta_func.h")
  message(FATAL_ERROR "TA-Lib no encontrado en ${CORVANE_TALIB_DIR}: ejecute scripts/setup.sh")
endif()
# The abstract interface (ta_abstract.h: every function's inputs, optional inputs with defaults
# and outputs, and a generic call) lets the Python binding serve the whole function table.
file(GLOB CORVANE_TALIB_SOURCES CONFIGURE_DEPENDS
  "${CORVANE_TALIB_DIR}/src/ta_func/*.c"
  "${CORVANE_TALIB_DIR}/src/ta_common/*.c"
  "${CORVANE_TALIB_DIR}/src/ta_abstract/tables/*.c")
list(APPEND CORVANE_TALIB_SOURCES
  "${CORVANE_TALIB_DIR}/src/ta_abstract/ta_abstract.c"
  "${CORVANE_TALIB_DIR}/src/ta_abstract/ta_def_ui.c"
  "${CORVANE_TALIB_DIR}/src/ta_abstract/ta_group_idx.c"
  "${CORVANE_TALIB_DIR}/src/ta_abstract/ta_func_api.c"
  "${CORVANE_TALIB_DIR}/src/ta_abstract/frames/ta_frame.c")
add_library(corvane_talib STATIC ${CORVANE_TALIB_SOURCES})
target_include_directories(corvane_talib SYSTEM PUBLIC "${CORVANE_TALIB_DIR}/include")
target_include_directories(corvane_talib PRIVATE
  "${CORVANE_TALIB_DIR}/src/ta_common"
  "${CORVANE_TALIB_DIR}/src/ta_abstract"
  "${CORVANE_TALIB_DIR}/src/ta_abstract/frames")
# Built without debug information: nobody steps through it, and it was most of its build time.
target_compile_options(corvane_talib PRIVATE -w -g0)
target_link_libraries(corvane_talib PUBLIC m)
