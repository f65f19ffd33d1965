# Shared build settings and the small functions every folder uses.

set(TRELVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)

add_library(trelvane_options INTERFACE)
target_compile_options(trelvane_options INTERFACE ${TRELVANE_WARNINGS})
target_compile_definitions(trelvane_options INTERFACE
    QT_NO_FOREACH QT_NO_URL_CAST_FROM_STRING
    QT_DISABLE_DEPRECATED_BEFORE=0x060400)
if(TRELVANE_SANITIZE)
  # GCC's "undefined" leaves out casts of reals that no integer holds (NaN, infinities, beyond the range).
  target_compile_options(trelvane_options INTERFACE -fsanitize=address,undefined,float-cast-overflow
      -fno-omit-frame-pointer -fno-sanitize-recover=undefined,float-cast-overflow)
  target_link_options(trelvane_options INTERFACE -fsanitize=address,undefined,float-cast-overflow)
endif()

# The headers nearly every library source includes, precompiled once per library: parsing them took
# most of each compile.
set(TRELVANE_PCH_HEADERS
    <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QList> <QMutex>
    <QObject> <QPointer> <QSet> <QString> <QStringList> <QTimer> <QUrl> <QVariant> <QVariantMap>
    <QAction> <QComboBox> <QLabel> <QPushButton> <QWidget>
    <functional> <memory> <optional>)

# trelvane_library(<name> <folder> [DEPS targets...])
# One static library of every source below <folder> (recursively). Folders whose code builds as
# another library are left out with EXCLUDE.
function(trelvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
      "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h"
      "${CMAKE_CURRENT_SOURCE_DIR}/*.ui" "${CMAKE_CURRENT_SOURCE_DIR}/*.qrc")
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${excluded}")
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC trelvane_options ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES AUTOUIC_SEARCH_PATHS "${CMAKE_CURRENT_SOURCE_DIR}")
  if(TRELVANE_PCH)
    target_precompile_headers(${name} PRIVATE ${TRELVANE_PCH_HEADERS})
  endif()
endfunction()

# trelvane_test(<name> SOURCES files... [LIBS targets...] [LABELS labels...] [WRAPPER cmd...]
#               [ENVIRONMENT VAR=value...] [TIMEOUT seconds] [RUN_SERIAL])
# A Qt Test executable registered with CTest. Every test sees the staged bundle through
# TRELVANE_BUNDLE, the source tree through TRELVANE_SOURCE_DIR and runs offscreen. Its limits hold on a
# machine ten times slower than a developer's: the CTest TIMEOUT (20 minutes unless given), Qt Test's
# limit for one test function (QTEST_FUNCTION_TIMEOUT, 15 minutes) and the QTRY_* waits without a
# time-out of their own (tests/support/SlowMachineWaits.h, included ahead of the suite's code).
function(trelvane_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER;ENVIRONMENT" ${ARGN})
  if(NOT name MATCHES "^tst_[a-z0-9_]+$")
    message(FATAL_ERROR "test ${name}: test executables are named tst_<area>, after their tst_<area>.cpp")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE trelvane_options Qt6::Test ${ARG_LIBS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  target_compile_options(${name} PRIVATE -include "${CMAKE_SOURCE_DIR}/tests/support/SlowMachineWaits.h")
  add_dependencies(${name} trelvane_bundle)
  add_test(NAME ${name} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1200)
  endif()
  set(env
      "TRELVANE_BUNDLE=${TRELVANE_BUNDLE_DIR}"
      "TRELVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      "TRELVANE_FAKES_DIR=${CMAKE_SOURCE_DIR}/tests/fakes"
      "TRELVANE_FIXTURES_DIR=${CMAKE_SOURCE_DIR}/tests/fixtures"
      "QT_QPA_PLATFORM=offscreen"
      "QTEST_FUNCTION_TIMEOUT=900000"
      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/lsan.supp"
      ${ARG_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "${env}")
  if(ARG_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# trelvane_install_link(<name> <target>)
# Installs a symbolic link <prefix>/<name> pointing to <target> (absolute, or relative to the link's folder).
function(trelvane_install_link name target)
  install(CODE "set(TRELVANE_LINK_NAME [[${name}]])\nset(TRELVANE_LINK_TARGET [[${target}]])")
  install(SCRIPT "${PROJECT_SOURCE_DIR}/cmake/InstallLink.cmake")
endfunction()
