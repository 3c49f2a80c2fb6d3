# Installs the build tree into a scratch prefix, then builds and runs two outside consumers
# against the installed files only: a C++ one through find_package(tavrix) and a C one through
# pkg-config. Arguments: BUILD_DIR, WORK_DIR, CONSUMERS, C_COMPILER, CXX_COMPILER, LAUNCHER
# (may be empty), SANITIZE (may be empty).
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\nfailed (${rc}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${prefix})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# A sanitizer build installs instrumented libraries, so the consumers are built the same way.
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE} -fno-omit-frame-pointer")
  if(C_COMPILER MATCHES "clang")
    # libtavrix.so is C++: a C program needs the C++ part of the sanitizer runtime, which
    # refers to the C++ library directly.
    set(c_link_flags "-fsanitize-link-c++-runtime -lstdc++")
  endif()
  if(CXX_COMPILER MATCHES "clang" AND SANITIZE MATCHES "undefined")
    # As in the build: clang 14 cannot assemble coroutine frames under the function-type check.
    string(APPEND flags " -fno-sanitize=function")
  endif()
endif()

# C++ through find_package; only the consumer is built, with the build's compiler.
set(launcher_arg "")
if(LAUNCHER)
  set(launcher_arg -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
run(${CMAKE_COMMAND} -S ${CONSUMERS}/cxx -B ${WORK_DIR}/cxx -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${launcher_arg} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}"
    -DCMAKE_BUILD_RPATH=${prefix}/lib)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cxx)
run(${WORK_DIR}/cxx/cxx_consumer)
message(STATUS "${output}")

# C through pkg-config, compiled by hand as any Makefile would.
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB pc_files ${prefix}/*/pkgconfig/tavrix.pc ${prefix}/*/*/pkgconfig/tavrix.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} ${PKG_CONFIG} --cflags --libs tavrix)
string(STRIP "${output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(san_flags UNIX_COMMAND "${flags} ${c_link_flags}")
string(REGEX MATCH "-L([^ ]+)" _ "${output}")
set(libdir ${CMAKE_MATCH_1})
run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${san_flags} ${CONSUMERS}/c/main.c ${pc_flags}
    -pthread -Wl,-rpath,${libdir} -o ${WORK_DIR}/c_consumer)
run(${WORK_DIR}/c_consumer)
message(STATUS "${output}")
