# Hardening every build gets unless its flags say otherwise: a position-independent program, full
# RELRO (the relocations read-only and bound at start) and a stack protector.
include(CheckPIESupported)
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

check_cxx_compiler_flag(-fstack-protector-strong VELTO_HAS_STACK_PROTECTOR)
if(VELTO_HAS_STACK_PROTECTOR)
  add_compile_options(-fstack-protector-strong)
endif()

check_linker_flag(CXX "LINKER:-z,relro,-z,now" VELTO_HAS_FULL_RELRO)
if(VELTO_HAS_FULL_RELRO)
  add_link_options("LINKER:-z,relro,-z,now")
endif()
