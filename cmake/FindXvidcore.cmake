# Finds the xvidcore MPEG-4 Part 2 codec library (Debian: libxvidcore-dev).
# Defines Xvidcore::Xvidcore.
#
# On Windows the library loads xvidcore.dll at run time, so only xvid.h is
# needed: Debian's header, copied into the build tree so that the cross
# compiler does not see the rest of the host's include directory.
if(WIN32)
  find_path(XVIDCORE_INCLUDE_DIR xvid.h NO_CMAKE_FIND_ROOT_PATH)
  include(FindPackageHandleStandardArgs)
  find_package_handle_standard_args(Xvidcore REQUIRED_VARS XVIDCORE_INCLUDE_DIR)
  if(Xvidcore_FOUND AND NOT TARGET Xvidcore::Xvidcore)
    set(xvidcore_header_dir ${CMAKE_BINARY_DIR}/xvidcore-header)
    configure_file(${XVIDCORE_INCLUDE_DIR}/xvid.h ${xvidcore_header_dir}/xvid.h COPYONLY)
    add_library(Xvidcore::Xvidcore INTERFACE IMPORTED)
    set_target_properties(Xvidcore::Xvidcore PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${xvidcore_header_dir})
  endif()
  mark_as_advanced(XVIDCORE_INCLUDE_DIR)
  return()
endif()

find_path(XVIDCORE_INCLUDE_DIR xvid.h)
find_library(XVIDCORE_LIBRARY NAMES xvidcore)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Xvidcore REQUIRED_VARS XVIDCORE_LIBRARY XVIDCORE_INCLUDE_DIR)

if(Xvidcore_FOUND AND NOT TARGET Xvidcore::Xvidcore)
  add_library(Xvidcore::Xvidcore UNKNOWN IMPORTED)
  set_target_properties(Xvidcore::Xvidcore PROPERTIES
    IMPORTED_LOCATION "${XVIDCORE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${XVIDCORE_INCLUDE_DIR}")
endif()
mark_as_advanced(XVIDCORE_INCLUDE_DIR XVIDCORE_LIBRARY)
