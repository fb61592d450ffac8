# `cmake --install build [--prefix DIR]`: the program, its desktop entry, the
# crest in the usual hicolor sizes and an uninstall script, under one prefix
# (default /usr/local; ~/.local for one user). The release installer carries
# this same tree, so both ways of installing leave the same files.
set(QUORIX_APP_ID net.quorix.client)

install(TARGETS quorix RUNTIME DESTINATION bin)

# [size, source]: the bundle icons and the crest renders the pages use.
set(quorix_icons
    32 ${PROJECT_SOURCE_DIR}/icons/32x32.png
    64 ${PROJECT_SOURCE_DIR}/pages/img/crest-64.png
    128 ${PROJECT_SOURCE_DIR}/icons/128x128.png
    256 ${PROJECT_SOURCE_DIR}/pages/img/crest-256.png)
set(quorix_installed_files bin/quorix share/applications/${QUORIX_APP_ID}.desktop)
while(quorix_icons)
  list(POP_FRONT quorix_icons size source)
  install(FILES ${source} DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${QUORIX_APP_ID}.png)
  list(APPEND quorix_installed_files share/icons/hicolor/${size}x${size}/apps/${QUORIX_APP_ID}.png)
endwhile()

# The entry names the program by its full path: a prefix's bin folder need not be on PATH.
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorix.desktop.in ${PROJECT_BINARY_DIR}/${QUORIX_APP_ID}.desktop.in @ONLY)
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(READ \"${PROJECT_BINARY_DIR}/${QUORIX_APP_ID}.desktop.in\" entry)
  string(REPLACE \"@QUORIX_EXEC@\" \"\${CMAKE_INSTALL_PREFIX}/bin/quorix\" entry \"\${entry}\")
  message(STATUS \"Installing: \${root}/share/applications/${QUORIX_APP_ID}.desktop\")
  file(MAKE_DIRECTORY \"\${root}/share/applications\")
  file(WRITE \"\${root}/share/applications/${QUORIX_APP_ID}.desktop\" \"\${entry}\")")

list(APPEND quorix_installed_files share/quorix/uninstall.sh)
list(JOIN quorix_installed_files " " QUORIX_INSTALLED_FILES)
configure_file(${PROJECT_SOURCE_DIR}/cmake/uninstall.sh.in ${PROJECT_BINARY_DIR}/uninstall.sh @ONLY)
install(PROGRAMS ${PROJECT_BINARY_DIR}/uninstall.sh DESTINATION share/quorix)
