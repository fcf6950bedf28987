# Adds every immediate subfolder of DIR that has a CMakeLists.txt, in name order.
function(kavuno_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# kavuno_unit_test(NAME SOURCES a.cpp ... LIBS lib ... [LABELS l ...])
# A GoogleTest executable registered with ctest as one entry: the data-driven suites hold
# thousands of cases, and a process per case costs more than the cases themselves.
function(kavuno_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KAVUNO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KAVUNO_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata")
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
