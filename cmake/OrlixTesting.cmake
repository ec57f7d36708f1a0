# orlix_test_build_settings(<target>): what every test program is compiled with beyond the
# project's options. A sanitizer build keeps line tables only for the tests' own code (its
# reports still name function, file and line), which makes their objects and links much smaller.
# An optimised build compiles the tests' own code at -O1: the tests drive the libraries as they
# are built (-O2), and their own code's optimisation costs a large share of the build's time
# while buying nothing the tests measure.
function(orlix_test_build_settings target)
  if(DASHBOARD_UI_SANITIZE)
    target_compile_options(${target} PRIVATE -g1)
  elseif(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# orlix_add_tests(<prefix> <link libraries...>): one GoogleTest executable per *_test.cpp file
# of the calling directory, registered with CTest.
function(orlix_add_tests prefix)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(source IN LISTS test_sources)
    get_filename_component(name ${source} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${ARGN} orlix_test_support GTest::gmock GTest::gtest
                                            orlix_options)
    orlix_test_build_settings(${target})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                               ${PROJECT_BINARY_DIR}/tests)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "ORLIX_ROOT=${PROJECT_BINARY_DIR}" TIMEOUT 120)
  endforeach()
endfunction()
