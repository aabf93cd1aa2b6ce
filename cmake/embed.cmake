# Writes a C++ file defining NAMESPACE::FUNCTION(), declared in HEADER, which returns the bytes
# of SRC (named LABEL in the file's first line): the program carries its own copy of a shipped
# text file. A raw string keeps every byte but a CR, which the compiler may turn into LF.
file(READ ${SRC} content)
if(content MATCHES "\\)qorzlmsg\"")
  message(FATAL_ERROR "${SRC} holds the raw string's end marker )qorzlmsg\"")
endif()
string(FIND "${content}" "\r" cr)
if(NOT cr EQUAL -1)
  message(FATAL_ERROR "${SRC} holds a carriage return, which a raw string would not keep")
endif()
file(WRITE ${OUT} "// Generated from ${LABEL}; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nstd::string_view ${FUNCTION}() {\n  static const char text[] = R\"qorzlmsg(${content})qorzlmsg\";\n  return {text, sizeof(text) - 1};\n}\n}  // namespace ${NAMESPACE}\n")
