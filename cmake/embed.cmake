# Writes a C++ file defining NAMESPACE::FUNCTION(), declared in HEADER, which returns the bytes
# of SRC: the program carries its own copy of a shipped text file.
file(READ ${SRC} content)
if(content MATCHES "\\)qorzlmsg\"")
  message(FATAL_ERROR "${SRC} holds the raw string's end marker )qorzlmsg\"")
endif()
get_filename_component(name ${SRC} NAME)
file(WRITE ${OUT} "// Generated from messages/${name}; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nstd::string_view ${FUNCTION}() {\n  static const char text[] = R\"qorzlmsg(${content})qorzlmsg\";\n  return {text, sizeof(text) - 1};\n}\n}  // namespace ${NAMESPACE}\n")
