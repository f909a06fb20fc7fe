# Writes the hub's shell script IN as the C++ source OUT (sync/
# hub_script.hpp): its text without comment lines and blank lines, which
# every command on the hub would carry for nothing.
file(READ "${IN}" text)
string(REGEX REPLACE "\n[ \t]*#[^\n]*" "\n" text "\n${text}")
string(REGEX REPLACE "\n[ \t]*(\n[ \t]*)*\n" "\n" text "${text}")
string(REGEX REPLACE "^\n+" "" text "${text}")
file(WRITE "${OUT}.new"
  "// Generated from src/sync/hub.sh by embed_hub_script.cmake: edit that file.\n"
  "#include \"sync/hub_script.hpp\"\n\n"
  "namespace tavelark::sync {\n\n"
  "std::string_view hub_script() {\n"
  "    static constexpr char text[] = R\"tavelark_hub(${text})tavelark_hub\";\n"
  "    return {text, sizeof text - 1};\n"
  "}\n\n"
  "} // namespace tavelark::sync\n")
# Unchanged text leaves the source's time alone: nothing rebuilds for it.
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
