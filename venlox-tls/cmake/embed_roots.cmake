# Writes the PEM bundle BUNDLE into OUT as one C++ string constant.
file(READ "${BUNDLE}" pem)
file(WRITE "${OUT}" "// Generated from ${BUNDLE}; do not edit.\n#include <string_view>\nnamespace venlox::tls::detail {\nextern const std::string_view kBuiltinRootBundle;\nconst std::string_view kBuiltinRootBundle = R\"venloxroots(${pem})venloxroots\";\n}\n")
