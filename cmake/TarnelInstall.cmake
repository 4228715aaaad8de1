# Install rules: the shared library, its header, the tool, a CMake package
# (find_package(Tarnel) -> Tarnel::tarnel) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(TARNEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarnel)

install(TARGETS tarnel EXPORT TarnelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tarnel/tarnel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnel)
if(TARGET tarnel_cli)
  install(TARGETS tarnel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS tarnel_remux RUNTIME DESTINATION ${TARNEL_REMUX_DIR})
endif()

install(EXPORT TarnelTargets NAMESPACE Tarnel:: FILE TarnelTargets.cmake DESTINATION ${TARNEL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TarnelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TarnelConfig.cmake INSTALL_DESTINATION ${TARNEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TarnelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TarnelConfig.cmake ${PROJECT_BINARY_DIR}/TarnelConfigVersion.cmake
  DESTINATION ${TARNEL_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so the tree can be
# installed anywhere with cmake --install --prefix.
file(RELATIVE_PATH TARNEL_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TARNEL_PC_TO_PREFIX "${TARNEL_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnel.pc.in ${PROJECT_BINARY_DIR}/tarnel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarnel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
