# tp_component(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
#
# A component is a static library built from every .cpp under src/, with its
# public headers under include/. Its tests (every .cpp under tests/) form one
# binary, <name>_tests. Test suites named Integration* carry the label
# "integration", Interop* the label "interop", every other suite "unit".
function(tp_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "-" "_" target ${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    # Headers only (so far): an interface library keeps the dependency chain.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)

  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(test_sources)
    add_executable(${target}_tests ${test_sources})
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS}
                          tp_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${target}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${target}_tests
      TEST_FILTER "-Integration*:Interop*"
      PROPERTIES LABELS unit TIMEOUT 120
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${target}_tests
      TEST_FILTER "Integration*"
      PROPERTIES LABELS integration TIMEOUT 180
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${target}_tests
      TEST_FILTER "Interop*"
      PROPERTIES LABELS interop TIMEOUT 180
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
