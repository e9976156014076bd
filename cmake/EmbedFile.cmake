# cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DNAME=<symbol> -P EmbedFile.cmake
# Writes a C++ source that defines `const unsigned char NAME[]` holding the
# bytes of INPUT and `const size_t NAME_size`, so that a program carries a
# build product (a descriptor set) instead of looking for it at run time.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
     "#include <cstddef>\n"
     "extern const unsigned char ${NAME}[] = {\n${bytes}\n0};\n"
     "extern const size_t ${NAME}_size = ${size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
