# Misuses of talon.hpp that must not compile (tests/compile/wrapper_misuse.cpp),
# each matched by the compiler's reason, beside the correct use, which must
# compile so that a broken set-up cannot pass for a refusal.
set(TALON_MISUSE_COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Werror=unused-result
  -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/platform -I${TALON_GENERATED_INCLUDE_DIR})
set(TALON_MISUSE_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/compile/wrapper_misuse.cpp)
add_test(NAME wrapper_misuse_correct_use COMMAND ${TALON_MISUSE_COMMAND} ${TALON_MISUSE_SOURCE})
foreach(misuse IN ITEMS CALL_ON_A_TEMPORARY:deleted CALL_WITH_ARGUMENTS_ON_A_TEMPORARY:deleted
                        CALL_ON_A_MOVED_OBJECT:deleted DISCARDED_CALL:nodiscard)
  string(REPLACE ":" ";" fields ${misuse})
  list(GET fields 0 name)
  list(GET fields 1 reason)
  string(TOLOWER ${name} test_name)
  add_test(NAME wrapper_misuse_${test_name} COMMAND ${TALON_MISUSE_COMMAND} -D${name} ${TALON_MISUSE_SOURCE})
  set_tests_properties(wrapper_misuse_${test_name} PROPERTIES PASS_REGULAR_EXPRESSION "${reason}")
endforeach()
get_property(TALON_MISUSE_TESTS DIRECTORY PROPERTY TESTS)
list(FILTER TALON_MISUSE_TESTS INCLUDE REGEX "^wrapper_misuse_")
set_tests_properties(${TALON_MISUSE_TESTS} PROPERTIES TIMEOUT 60)
