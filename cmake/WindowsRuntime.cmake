# What Core.dll and dbupdate.exe need beside them on a Windows machine without
# Qt, installed with them (component "runtime", part of the Windows package):
# Qt's DLLs, the platform plugins (offscreen for programs without a desktop,
# windows for message boxes on one) and the SQLite driver in Qt's plugin
# layout, sqlite3.dll, and the compiler's runtime (libstdc++, libgcc,
# winpthread). This Qt looks for plugins only in its build prefix and beside
# the program, so bin/ carries a qt.conf naming the package's folder as the
# prefix: programs in bin/ (dbupdate.exe, or an application that ships bin/
# beside it) find plugins/ with no QT_PLUGIN_PATH.
get_filename_component(CORE_QT_PREFIX "${Qt6_DIR}/../../.." ABSOLUTE)

set(CORE_RUNTIME_DLLS)
foreach(module Core Gui Widgets Sql)
  list(APPEND CORE_RUNTIME_DLLS "$<TARGET_FILE:Qt6::${module}>")
endforeach()
foreach(dll sqlite3.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  if(NOT EXISTS ${CORE_QT_PREFIX}/bin/${dll})
    message(FATAL_ERROR "${dll} is not in ${CORE_QT_PREFIX}/bin: build Qt for Windows with "
      "scripts/windows/build-qt.sh and pass the folder it prints as CMAKE_PREFIX_PATH")
  endif()
  list(APPEND CORE_RUNTIME_DLLS ${CORE_QT_PREFIX}/bin/${dll})
endforeach()
install(FILES ${CORE_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

foreach(plugin platforms/qoffscreen platforms/qwindows sqldrivers/qsqlite)
  get_filename_component(kind ${plugin} DIRECTORY)
  if(NOT EXISTS ${CORE_QT_PREFIX}/plugins/${plugin}.dll)
    message(FATAL_ERROR "Qt's plugin ${plugin}.dll is not in ${CORE_QT_PREFIX}/plugins")
  endif()
  install(FILES ${CORE_QT_PREFIX}/plugins/${plugin}.dll DESTINATION plugins/${kind} COMPONENT runtime)
endforeach()

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/qt.conf "[Paths]\nPrefix = ..\n")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qt.conf DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
