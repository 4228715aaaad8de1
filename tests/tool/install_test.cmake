# Installs the build tree to a fresh prefix, builds tests/tool/host against
# it through find_package(Tarnel) and through pkg-config, and checks that
# both hosts decode a packed fixture to the same PCM and last picture as
# the installed tool.
# Needs: -DBUILD_DIR -DSOURCE_DIR -DWORK_DIR -DFIXTURE_DIR -DGENERATOR -DC_COMPILER;
# -DCMAKE_INSTALL_INCLUDEDIR/LIBDIR/BINDIR/LIBEXECDIR: the build's install folders;
# -DHOST_FLAGS: what the hosts must be compiled with too (the target's flags,
# a sanitizer build's); -DTOOLCHAIN_FILE: the build's, so the hosts are
# configured for the same architecture.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(installed
    ${CMAKE_INSTALL_INCLUDEDIR}/tarnel/tarnel.h
    ${CMAKE_INSTALL_LIBDIR}/libtarnel.so.1
    ${CMAKE_INSTALL_LIBDIR}/cmake/Tarnel/TarnelConfig.cmake
    ${CMAKE_INSTALL_LIBDIR}/cmake/Tarnel/TarnelConfigVersion.cmake
    ${CMAKE_INSTALL_LIBDIR}/pkgconfig/tarnel.pc
    ${CMAKE_INSTALL_BINDIR}/tarnel
    ${CMAKE_INSTALL_LIBEXECDIR}/tarnel/tarnel-remux)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# Host one: a CMake project.
set(toolchain "")
if(TOOLCHAIN_FILE)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/tool/host -B ${WORK_DIR}/cmake-host -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} ${toolchain}
    "-DCMAKE_C_FLAGS=${HOST_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-host)

# Host two: cc with pkg-config's flags.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs tarnel)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run(pkg-config --variable=libdir tarnel)
string(STRIP "${run_output}" pc_libdir)
separate_arguments(host_flags UNIX_COMMAND "${HOST_FLAGS}")
run(${C_COMPILER} -Wall -Wextra -Werror ${host_flags} ${SOURCE_DIR}/tests/tool/host/host.c ${pc_flags}
    -Wl,-rpath,${pc_libdir} -o ${WORK_DIR}/pc-host)

# What the installed tool makes of the same stream.
set(tool ${prefix}/${CMAKE_INSTALL_BINDIR}/tarnel)
set(stream ${WORK_DIR}/stream.tpk)
run(${tool} pack -q --video ${FIXTURE_DIR}/video/mpeg4_352x288_nob.m4v
    --audio ${FIXTURE_DIR}/audio/g721_sine440.g726 --codec g721 -o ${stream})
run(${tool} decode -q ${stream} -a ${WORK_DIR}/tool.raw)
run(${tool} decode -q ${stream} --skip 24 -o ${WORK_DIR}/tool-last.yuv)
# The installed tool finds its remux program.
run(${tool} remux -q ${stream} -o ${WORK_DIR}/stream.mkv)
file(SIZE ${WORK_DIR}/stream.mkv remuxed_bytes)
if(remuxed_bytes EQUAL 0)
  message(FATAL_ERROR "the installed tool's remux wrote an empty file")
endif()
file(MD5 ${WORK_DIR}/tool.raw tool_pcm)
file(MD5 ${WORK_DIR}/tool-last.yuv tool_picture)
file(SIZE ${WORK_DIR}/tool.raw tool_pcm_bytes)

foreach(host ${WORK_DIR}/cmake-host/host ${WORK_DIR}/pc-host)
  run(${host} ${stream} 352 288 ${WORK_DIR}/host.raw ${WORK_DIR}/host.yuv)
  set(expected "packets 100 rejected 0 pcm-bytes ${tool_pcm_bytes} picture 352x288\n")
  if(NOT run_output STREQUAL expected)
    message(FATAL_ERROR "${host} printed '${run_output}', expected '${expected}'")
  endif()
  file(MD5 ${WORK_DIR}/host.raw host_pcm)
  file(MD5 ${WORK_DIR}/host.yuv host_picture)
  if(NOT host_pcm STREQUAL tool_pcm OR NOT host_picture STREQUAL tool_picture)
    message(FATAL_ERROR "${host}: PCM or last picture differs from the tool's")
  endif()
endforeach()
message(STATUS "both hosts match the installed tool")
