# Writes a C++ source that holds the files of the live page as byte arrays.
# cmake -DWEB_DIR=dir -DOUTPUT=file.cpp -DFILES="index.html;app.js" -P embed_web_assets.cmake
set(body "")
set(table "")
set(n 0)
foreach(name IN LISTS FILES)
  file(READ "${WEB_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND body "const unsigned char kAsset${n}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"/${name}\", \"${type}\", kAsset${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from tools/prismora/net/web/ by tools/embed_web_assets.cmake.\n"
"#include \"prismora/net/web_assets.h\"\n\n"
"namespace prismora::cli {\nnamespace {\n\n${body}\n"
"const WebAsset kAssets[] = {\n${table}};\n\n}  // namespace\n\n"
"const WebAsset* findWebAsset(const std::string& path) {\n"
"    for (const WebAsset& a : kAssets)\n"
"        if (path == a.path) return &a;\n"
"    return nullptr;\n}\n\n}  // namespace prismora::cli\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
