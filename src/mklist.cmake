# zinto-mklist: writes the music list for the music files below some folders. It reads the
# lengths of Ogg Vorbis files through libvorbisfile and of MPEG audio files through libmpg123.
pkg_check_modules(VORBISFILE REQUIRED IMPORTED_TARGET vorbisfile)
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
add_executable(zinto-mklist ${CMAKE_SOURCE_DIR}/src/zinto-mklist.cpp)
target_link_libraries(zinto-mklist PRIVATE zintocore PkgConfig::VORBISFILE PkgConfig::MPG123)
