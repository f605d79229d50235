# The program is built from units, one folder each under src/.
#
# tp_unit(<name> SOURCES <files...> [UNITS <unit names...>] [LIBS <third-party targets...>])
#   Declares one unit as the static library `tp_<name>`. UNITS names every
#   other unit whose headers this unit includes (its headers and its
#   sources alike); they are linked PUBLIC, so whoever links a unit gets the
#   units under it transitively. Every unit sees src/ as its include root and
#   the same warnings. At the end of the configuration each unit's #include
#   lines are compared with the units it links, so the include graph and the
#   link graph stay the same (a mismatch stops the configuration and says
#   what to write).
# tp_test(<name> SOURCES <files...> [UNITS <unit names...>])
#   A GoogleTest executable registered in CTest. With UNITS it links those
#   units (normally just the unit under test; the units it includes come
#   with it), so a unit's tests build without the rest of the program;
#   without UNITS it links the whole library.
# The whole program is the one static library `tarnwey` (tp_finish_library):
# the object files of every unit together, with their third-party
# libraries. The executable, the benchmarks and the fuzz targets link it.
# tp_finish_library also writes the units and the units each one uses to
# <build>/tp_units.cmake, which the test of the architecture page reads
# (tests/docs).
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
  cmake_parse_arguments(U "" "" "SOURCES;UNITS;LIBS" ${ARGN})
  add_library(tp_${name} STATIC ${U_SOURCES})
  target_include_directories(tp_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  list(TRANSFORM U_UNITS PREPEND tp_)
  target_link_libraries(tp_${name} PUBLIC fmt::fmt Threads::Threads ${U_LIBS} ${U_UNITS})
  set_target_properties(tp_${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF
                                              TP_UNIT_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  tp_warnings(tp_${name})
  set_property(GLOBAL APPEND PROPERTY TP_UNITS ${name})
endfunction()

# The units a unit links directly (its own UNITS and any later
# target_link_libraries on it), by name.
function(tp_linked_units out unit)
  get_property(all GLOBAL PROPERTY TP_UNITS)
  get_target_property(libs tp_${unit} INTERFACE_LINK_LIBRARIES)
  set(found "")
  foreach(lib IN LISTS libs)
    if(lib MATCHES "^tp_(.+)$" AND CMAKE_MATCH_1 IN_LIST all)
      list(APPEND found ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The units whose headers a unit's files include.
function(tp_included_units out unit)
  get_property(all GLOBAL PROPERTY TP_UNITS)
  get_target_property(dir tp_${unit} TP_UNIT_DIR)
  file(GLOB_RECURSE files ${dir}/*.h ${dir}/*.hpp ${dir}/*.cpp)
  set(found "")
  foreach(f IN LISTS files)
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z0-9_]+/")
    foreach(line IN LISTS lines)
      if(line MATCHES "\"([a-z0-9_]+)/" AND NOT CMAKE_MATCH_1 STREQUAL unit
         AND CMAKE_MATCH_1 IN_LIST all)
        list(APPEND found ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES found)
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(tp_finish_library)
  get_property(units GLOBAL PROPERTY TP_UNITS)
  set(objects "")
  set(third_party "")
  set(mismatch "")
  set(graph "set(TP_UNITS \"${units}\")\n")
  foreach(u IN LISTS units)
    list(APPEND objects $<TARGET_OBJECTS:tp_${u}>)
    get_target_property(libs tp_${u} INTERFACE_LINK_LIBRARIES)
    foreach(lib IN LISTS libs)
      if(NOT (lib MATCHES "^tp_(.+)$" AND CMAKE_MATCH_1 IN_LIST units))
        list(APPEND third_party ${lib})
      endif()
    endforeach()
    tp_linked_units(linked ${u})
    tp_included_units(included ${u})
    string(APPEND graph "set(TP_USES_${u} \"${linked}\")\n")
    if(NOT linked STREQUAL included)
      string(REPLACE ";" " " want "${included}")
      string(REPLACE ";" " " have "${linked}")
      string(APPEND mismatch "\n  ${u}: includes [${want}], links [${have}]: write tp_unit(${u} ... UNITS ${want})")
    endif()
  endforeach()
  if(mismatch)
    message(FATAL_ERROR "A unit's links differ from its includes:${mismatch}")
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tp_units.cmake CONTENT "${graph}" @ONLY)
  list(REMOVE_DUPLICATES third_party)
  add_library(tarnwey STATIC ${objects})
  target_include_directories(tarnwey PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tarnwey PUBLIC ${third_party})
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
