# Run by `cmake --install` (see packaging/CMakeLists.txt): installs the desktop entry TRELVANE_DESKTOP_SOURCE
# as TRELVANE_DESKTOP_NAME, a path below the install prefix, with its Exec line naming the installed
# launcher TRELVANE_LAUNCHER (below the prefix) by its full path: a desktop starts entries from its own
# PATH, which need not hold the prefix's bin folder (~/.local/bin counts only from the next login, /opt/...
# never). The entry is recorded in the install manifest.
set(launcher "${CMAKE_INSTALL_PREFIX}/${TRELVANE_LAUNCHER}")
# The launcher as one quoted argument: inside double quotes ", `, $ and \ take a backslash, and a literal
# % is written %%. Then the escapes of every string value: \ as \\, and no raw line breaks or tabs.
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" argument "${launcher}")
string(REPLACE "%" "%%" argument "${argument}")
set(value "\"${argument}\"")
# GLib (gio launch, GNOME) looks for the program of an Exec line as written, before it undoes %%: a path
# with a % in it is never found there, and the entry is refused. env, found on every PATH, then starts the
# launcher, whose path reaches it with each %% made % again.
if(launcher MATCHES "%")
  set(value "env ${value}")
endif()
string(REPLACE "\\" "\\\\" value "${value}")
string(REPLACE "\n" "\\n" value "${value}")
string(REPLACE "\t" "\\t" value "${value}")
string(REPLACE "\r" "\\r" value "${value}")

file(READ "${TRELVANE_DESKTOP_SOURCE}" entry)
# A plain replacement: a regular expression's replacement would take the backslashes as its own escapes.
string(REGEX MATCH "\nExec=[^\n]*" line "${entry}")
string(REPLACE "${line}" "\nExec=${value}" entry "${entry}")
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${TRELVANE_DESKTOP_NAME}")
message(STATUS "Installing: ${target}")
get_filename_component(dir "${target}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${target}" "${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
