# cmake -P script: unpack the Windows package (ZIP), check that it holds what
# a Windows machine without Qt needs, build the consumer against it with
# find_package(Core) (cross-compiled with TOOLCHAIN, Qt's development files
# from QT_PREFIX), and run the consumer and the packaged dbupdate under wine
# with nothing on the DLL path but the package's bin/ (no Qt prefix, no
# QT_PLUGIN_PATH): the plugins must come from the package as well.
# WINEPREFIX comes from the caller's environment.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

find_program(WINE NAMES wine64 wine REQUIRED)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ZIP} WORKING_DIRECTORY ${WORK_DIR}/unpacked
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not unpack ${ZIP}")
endif()
file(GLOB prefix LIST_DIRECTORIES true ${WORK_DIR}/unpacked/*)
list(LENGTH prefix count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one top folder in ${ZIP}, found: ${prefix}")
endif()

foreach(f bin/Core.dll bin/dbupdate.exe lib/libCore.dll.a
          bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Sql.dll bin/sqlite3.dll
          bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll
          plugins/platforms/qoffscreen.dll plugins/platforms/qwindows.dll plugins/sqldrivers/qsqlite.dll
          include/Core/profile.h include/Core/kaglobal.h include/Core/core_export.h include/Core/coreversion.h
          lib/cmake/Core/CoreConfig.cmake lib/cmake/Core/CoreTargets.cmake
          share/Core/translations/core_en.qm share/Core/translations/dbupdate_en.qm
          share/Core/schema/profile.sql share/Core/schema/data.sql share/Core/schema/qc.sql)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not in the Windows package: ${f}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} "-DCMAKE_PREFIX_PATH=${prefix}\;${QT_PREFIX}"
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=${QT_HOST_PATH_CMAKE_DIR})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

# Only the package's DLLs, and no plugin path from outside.
set(ENV{WINEPATH} "Z:${prefix}/bin")
set(ENV{WINEDEBUG} "-all")
# wine hands Windows programs no QT_* variable of the host, only WINEQT_*
# ones with the prefix taken off.
set(ENV{WINEQT_QPA_PLATFORM} "offscreen")
unset(ENV{WINEQT_PLUGIN_PATH})
file(MAKE_DIRECTORY ${WORK_DIR}/run)
execute_process(COMMAND ${WINE} ${WORK_DIR}/build/consumer.exe
  WORKING_DIRECTORY ${WORK_DIR}/run RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^ok ")
  message(FATAL_ERROR "consumer failed under wine (${rc}): ${out} ${err}")
endif()
message(STATUS "consumer under wine: ${out}")

# The packaged dbupdate: its version, a check of an empty folder, a new
# installation from the schema built into it, then a check that finds it current.
set(dbupdate ${prefix}/bin/dbupdate.exe)
execute_process(COMMAND ${WINE} ${dbupdate} --version RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^dbupdate [0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "packaged dbupdate --version: ${rc} ${out} ${err}")
endif()
file(MAKE_DIRECTORY ${WORK_DIR}/empty)
execute_process(COMMAND ${WINE} ${dbupdate} -C Z:${WORK_DIR}/empty --check
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "holds no installation")
  message(FATAL_ERROR "packaged dbupdate --check: ${rc} ${out} ${err}")
endif()
file(GLOB created ${WORK_DIR}/empty/*)
if(created)
  message(FATAL_ERROR "dbupdate --check created files: ${created}")
endif()
file(MAKE_DIRECTORY ${WORK_DIR}/new)
execute_process(COMMAND ${WINE} ${dbupdate} -C Z:${WORK_DIR}/new --init RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "packaged dbupdate --init: ${rc} ${err}")
endif()
foreach(f profile.db data.db qc.db)
  if(NOT EXISTS ${WORK_DIR}/new/${f})
    message(FATAL_ERROR "packaged dbupdate --init made no ${f}")
  endif()
endforeach()
execute_process(COMMAND ${WINE} ${dbupdate} -C Z:${WORK_DIR}/new --check RESULT_VARIABLE rc OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "packaged dbupdate --check after --init: ${rc} ${out} ${err}")
endif()
message(STATUS "packaged dbupdate under wine: --version, --check, --init")
