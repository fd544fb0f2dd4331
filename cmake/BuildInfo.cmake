# The program's version and install layout, known to the code through one generated header:
# `keldrin --version`, the About box and the data-folder lookup all read it from here.
include(GNUInstallDirs)
set(KELDRIN_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/keldrin)
# Where the shared data lies as seen from the installed executables.
file(RELATIVE_PATH KELDRIN_DATA_FROM_BINDIR
     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${KELDRIN_INSTALL_DATADIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in
               ${CMAKE_BINARY_DIR}/generated/keldrin/build_info.h @ONLY)
add_library(keldrin_build_info INTERFACE)
target_include_directories(keldrin_build_info INTERFACE ${CMAKE_BINARY_DIR}/generated)
