# cmake --install and the Debian package (CPack) from the same rules: the user's
# commands in bin, the daemons, helpers and administration programs in sbin (the
# configuration's BIN), the message catalogue in share/zorvane, the documents in
# share/doc/zorvane, a sample configuration in /etc/zorvane and the master's systemd
# unit. Internal libraries of a shared-library build go to lib/zorvane.
include(GNUInstallDirs)

set(ZV_USER_COMMANDS zvsubmit zvq zvhist zvcancel zvhold zvrelease zvmodify zvrq zvrstatus zvckpt)
set(ZV_SYSTEM_PROGRAMS Zorv_master Zorv_schedd Zorv_startd Zorv_starter Zorv_negotiator Zorv_configurator
    Zorv_resource_mgr Zorv_region_mgr Zorv_kbdd zv_fakeresmgr zv_outsched zvrctl zv_rsh zvcheckpriv zvspawn
    zvspawn.stdio zvdrx zvracctmrg zvrclusterauth zvrconfig zvrmovespool zvuserproxy zvsetpenv zvckptstarter zv_pelk-checkpoint)

set(ZV_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(ZV_DOCDIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/zorvane)
set(ZV_STATEDIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/zorvane)
set(ZV_LOGDIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/zorvane)
set(ZV_MASTER_CONFIG /etc/Zorv.cfg)
set(ZV_SAMPLE_DIR /etc/zorvane)

foreach(p ${ZV_USER_COMMANDS})
  if(TARGET ${p})
    install(TARGETS ${p} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
foreach(p ${ZV_SYSTEM_PROGRAMS})
  if(TARGET ${p})
    install(TARGETS ${p} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  endif()
endforeach()
# The checkpoint library a task links, with its header.
if(TARGET zvckptlib)
  install(TARGETS zvckptlib LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/platform/ckpt/zvckpt.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorvane)
endif()
get_property(ZV_ALL_LIBRARIES GLOBAL PROPERTY ZV_LIBRARIES)
if(ZV_LIBRARY_KIND STREQUAL "SHARED")
  install(TARGETS ${ZV_ALL_LIBRARIES} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/zorvane)
endif()
install(FILES ${CMAKE_BINARY_DIR}/nls/zorv.cat DESTINATION ${CMAKE_INSTALL_DATADIR}/zorvane/nls)
file(GLOB ZV_DOCS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${ZV_DOCS} ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zorvane)
foreach(f Zorv.cfg Zorv_config)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${f}.in ${CMAKE_BINARY_DIR}/packaging/${f}.sample @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${f}.sample DESTINATION ${ZV_SAMPLE_DIR})
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/zorvane-master.service.in
               ${CMAKE_BINARY_DIR}/packaging/zorvane-master.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zorvane-master.service DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
install(DIRECTORY DESTINATION ${ZV_STATEDIR})
install(DIRECTORY DESTINATION ${ZV_LOGDIR})

# The Debian package: cmake --build <dir> --target package (cpack -G DEB).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zorvane developers <zorvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zorvane distributed batch job scheduling system")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "munge, libtirpc3, libsqlite3-0, libmunge2, libodbc2 | libodbc1, libssl3")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
