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

# kavuno_unit_test(NAME SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [PARTS p ...])
# A GoogleTest executable registered with ctest as one entry: the data-driven suites hold
# thousands of cases, and a process per case costs more than the cases themselves. PARTS splits
# a long one into an entry per GoogleTest filter, NAME.<part> running the tests "*/<part>" (the
# cases of a parameterised suite), so that each ends well within the timeout and they run side
# by side.
function(kavuno_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PARTS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KAVUNO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KAVUNO_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata")
  set(entries)
  if(T_PARTS)
    foreach(part IN LISTS T_PARTS)
      add_test(NAME ${name}.${part} COMMAND ${name} --gtest_brief=1 --gtest_filter=*/${part})
      list(APPEND entries ${name}.${part})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    list(APPEND entries ${name})
  endif()
  if(T_LABELS)
    set_tests_properties(${entries} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
