# Warnings for every target of the project: strict, and errors when QRX_WERROR is on (CI).
# (The C++ ones only for C++: protoc-c's generated code is C.)
add_compile_options(-Wall -Wextra -Wshadow -Wcast-align -Wunused -Wformat=2 -Wimplicit-fallthrough
                    "$<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor;-Wold-style-cast;-Woverloaded-virtual>")
if(QRX_WERROR)
  add_compile_options(-Werror)
endif()
