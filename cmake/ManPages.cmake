# zelvane_man_page(TARGET SOURCE [COMMAND...]): the manual page of program TARGET, written in man(7) roff, with
# the project's version put in (@PROJECT_VERSION@), compressed as Debian wants it and installed to
# share/man/man1. Its test: man --warnings finds nothing in it, and it lists exactly the long options
# the program's --help prints (and every option each COMMAND's --help prints is in it).
include(GNUInstallDirs)

function(zelvane_man_page target source)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
  configure_file(${source} ${page} @ONLY)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND sh -c "gzip -9nc '${page}' > '${page}.gz'"
    DEPENDS ${page}
    COMMENT "Compressing the manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  if(ZELVANE_BUILD_TESTS)
    add_test(NAME ${target}_man_page
             COMMAND python3 ${PROJECT_SOURCE_DIR}/cmake/check-man-page.py $<TARGET_FILE:${target}> ${page} ${ARGN})
    set_tests_properties(${target}_man_page PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    # Passes that build only what the tests need build the program for this one.
    add_dependencies(zelvane_tests ${target})
  endif()
endfunction()
