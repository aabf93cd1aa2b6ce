# Writes a C++ file holding the default message source, so the program carries its own copy.
file(READ ${SRC} content)
file(WRITE ${OUT} "// Generated from messages/qorzl.msg; do not edit.\n#include \"tools/init.h\"\n\nnamespace qorzl::tools {\nstd::string_view default_message_source() {\n  static const char text[] = R\"qorzlmsg(${content})qorzlmsg\";\n  return {text, sizeof(text) - 1};\n}\n}  // namespace qorzl::tools\n")
