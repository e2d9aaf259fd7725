# The install tree of the desktop program (`cmake --install <build> --prefix <prefix>`):
#
#   <prefix>/bin/quarn                                      the desktop program
#   <prefix>/lib/quarn/binaries/quarn-acp-agent-linux-x64   its sidecar
#   <prefix>/lib/quarn/bundled-agents/linux-x64/            the shipped agent archives, manifest.json
#   <prefix>/lib/quarn/configs/                             the configuration files, sample output styles
#   <prefix>/share/applications/dev.quarn.app.desktop       the menu entry, handler of quarn: links
#
# The program finds <prefix>/lib/quarn from its own path (/proc/self/exe), so the tree works
# wherever it is copied to; only the menu entry names the prefix it was installed to.
if(NOT TARGET quarn OR NOT TARGET quarn-acp-agent)
  return()
endif()

install(TARGETS quarn RUNTIME DESTINATION bin)
install(PROGRAMS $<TARGET_FILE:quarn-acp-agent> DESTINATION lib/quarn/binaries RENAME quarn-acp-agent-linux-x64)
if(TARGET quarn_agent_archives)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/resources/agents/ DESTINATION lib/quarn/bundled-agents/linux-x64
    FILES_MATCHING PATTERN "*.zip" PATTERN "manifest.json")
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/quarn/configs/ DESTINATION lib/quarn/configs FILES_MATCHING PATTERN "*.md")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QuarnDesktopEntry.cmake)
