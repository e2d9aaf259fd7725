# quarn_defer_libraries(<target> <library file>...): <target> loads each of these shared libraries
# the first time it calls one of its functions, not at its start (quarn/deferred_library.h). The
# stubs are written by the first call; later calls (with or without the files) use the same ones.
#
# For every function a library exports, a hidden stub of the same name is written (x86-64 only;
# elsewhere the libraries stay ordinary dependencies). The stubs are objects of the target, so the
# linker binds the target's calls to them, and --as-needed leaves the library out of the target's
# dependencies. A function the stubs lack (a library that gained one after the build was
# configured) or a variable the target uses from the library brings the library back as an
# ordinary dependency, loaded at start as before; nothing breaks.
function(quarn_defer_libraries target)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$" OR NOT CMAKE_NM OR NOT CMAKE_OBJDUMP)
    return()
  endif()
  get_property(_stubs GLOBAL PROPERTY QUARN_DEFERRED_STUBS)
  if(NOT _stubs)
    if(NOT ARGN)
      return()
    endif()
    set(_stubs ${CMAKE_BINARY_DIR}/deferred_libraries.s)
    _quarn_write_deferred_stubs(${_stubs} ${ARGN})
    set_property(GLOBAL PROPERTY QUARN_DEFERRED_STUBS ${_stubs})
  endif()
  set_property(GLOBAL APPEND PROPERTY QUARN_DEFERRED_LIBRARY_FILES ${ARGN})
  target_sources(${target} PRIVATE ${_stubs})
  target_link_options(${target} PRIVATE -Wl,--as-needed)
endfunction()

function(_quarn_write_deferred_stubs out)
  set(_asm "# Written by cmake/QuarnDeferredLibraries.cmake: one stub per function of each library.\n")
  string(APPEND _asm "\t.section .note.GNU-stack,\"\",@progbits\n")
  set(_lib 0)
  foreach(_file IN LISTS ARGN)
    file(REAL_PATH ${_file} _real)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_real})
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${_real} OUTPUT_VARIABLE _dump RESULT_VARIABLE _rc)
    string(REGEX MATCH "SONAME +([^ \n]+)" _m "${_dump}")
    if(NOT _rc EQUAL 0 OR NOT CMAKE_MATCH_1)
      message(FATAL_ERROR "cannot read the soname of ${_real}")
    endif()
    set(_soname ${CMAKE_MATCH_1})
    execute_process(COMMAND ${CMAKE_NM} -D --defined-only --format=posix ${_real}
                    OUTPUT_VARIABLE _syms RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "cannot list the symbols of ${_real}")
    endif()
    string(REPLACE "\n" ";" _lines "${_syms}")
    set(_names "")
    foreach(_line IN LISTS _lines)
      # "<name>[@[@]<version>] <type> <value> [<size>]"; functions are T, W or i (resolved by the
      # loader), and the default version is the one dlsym finds.
      if(_line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)(@[^ ]*)? [TWi] ")
        set(_name ${CMAKE_MATCH_1})
        if(NOT _name MATCHES "^_(init|fini)$")
          list(APPEND _names ${_name})
        endif()
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _names)
    list(LENGTH _names _count)
    if(_count EQUAL 0)
      message(FATAL_ERROR "no functions found in ${_real}")
    endif()
    set(_L ".Lquarn_deferred_${_lib}")
    set(_desc "quarn_deferred_library_${_lib}")
    set(_strings "\t.section .rodata.str1.1,\"aMS\",@progbits,1\n${_L}_soname:\n\t.asciz \"${_soname}\"\n")
    set(_table "\t.section .data.rel.ro,\"aw\"\n\t.balign 8\n${_L}_names:\n")
    set(_slots "\t.data\n\t.balign 8\n${_L}_slots:\n")
    set(_text "\t.text\n")
    set(_i 0)
    foreach(_name IN LISTS _names)
      string(APPEND _strings "${_L}_n${_i}:\n\t.asciz \"${_name}\"\n")
      string(APPEND _table "\t.quad ${_L}_n${_i}\n")
      string(APPEND _slots "\t.quad ${_L}_b${_i}\n")
      math(EXPR _offset "${_i} * 8")
      string(APPEND _text "\t.globl ${_name}\n\t.hidden ${_name}\n\t.type ${_name},@function\n${_name}:\n"
                          "\tendbr64\n\tjmp *${_L}_slots+${_offset}(%rip)\n\t.size ${_name},.-${_name}\n"
                          "${_L}_b${_i}:\n\tendbr64\n\tpushq $${_i}\n\tjmp ${_L}_common\n")
      math(EXPR _i "${_i} + 1")
    endforeach()
    # The binder runs between the caller and the function: every argument register (and %al, the
    # vector-register count of a variadic call) is kept around the call and the function is
    # entered as if called directly. The frame is described for the unwinder (the caller's return
    # address and the function's index lie above it), so that the binder's exception for a library
    # that cannot be loaded reaches the caller.
    string(APPEND _text
      "${_L}_common:\n"
      "\t.cfi_startproc\n\t.cfi_def_cfa_offset 16\n"
      "\tpushq %rbp\n\t.cfi_def_cfa_offset 24\n\t.cfi_offset %rbp, -24\n"
      "\tmovq %rsp, %rbp\n\t.cfi_def_cfa_register %rbp\n\tsubq $200, %rsp\n\tandq $-16, %rsp\n"
      "\tmovq %rdi, 0(%rsp)\n\tmovq %rsi, 8(%rsp)\n\tmovq %rdx, 16(%rsp)\n\tmovq %rcx, 24(%rsp)\n"
      "\tmovq %r8, 32(%rsp)\n\tmovq %r9, 40(%rsp)\n\tmovq %rax, 48(%rsp)\n\tmovq %r10, 56(%rsp)\n"
      "\tmovaps %xmm0, 64(%rsp)\n\tmovaps %xmm1, 80(%rsp)\n\tmovaps %xmm2, 96(%rsp)\n\tmovaps %xmm3, 112(%rsp)\n"
      "\tmovaps %xmm4, 128(%rsp)\n\tmovaps %xmm5, 144(%rsp)\n\tmovaps %xmm6, 160(%rsp)\n\tmovaps %xmm7, 176(%rsp)\n"
      "\tleaq ${_desc}(%rip), %rdi\n\tmovq 8(%rbp), %rsi\n\tcall quarn_deferred_bind\n\tmovq %rax, %r11\n"
      "\tmovq 0(%rsp), %rdi\n\tmovq 8(%rsp), %rsi\n\tmovq 16(%rsp), %rdx\n\tmovq 24(%rsp), %rcx\n"
      "\tmovq 32(%rsp), %r8\n\tmovq 40(%rsp), %r9\n\tmovq 48(%rsp), %rax\n\tmovq 56(%rsp), %r10\n"
      "\tmovaps 64(%rsp), %xmm0\n\tmovaps 80(%rsp), %xmm1\n\tmovaps 96(%rsp), %xmm2\n\tmovaps 112(%rsp), %xmm3\n"
      "\tmovaps 128(%rsp), %xmm4\n\tmovaps 144(%rsp), %xmm5\n\tmovaps 160(%rsp), %xmm6\n\tmovaps 176(%rsp), %xmm7\n"
      "\tmovq %rbp, %rsp\n\tpopq %rbp\n\t.cfi_restore %rbp\n\t.cfi_def_cfa %rsp, 16\n\taddq $8, %rsp\n\t.cfi_def_cfa_offset 8\n"
      "\tjmp *%r11\n\t.cfi_endproc\n")
    # The descriptor, laid out as quarn::DeferredLibrary.
    string(APPEND _slots "\t.balign 8\n\t.type ${_desc},@object\n${_desc}:\n"
                         "\t.quad ${_L}_soname\n\t.quad ${_L}_names\n\t.quad ${_L}_slots\n\t.quad ${_count}\n\t.quad 0\n"
                         "\t.size ${_desc},40\n")
    string(APPEND _asm "# ${_soname}: ${_count} functions\n${_strings}${_table}${_slots}${_text}")
    math(EXPR _lib "${_lib} + 1")
  endforeach()
  # Written only when it changed, so that a new configure rebuilds nothing.
  file(WRITE ${out}.new "${_asm}")
  configure_file(${out}.new ${out} COPYONLY)
