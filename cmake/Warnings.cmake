# Warnings for every target of the project: strict, and errors when QRX_WERROR is on (CI).
add_compile_options(-Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
                    -Wunused -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(QRX_WERROR)
  add_compile_options(-Werror)
endif()
