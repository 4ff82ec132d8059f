# The compression streams (EZLib), the hashes (EHash) and the block cipher
# (EEncrypt): platform-free, part of the foundation's core library, tested
# in every tree; python's zlib, binascii, hashlib and struct check them from
# outside, and the decoders of outside data are fuzzed natively.
set(_cc ${CMAKE_CURRENT_LIST_DIR})
if(TOLVANE_WINDOWS)
  # zlib is linked statically like everything else.
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)
target_sources(errorreport_foundation_core PRIVATE ${_cc}/core/EZLib.cpp ${_cc}/core/EHash.cpp ${_cc}/core/EEncrypt.cpp)
target_link_libraries(errorreport_foundation_core PUBLIC ZLIB::ZLIB)

tolvane_add_test(compression_cipher_tests
  SOURCES ${_cc}/tests/EZLibTest.cpp ${_cc}/tests/EHashTest.cpp ${_cc}/tests/EEncryptTest.cpp
  LIBS errorreport_foundation_core)

# The command-line face of the three units that the python checks drive.
add_executable(compression-cipher-tool ${_cc}/tests/CompressionCipherTool.cpp)
target_link_libraries(compression-cipher-tool PRIVATE errorreport_foundation_core)
if(TOLVANE_WINDOWS)
  target_link_options(compression-cipher-tool PRIVATE -mconsole)
endif()
if(TOLVANE_RUN_TESTS)
  find_program(TOLVANE_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  # The tool first, then the Wine loader that runs it (none natively). The
  # tool reads its input on stdin, so it runs under the loader directly.
  add_test(NAME compression_cipher_against_python
           COMMAND ${TOLVANE_SYSTEM_PYTHON} ${_cc}/tests/check_compression_cipher.py
                   $<TARGET_FILE:compression-cipher-tool> ${TOLVANE_WINE})
  tolvane_test_timeout(300 compression_cipher_against_python)
endif()

if(TOLVANE_NATIVE)
  # Bounded fuzzing of the buffer routine and the decompression stream.
  tolvane_add_test(compression_fuzz
    SOURCES ${_cc}/tests/EZLibFuzzTest.cpp
    LIBS errorreport_foundation_core)
endif()
