# zelvane_desktop_entry(DESKTOP_FILE F ICON NAME METAINFO M.in): what a windowed program carries to be
# found in menus and software centres, installed: its desktop file, its icon (the scalable SVG NAME.svg
# beside the desktop file, and the PNG sizes menus use from icons/NxN/NAME.png there, which
# make-icons.sh in app/resources makes), and its AppStream metainfo (M.in with the project's version,
# licence and home page put in). Tests: desktop-file-validate and appstreamcli validate pass on them.
include(GNUInstallDirs)

set(ZELVANE_HOMEPAGE "https://zelvane.example" CACHE STRING
    "The project's home page, where the AppStream metadata says its screenshots are published")
set(ZELVANE_LICENSE "MIT")

function(zelvane_desktop_entry)
  cmake_parse_arguments(E "" "DESKTOP_FILE;ICON;METAINFO" "" ${ARGN})
  get_filename_component(resources ${E_DESKTOP_FILE} DIRECTORY)
  install(FILES ${E_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${resources}/${E_ICON}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  file(GLOB sizes RELATIVE ${resources}/icons ${resources}/icons/*)
  foreach(size IN LISTS sizes)
    install(FILES ${resources}/icons/${size}/${E_ICON}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps)
  endforeach()

  get_filename_component(name ${E_METAINFO} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  set(metainfo ${CMAKE_CURRENT_BINARY_DIR}/${name})
  configure_file(${E_METAINFO} ${metainfo} @ONLY)
  install(FILES ${metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

  if(ZELVANE_BUILD_TESTS)
    get_filename_component(desktop ${E_DESKTOP_FILE} NAME_WE)
    add_test(NAME ${desktop}_desktop_file COMMAND desktop-file-validate ${E_DESKTOP_FILE})
    # Errors and warnings fail it; hints (a second main category, say) are advice.
    set_tests_properties(${desktop}_desktop_file PROPERTIES FAIL_REGULAR_EXPRESSION "error:;warning:")
    add_test(NAME ${desktop}_metainfo COMMAND appstreamcli validate --no-net --explain ${metainfo})
  endif()
endfunction()
