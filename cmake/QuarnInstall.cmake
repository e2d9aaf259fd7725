# The install tree of the desktop program (`cmake --install <build> --prefix <prefix>`):
#
#   <prefix>/bin/quarn                                      the desktop program
#   <prefix>/lib/quarn/binaries/quarn-acp-agent-linux-x64   its sidecar
#   <prefix>/lib/quarn/bundled-agents/linux-x64/            the shipped agent archives, manifest.json
#   <prefix>/lib/quarn/configs/                             the configuration files, sample output styles
#   <prefix>/share/applications/dev.quarn.app.desktop       the menu entry, handler of quarn: links
#   <prefix>/share/icons/hicolor/{scalable,48x48,256x256}/apps/dev.quarn.app.{svg,png}
#                                                           the program's icon, named in the entry
#
# The program finds <prefix>/lib/quarn from its own path (/proc/self/exe), so the tree works
# wherever it is copied to; only the menu entry names the prefix it was installed to.
if(NOT TARGET quarn OR NOT TARGET quarn-acp-agent)
  return()
endif()

# The icon: cmake/dev.quarn.app.svg, rendered to PNG at the sizes the hicolor theme wants beside it.
# The build tree gets the same theme folder, <build>/share/icons, which the program finds from its
# own path as it finds <prefix>/share/icons (two levels up from the executable in both trees).
find_program(QUARN_RSVG_CONVERT rsvg-convert)
if(NOT QUARN_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert (Debian package librsvg2-bin) is missing: run scripts/install-deps.sh")
endif()
set(_icon_svg ${CMAKE_CURRENT_LIST_DIR}/dev.quarn.app.svg)
set(_icon_theme ${PROJECT_BINARY_DIR}/share/icons/hicolor)
set(_icon_files ${_icon_theme}/scalable/apps/dev.quarn.app.svg)
add_custom_command(OUTPUT ${_icon_theme}/scalable/apps/dev.quarn.app.svg
  COMMAND ${CMAKE_COMMAND} -E copy ${_icon_svg} ${_icon_theme}/scalable/apps/dev.quarn.app.svg
  DEPENDS ${_icon_svg} VERBATIM)
foreach(_size 48 256)
  set(_png ${_icon_theme}/${_size}x${_size}/apps/dev.quarn.app.png)
  add_custom_command(OUTPUT ${_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_icon_theme}/${_size}x${_size}/apps
    COMMAND ${QUARN_RSVG_CONVERT} --width ${_size} --height ${_size} --output ${_png} ${_icon_svg}
    DEPENDS ${_icon_svg} VERBATIM)
  list(APPEND _icon_files ${_png})
  install(FILES ${_png} DESTINATION share/icons/hicolor/${_size}x${_size}/apps)
endforeach()
install(FILES ${_icon_svg} DESTINATION share/icons/hicolor/scalable/apps)
add_custom_target(quarn_icons DEPENDS ${_icon_files})
add_dependencies(quarn quarn_icons)
if(TARGET quarn_test_page)
  add_dependencies(quarn_test_page quarn_icons)
endif()

install(TARGETS quarn RUNTIME DESTINATION bin)
install(PROGRAMS $<TARGET_FILE:quarn-acp-agent> DESTINATION lib/quarn/binaries RENAME quarn-acp-agent-linux-x64)
if(TARGET quarn_agent_archives)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/resources/agents/ DESTINATION lib/quarn/bundled-agents/linux-x64
    FILES_MATCHING PATTERN "*.zip" PATTERN "manifest.json")
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/quarn/configs/ DESTINATION lib/quarn/configs FILES_MATCHING PATTERN "*.md")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QuarnDesktopEntry.cmake)
include(QuarnPackage)
