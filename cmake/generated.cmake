# Tables generated from data at build time.

# Unicode 6.0 simple case mappings, cut from the installed (newer) character
# database by each code point's age.
find_file(TOLVA_UNICODEDATA_TXT UnicodeData.txt PATHS /usr/share/unicode NO_DEFAULT_PATH)
find_file(TOLVA_DERIVEDAGE_TXT DerivedAge.txt PATHS /usr/share/unicode NO_DEFAULT_PATH)
if(NOT TOLVA_UNICODEDATA_TXT OR NOT TOLVA_DERIVEDAGE_TXT)
    message(FATAL_ERROR "UnicodeData.txt and DerivedAge.txt not found in /usr/share/unicode "
                        "(Debian package unicode-data; run scripts/install-deps)")
endif()

add_executable(utf8_casegen ${CMAKE_SOURCE_DIR}/tools/utf8_casegen.cpp)
add_custom_command(
    OUTPUT ${TOLVA_GENERATED_DIR}/utf8_case_tables.h
    COMMAND utf8_casegen ${TOLVA_UNICODEDATA_TXT} ${TOLVA_DERIVEDAGE_TXT}
            ${TOLVA_GENERATED_DIR}/utf8_case_tables.h
    DEPENDS utf8_casegen ${TOLVA_UNICODEDATA_TXT} ${TOLVA_DERIVEDAGE_TXT}
    COMMENT "Generating the Unicode 6.0 case tables"
    VERBATIM)
list(APPEND TOLVA_GENERATED_SOURCES ${TOLVA_GENERATED_DIR}/utf8_case_tables.h)