endfunction()

# quarn_deferred_library_packages(<variable>): ", <package> (>= <version>)" for the Debian package of
# each deferred library, as its shlibs file names it. The programs' ELF dependencies do not list
# these libraries, so dpkg-shlibdeps cannot find them. Empty where dpkg knows none of the files.
function(quarn_deferred_library_packages variable)
  get_property(_files GLOBAL PROPERTY QUARN_DEFERRED_LIBRARY_FILES)
  list(REMOVE_DUPLICATES _files)
  set(_out "")
  foreach(_file IN LISTS _files)
    file(REAL_PATH ${_file} _real)
    execute_process(COMMAND dpkg-query -S ${_real} OUTPUT_VARIABLE _owner RESULT_VARIABLE _rc ERROR_QUIET)
    if(NOT _rc EQUAL 0 OR NOT _owner MATCHES "^([^:, ]+)(:[^:, ]+)?: ")
      continue()
    endif()
    set(_package ${CMAKE_MATCH_1})
    set(_depends ${_package})
    foreach(_shlibs /var/lib/dpkg/info/${CMAKE_MATCH_1}${CMAKE_MATCH_2}.shlibs /var/lib/dpkg/info/${_package}.shlibs)
      if(EXISTS ${_shlibs})
        file(STRINGS ${_shlibs} _lines REGEX "^[^ #]+ [^ ]+ ${_package}( |$)")
        if(_lines)
          list(GET _lines 0 _line)
          string(REGEX MATCH "^[^ ]+ [^ ]+ (.+)$" _m "${_line}")
          set(_depends "${CMAKE_MATCH_1}")
        endif()
        break()
      endif()
    endforeach()
    string(APPEND _out ", ${_depends}")
  endforeach()
  set(${variable} "${_out}" PARENT_SCOPE)
endfunction()
