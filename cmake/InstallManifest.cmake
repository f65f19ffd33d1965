# Run by `cmake --install` after every other rule (see CMakeLists.txt): each install keeps its own
# manifest, TRELVANE_MANIFEST_NAME below its prefix (in the bundle's folder), the list of the files it put
# there, itself included; uninstalling that install reads it. CMake's own manifest in the build folder
# lists only the last install, and one that another user left there (a `sudo cmake --install` before a
# one-user install) would fail this install at its very end, when CMake rewrites it: it is removed
# first, and CMake writes it anew.
set(manifest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${TRELVANE_MANIFEST_NAME}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${manifest}")
list(REMOVE_DUPLICATES CMAKE_INSTALL_MANIFEST_FILES)
string(REPLACE ";" "\n" content "${CMAKE_INSTALL_MANIFEST_FILES}")
message(STATUS "Installing: ${manifest}")
file(WRITE "${manifest}" "${content}\n")

if(CMAKE_INSTALL_COMPONENT)
  set(build_manifest "${TRELVANE_BUILD_DIR}/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
else()
  set(build_manifest "${TRELVANE_BUILD_DIR}/install_manifest.txt")
endif()
file(REMOVE "${build_manifest}")
