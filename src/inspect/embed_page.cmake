# Writes OUTPUT, a C++ file whose viewerPageFiles() holds the files of PAGE_DIR (names and
# bytes) as raw string literals. Run by the build whenever a file of the page changes.
file(GLOB names RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT names)
set(body "")
foreach(name IN LISTS names)
  file(READ "${PAGE_DIR}/${name}" content)
  string(FIND "${content}" ")unroll_page\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} holds the literal's closing delimiter")
  endif()
  string(APPEND body "        {\"${name}\", R\"unroll_page(${content})unroll_page\"},\n")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from src/inspect/viewer_page by embed_page.cmake.\n"
  "#include \"inspect/viewer_page.h\"\n\nnamespace unroll {\n\n"
  "const std::vector<ViewerPageFile>& viewerPageFiles() {\n"
  "    static const std::vector<ViewerPageFile> files = {\n${body}    };\n    return files;\n}\n\n"
  "}  // namespace unroll\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
