# One helper per target kind: library, program, daemon, test.
set(ZV_WARN -Wall -Wextra)
if(ZV_WERROR)
  list(APPEND ZV_WARN -Werror)
endif()
# GCC 12 takes std::string concatenation inlined by the optimiser for an overlapping
# memcpy (-Wrestrict false positive); optimised builds only, so Debug keeps the check.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ZV_WARN $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()
set(ZV_SAN_FLAGS "")
if(ZV_SANITIZE STREQUAL "address,undefined")
  set(ZV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(ZV_SANITIZE STREQUAL "thread")
  set(ZV_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()

if(ZV_FUZZ)
  list(APPEND ZV_SAN_FLAGS -fsanitize=fuzzer-no-link)
endif()

function(zv_flags tgt)
  target_compile_options(${tgt} PRIVATE ${ZV_WARN} ${ZV_SAN_FLAGS})
  target_link_options(${tgt} PRIVATE ${ZV_SAN_FLAGS})
endfunction()

# Sanitizer builds (the test trees) link the internal libraries as shared libraries:
# every test program would otherwise carry its own copy of them all. Other builds keep
# them static.
if(ZV_SAN_FLAGS AND NOT ZV_FUZZ)
  set(ZV_LIBRARY_KIND SHARED)
else()
  set(ZV_LIBRARY_KIND STATIC)
endif()

# zv_library(name SOURCES... DEPS ...)
function(zv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} ${ZV_LIBRARY_KIND} ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY ZV_LIBRARIES ${name})
  zv_flags(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(ZV_SAN_FLAGS)
    target_link_options(${name} INTERFACE ${ZV_SAN_FLAGS})
  endif()
endfunction()

function(zv_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  zv_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  # A static build's program finds no library of ours at run time, so the build tree
  # gets the installed run path at once. Otherwise CMake pads the build tree's run
  # path with empty entries, room for the installed one, and the loader reads an
  # empty entry as the current directory: a program run as root would look for its
  # C library wherever it was started.
  if(ZV_LIBRARY_KIND STREQUAL STATIC)
    set_target_properties(${name} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
  endif()
endfunction()

# A program started for every job step (the starter and the helpers it runs)
# links lean outside sanitizer builds: the C++ runtime and the two C libraries
# static, nothing it does not use, so that its start maps one library, not
# fourteen. The foundation's library dependencies follow zv_lean_dep.
function(zv_lean_program name)
  zv_program(${name} ${ARGN})
  if(NOT ZV_SAN_FLAGS)
    set_target_properties(${name} PROPERTIES ZV_LEAN ON)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
  endif()
endfunction()

# A one-shot command that users run for a listing (zvrq, zvrstatus): a lean program
# that also links OpenSSL's archives, so that its start maps only the C library; the
# dynamic loader's work was most of the start-up of a command that answers at once.
function(zv_command_program name)
  zv_lean_program(${name} ${ARGN})
  if(NOT ZV_SAN_FLAGS)
    set_target_properties(${name} PROPERTIES ZV_STATIC_SSL ON)
  endif()
endfunction()

# zv_daemon(LIBRARY lib PROGRAM prog [SOURCES ...] [EXCLUDE ...] [DEPS ...] [LEAN])
# A daemon of a folder: its sources but main.cpp (or the SOURCES given, less EXCLUDE)
# in the library lib that the tests link, which exports the folder's headers over
# zvrapi and DEPS; prog is main.cpp over it (LEAN: a zv_lean_program).
function(zv_daemon)
  cmake_parse_arguments(A "LEAN" "LIBRARY;PROGRAM" "SOURCES;EXCLUDE;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(REMOVE_ITEM A_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  endif()
  if(A_EXCLUDE)
    list(REMOVE_ITEM A_SOURCES ${A_EXCLUDE})
  endif()
  zv_library(${A_LIBRARY} SOURCES ${A_SOURCES} DEPS ${A_DEPS} zvrapi)
  target_include_directories(${A_LIBRARY} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_LEAN)
    zv_lean_program(${A_PROGRAM} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp DEPS ${A_LIBRARY} zvrapi)
  else()
    zv_program(${A_PROGRAM} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp DEPS ${A_LIBRARY} zvrapi)
  endif()
endfunction()

# zv_lean_dep(var static shared): the static archive for lean programs, the shared
# library (or target) for every other one.
function(zv_lean_dep var static shared)
  if(static AND NOT ZV_SAN_FLAGS)
    set(${var} "$<IF:$<BOOL:$<TARGET_PROPERTY:ZV_LEAN>>,${static},${shared}>" PARENT_SCOPE)
  else()
    set(${var} "${shared}" PARENT_SCOPE)
  endif()
endfunction()

# zv_ssl_dep(var shared): OpenSSL's archives (libssl then libcrypto) for the programs
# marked ZV_STATIC_SSL, the shared target for every other one.
function(zv_ssl_dep var shared)
  if(ZV_SSL_STATIC AND ZV_CRYPTO_STATIC AND NOT ZV_SAN_FLAGS)
    set(c "$<BOOL:$<TARGET_PROPERTY:ZV_STATIC_SSL>>")
    if(shared STREQUAL "OpenSSL::SSL")
      set(${var} "$<IF:${c},${ZV_SSL_STATIC},${shared}>" "$<${c}:${ZV_CRYPTO_STATIC}>" PARENT_SCOPE)
    else()
      set(${var} "$<IF:${c},${ZV_CRYPTO_STATIC},${shared}>" PARENT_SCOPE)
    endif()
  else()
    set(${var} "${shared}" PARENT_SCOPE)
  endif()
endfunction()

# zv_test(name SOURCES... DEPS ... LABELS ...)
function(zv_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  zv_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE ZV_BUILD_DIR="${CMAKE_BINARY_DIR}" ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()
