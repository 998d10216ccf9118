# varnel_library(NAME <target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per subsystem; IPU_LOG_TARGET names the subsystem in
# log filter directives.
function(varnel_library)
  cmake_parse_arguments(ARG "" "NAME;LOG_TARGET" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(NOT ARG_LOG_TARGET)
    string(REPLACE "-" "_" ARG_LOG_TARGET ${ARG_NAME})
  endif()
  target_compile_definitions(${ARG_NAME} PRIVATE IPU_LOG_TARGET="${ARG_LOG_TARGET}")
endfunction()

# varnel_test(NAME <target> SOURCES ... [LIBS ...])
# A GoogleTest executable, linked with the test support, whose cases are
# registered with ctest one by one.
function(varnel_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} varnel_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE IPU_LOG_TARGET="test" VARNEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60)
endfunction()

# varnel_subsystem(NAME <target> [DEPS ...] [PRIVATE_DEPS ...] [TEST_LIBS ...])
# The library from src/ (recursively) and, when tests/ holds any, one test
# executable <target>_tests from tests/*.cpp, also linked with TEST_LIBS.
function(varnel_subsystem)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    varnel_library(NAME ${ARG_NAME} SOURCES ${sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    varnel_test(NAME ${ARG_NAME}_tests SOURCES ${tests} LIBS ${ARG_NAME} ${ARG_TEST_LIBS})
  endif()
endfunction()

# varnel_sanitized_test(NAME <target> LOG_TARGET <name> SOURCES ... [INCLUDES ...] [LIBS ...])
# A GoogleTest executable built under AddressSanitizer and
# UndefinedBehaviorSanitizer. The library sources under test are among its
# SOURCES, so that every access they make is checked; it must therefore link
# neither the library built from them nor anything that pulls that library in
# (the test support pulls in most of them), or the linker meets every
# function twice.
function(varnel_sanitized_test)
  cmake_parse_arguments(ARG "" "NAME;LOG_TARGET" "SOURCES;INCLUDES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${ARG_INCLUDES})
  target_compile_definitions(${ARG_NAME} PRIVATE IPU_LOG_TARGET="${ARG_LOG_TARGET}")
  target_compile_options(${ARG_NAME} PRIVATE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=address,undefined)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60)
endfunction()
