# tp_unit(<name> SOURCES <files...> [LIBS <third-party targets...>])
#   Declares one unit of the program as an object library `tp_<name>`.
#   Every unit sees src/ as its include root and the same warnings.
# tp_test(<name> SOURCES <files...> [UNITS <unit names...>])
#   A GoogleTest executable registered in CTest. With UNITS it links only
#   those units (list every unit it needs, dependencies included), so a
#   unit's tests build without the rest of the program; without UNITS it
#   links the whole library.
set_property(GLOBAL PROPERTY TP_UNITS "")

function(tp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  # g++ 12 reports false overlaps inside std::string at -O2 and above
  # (-Wrestrict, GCC bug 105329).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

function(tp_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;LIBS" ${ARGN})
  add_library(tp_${name} OBJECT ${U_SOURCES})
  target_include_directories(tp_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tp_${name} PUBLIC fmt::fmt Threads::Threads ${U_LIBS})
  set_target_properties(tp_${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  tp_warnings(tp_${name})
  set_property(GLOBAL APPEND PROPERTY TP_UNITS tp_${name})
endfunction()

function(tp_finish_library)
  get_property(units GLOBAL PROPERTY TP_UNITS)
  add_library(tarnwey STATIC)
  target_link_libraries(tarnwey PUBLIC ${units})
endfunction()

function(tp_test name)
  cmake_parse_arguments(T "" "" "SOURCES;UNITS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/common/test_main.cpp)
  target_compile_definitions(${name} PRIVATE TP_DEFAULT_BINARY="${CMAKE_BINARY_DIR}/tarnwey-print"
                                             TP_DEFAULT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(T_UNITS)
    list(TRANSFORM T_UNITS PREPEND tp_)
    target_link_libraries(${name} PRIVATE ${T_UNITS})
  else()
    target_link_libraries(${name} PRIVATE tarnwey)
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  tp_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
