# The build constants are regenerated on every build (not frozen at configure
# time), so the commit shown is the one of the tree that was compiled. The
# generated file is only rewritten when its content changes.
set(TERVALD_BUILD_INFO_CPP ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(tervald_build_info_gen
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${TERVALD_BUILD_INFO_CPP}
    -DVERSION=${PROJECT_VERSION}
    -DARCH=${CMAKE_SYSTEM_PROCESSOR}
    -P ${CMAKE_SOURCE_DIR}/cmake/BuildInfo.cmake
  BYPRODUCTS ${TERVALD_BUILD_INFO_CPP}
  COMMENT "Refreshing build information"
  VERBATIM)
