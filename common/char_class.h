/*
 * Character classes of the 256 byte values (ISO 8859-1), the blank skipper and the unsigned
 * number reader, shared by the loader's option parsers and the command-line conversion.
 */
#ifndef KELTU_COMMON_CHAR_CLASS_H
#define KELTU_COMMON_CHAR_CLASS_H

#define CHAR_CLASS_UPPER 0x01
#define CHAR_CLASS_LOWER 0x02
#define CHAR_CLASS_DIGIT 0x04
#define CHAR_CLASS_CONTROL 0x08
#define CHAR_CLASS_PUNCT 0x10
#define CHAR_CLASS_BLANK 0x20 /* TAB, LF, VT, FF, CR, space, 0xA0 */
#define CHAR_CLASS_HEX_LETTER 0x40
#define CHAR_CLASS_SPACE 0x80
#define CHAR_CLASS_HEX_DIGIT (CHAR_CLASS_DIGIT | CHAR_CLASS_HEX_LETTER)

#ifdef __cplusplus
extern "C" {
#endif

extern const unsigned char char_class_table[256];

/* The first character at or after p without the blank bit (a NUL stops it). */
const char* skip_blanks(const char* p);

/* Reads an unsigned number at text, without blanks or sign. Base 0: "0x"/"0X" followed by a
 * hexadecimal digit gives base 16 (prefix skipped), a leading "0" base 8, else base 10. Stops
 * at the first non-digit of the base and stores its address in *end (text when there is no
 * digit, the value then being 0). Accumulates in 64 bits, wrapping. */
unsigned long long parse_unsigned(const char* text, const char** end, unsigned base);

#ifdef __cplusplus
}
#endif

#endif
