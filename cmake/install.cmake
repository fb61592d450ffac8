# `cmake --install build [--prefix DIR]`: the program, its desktop entry, the
# crest in the usual hicolor sizes and an uninstall script, under one prefix
# (default /usr/local; ~/.local for one user). The release installer carries
# this same tree, so both ways of installing leave the same files.
set(QUORIX_APP_ID net.quorix.client)

# The entry and the uninstall script name the prefix itself (the entry starts
# the program by its full path, since a prefix's bin folder need not be on
# PATH), so cmake/prefix_files.sh writes them at install time, as the release
# installer does. A prefix they cannot name is refused before anything is
# copied.
set(quorix_prefix_files ${PROJECT_SOURCE_DIR}/cmake/prefix_files.sh)
install(CODE "
  execute_process(COMMAND sh -c [[. \"$0\" && prefix_refusal \"$1\"]] \"${quorix_prefix_files}\" \"\${CMAKE_INSTALL_PREFIX}\"
                  OUTPUT_VARIABLE why OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(why)
    message(FATAL_ERROR \"QUORIX cannot be installed there: \${why}\")
  endif()")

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
list(APPEND quorix_installed_files share/quorix/uninstall.sh)

install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  message(STATUS \"Installing: \${root}/share/applications/${QUORIX_APP_ID}.desktop\")
  message(STATUS \"Installing: \${root}/share/quorix/uninstall.sh\")
  execute_process(COMMAND sh -c [[. \"$0\" && write_prefix_files \"$@\"]] \"${quorix_prefix_files}\"
                          \"\${CMAKE_INSTALL_PREFIX}\" \"\${root}\" ${quorix_installed_files}
                  COMMAND_ERROR_IS_FATAL ANY)")
