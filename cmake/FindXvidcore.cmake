# Finds the xvidcore MPEG-4 Part 2 codec library (Debian: libxvidcore-dev).
# Defines Xvidcore::Xvidcore.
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
