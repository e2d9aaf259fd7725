# Writes OUT: a C++ source holding each capability file of FILES as one text, in file-name order,
# through `quarn::capability_files()`.
separate_arguments(_files UNIX_COMMAND "${FILES}")
list(SORT _files)
set(_body "// generated from quarn/capabilities/*.json\n#include <string_view>\n#include <vector>\n\nnamespace quarn {\n\nstd::vector<std::string_view> capability_files() {\n  return {\n")
foreach(f ${_files})
  file(READ ${f} _text)
  get_filename_component(_name ${f} NAME)
  string(APPEND _body "    // ${_name}\n    R\"quarn_capability(${_text})quarn_capability\",\n")
endforeach()
string(APPEND _body "  };\n}\n\n}  // namespace quarn\n")
file(WRITE ${OUT}.tmp "${_body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
