# What a cross build on Debian shares: the cross compilers (whose search
# paths already hold the target's multiarch folder), and pkg-config reading
# the target's .pc files, never the build machine's, whose libraries would
# only fail at the link, in the wrong format.
find_program(TELVO_CROSS_CXX ${TELVO_CROSS_TRIPLET}-g++)
if(NOT TELVO_CROSS_CXX)
  message(FATAL_ERROR "${TELVO_CROSS_TRIPLET}-g++ is not installed: packaging/build installs "
    "Debian's cross compilers and the target's libraries before it builds")
endif()
set(CMAKE_C_COMPILER ${TELVO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TELVO_CROSS_TRIPLET}-g++)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TELVO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
