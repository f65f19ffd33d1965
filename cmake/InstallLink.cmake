# Run by `cmake --install` (see trelvane_install_link): makes the symbolic link TRELVANE_LINK_NAME, a path
# below the install prefix, pointing to TRELVANE_LINK_TARGET, and records it in the install manifest.
set(link "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${TRELVANE_LINK_NAME}")
message(STATUS "Installing: ${link} -> ${TRELVANE_LINK_TARGET}")
get_filename_component(dir "${link}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(CREATE_LINK "${TRELVANE_LINK_TARGET}" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
