# Run by `cmake --install`: writes the menu entry of the installed program, whose Exec names the
# program under the install prefix (quoted as desktop entries require) and whose MimeType makes it
# the handler of quarn: links.
set(_exe "${CMAKE_INSTALL_PREFIX}/bin/quarn")
# Inside the quotes of Exec, " ` $ and \ take a backslash and % is doubled; the value is then a
# desktop-entry string, whose own escape doubles every backslash.
string(REPLACE "\\" "\\\\" _exec "${_exe}")
string(REPLACE "\"" "\\\"" _exec "${_exec}")
string(REPLACE "`" "\\`" _exec "${_exec}")
string(REPLACE "$" "\\$" _exec "${_exec}")
string(REPLACE "%" "%%" _exec "${_exec}")
string(REPLACE "\\" "\\\\" QUARN_DESKTOP_EXEC "\"${_exec}\"")
set(_out "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/dev.quarn.app.desktop")
message(STATUS "Installing: ${_out}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quarn.desktop.in ${_out} @ONLY)
