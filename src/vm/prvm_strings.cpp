// prvm_strings.cpp - the shared text builtins and the engine-wide token store.
#include "vm/prvm_strings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <strings.h>

#include "core/common.h"
#include "core/common_text.h"
#include "core/mathlib.h"
#include "core/md4.h"
#include "core/utf8lib.h"
#include "net/crypto.h"
#include "vm/prvm_cmds.h"

namespace {

// Longest text a builtin builds: its buffer less the terminator.
constexpr std::size_t VM_STRINGS_MAXTEXT = VM_STRINGTEMP_LENGTH - 1;

// Holds the result of the last tokenizing for the argv builtins. Entry n of the three arrays
// describes one token; entries from count up are leftovers and must not be read. The tokens are
// temporary strings, so their offsets last as long as the temporary buffer of that run, while
// starts and ends are byte positions in text. For "a,bc" split at commas, the starts are 0 and 2
// and the ends 1 and 4.
struct vm_tokenstore_t {
    char text[VM_STRINGTEMP_LENGTH];       // the tokenized text; positions index it
    int count;
    int tokens[VM_MAX_TOKENS];             // string offsets in the VM that tokenized
    int starts[VM_MAX_TOKENS];
    int ends[VM_MAX_TOKENS];               // exclusive
};

// There is one store for the whole engine, so a tokenize call in one program replaces what argv
// returns in another.
vm_tokenstore_t vm_tokenstore;
// Also covers token_buffer, which the tokenizers parse into. A plain mutex
// works before the thread layer starts.
std::mutex vm_tokenstore_lock;

// A float parameter truncated to an int; out-of-range values saturate and NaN
// gives 0, so no script value makes the conversion undefined.
int VM_Strings_ParmInt(prvm_prog_t *prog, int n)
{
    const float f = VM_Parm(prog, n)->f;
    if (std::isnan(f))
        return 0;
    // The bounds are the largest float below 2^31 and its negative, because 2^31 itself would not
    // fit an int. So 3e9 becomes 2147483520, and -1.9 is cut to -1.
    return int(std::clamp(f, -2147483520.0f, 2147483520.0f));
}

// Copies text into out, cut to size - 1 bytes, always terminated.
void VM_Strings_Copy(char *out, std::size_t size, const char *text)
{
    // The size must be at least 1, or size - 1 would wrap. The cut counts bytes and can fall
    // inside a multibyte character.
    const std::size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(out, text, n);
    out[n] = 0;
}

// Returns length bytes from the middle of a text. They go through a local buffer because
// VM_ReturnString takes a terminated string and the source continues after the range.
void VM_Strings_ReturnRange(prvm_prog_t *prog, const char *text, std::size_t length)
{
    char out[VM_STRINGTEMP_LENGTH];
    length = std::min(length, VM_STRINGS_MAXTEXT);
    std::memcpy(out, text, length);
    out[length] = 0;
    VM_ReturnString(prog, out);
}

// One text transformed into a 16384-byte buffer and returned.
template <auto transform>
void VM_Strings_Transform(prvm_prog_t *prog, const char *name)
{
    VM_CheckArgc(prog, name, 1, 1);
    char out[VM_STRINGTEMP_LENGTH];
    transform(VM_ParmString(prog, 0), out, sizeof out);
    VM_ReturnString(prog, out);
}

// Gives the colour stripper the three-parameter shape that VM_Strings_Transform calls.
void VM_Strings_Decolorize(const char *in, char *out, std::size_t size)
{
    Str_StripColorCodes(in, 0, out, size, true);
}

// Scans the subject once from left to right, comparing bytes and appending to out. Replaced text
// is not searched again: replacing "aa" by "b" in "aaa" yields "ba".
void VM_Strings_Replace(prvm_prog_t *prog, bool ignorecase)
{
    VM_CheckArgc(prog, "VM_strreplace", 3, 3);
    const char *search = VM_ParmString(prog, 0);
    const char *replacement = VM_ParmString(prog, 1);
    const char *subject = VM_ParmString(prog, 2);
    const std::size_t s = std::strlen(search), r = std::strlen(replacement), m = std::strlen(subject);
    char out[VM_STRINGTEMP_LENGTH];
    std::size_t used = 0;
    const auto append = [&](const char *bytes, std::size_t n) {
        // Clips to the space left, so used stays at or below VM_STRINGS_MAXTEXT and the terminator
        // written at the end has room.
        n = std::min(n, VM_STRINGS_MAXTEXT - used);
        std::memcpy(out + used, bytes, n);
        used += n;
    };
    std::size_t i = 0;
    // The first test protects the unsigned m - s from wrapping when the search text is longer than
    // the subject.
    while (s <= m && i <= m - s) {
        const char *at = subject + i;
        if ((ignorecase ? strncasecmp(at, search, s) : std::memcmp(at, search, s)) == 0) {
            append(replacement, r);
            // An empty search matches everywhere and must still advance by copying one byte, or
            // the loop would not end. With subject "ab" and replacement "-" the result is "-a-b-".
            if (s > 0) {
                i += s;
                continue;
            }
        }
        append(at, i < m ? 1 : 0);           // with an empty search i reaches m, the terminator
        ++i;
    }
    // The scan stops where the rest is shorter than the search text; that rest is copied
    // unchanged.
    if (i < m)
        append(subject + i, m - i);
    out[used] = 0;
    VM_ReturnString(prog, out);
}

void VM_Strings_Compare(prvm_prog_t *prog, const char *name, bool ignorecase)
{
    VM_CheckArgc(prog, name, 2, 3);
    const char *a = VM_ParmString(prog, 0);
    const char *b = VM_ParmString(prog, 1);
    int result;
    if (prog->argc == 2) {
        result = ignorecase ? strcasecmp(a, b) : std::strcmp(a, b);
    } else {
        // A negative count turns into a huge unsigned one, so the strings are compared up to their
        // terminators. A count of 0 compares nothing and gives 0.
        const auto n = std::size_t(VM_Strings_ParmInt(prog, 2));
        result = ignorecase ? strncasecmp(a, b, n) : std::strncmp(a, b, n);
    }
    VM_ReturnFloat(prog, float(result));
}

// Token n's index in the store, a negative n counting from the end; -1 when
// there is no such token.
int VM_Strings_TokenIndex(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_argv", 1, 1);
    int n = VM_Strings_ParmInt(prog, 0);
    // With 3 tokens, -1 becomes 2 and -3 becomes 0, while -4 becomes -1 and is rejected below.
    if (n < 0)
        n += vm_tokenstore.count;
    return n >= 0 && n < vm_tokenstore.count ? n : -1;
}

// Needs the lock and a count below VM_MAX_TOKENS, which the loops of both tokenizers check. The
// text is copied into the temporary strings, so the caller may reuse its buffer for the next
// token.
void VM_Strings_AddToken(prvm_prog_t *prog, const char *text, std::size_t start, std::size_t end)
{
    vm_tokenstore_t &store = vm_tokenstore;
    store.tokens[store.count] = PRVM_SetTempString(prog, text);
    store.starts[store.count] = int(start);
    store.ends[store.count] = int(end);
    ++store.count;
}

void VM_Strings_Tokenize(prvm_prog_t *prog, bool console)
{
    VM_CheckArgc(prog, "VM_tokenize", 1, 1);
    const std::lock_guard guard(vm_tokenstore_lock);
    vm_tokenstore_t &store = vm_tokenstore;
    // The text is copied before any token is stored, since the parameter may itself be a temporary
    // string whose buffer moves when a token is added. The copy is also what the recorded
    // positions refer to.
    VM_Strings_Copy(store.text, sizeof store.text, VM_ParmString(prog, 0));
    store.count = 0;
    const char *cursor = store.text;
    // Stops when the table is full; whatever text remains is left unparsed.
    while (store.count < VM_MAX_TOKENS) {
        // Skipping blanks here puts start on the first byte after them rather than where the
        // previous token ended.
        cursor += std::strspn(cursor, " \t\n\r");
        const std::size_t start = std::size_t(cursor - store.text);
        // The parser leaves its token in token_buffer and advances the cursor, which then gives
        // the token's exclusive end.
        if (!(console ? Token_ParseConsole(&cursor) : Token_ParseVMTokenize(&cursor, false)))
            break;
        VM_Strings_AddToken(prog, token_buffer, start, std::size_t(cursor - store.text));
    }
    VM_ReturnFloat(prog, float(store.count));
}

} // namespace

void VM_strlen(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_strlen", 1, 1);
    VM_ReturnFloat(prog, float(UTF8_Strlen(VM_ParmString(prog, 0))));
}

void VM_strlennocol(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_strlennocol", 1, 1);
    VM_ReturnFloat(prog, float(UTF8_LengthNoColors(VM_ParmString(prog, 0), 0, nullptr)));
}

void VM_strdecolorize(prvm_prog_t *prog)
{
    VM_Strings_Transform<VM_Strings_Decolorize>(prog, "VM_strdecolorize");
}

void VM_strtolower(prvm_prog_t *prog)
{
    VM_Strings_Transform<Str_ToLower>(prog, "VM_strtolower");
}

void VM_strtoupper(prvm_prog_t *prog)
{
    VM_Strings_Transform<Str_ToUpper>(prog, "VM_strtoupper");
}

void VM_strcat(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_strcat", 1, 8);
    char out[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 0, out, sizeof out);
    VM_ReturnString(prog, out);
}

void VM_substring(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_substring", 3, 3);
    const char *text = VM_ParmString(prog, 0);
    // Held in 64 bits so that adding the text's length to extreme script values cannot overflow.
    long long start = VM_Strings_ParmInt(prog, 1);
    long long length = VM_Strings_ParmInt(prog, 2);
    const auto n = (long long)UTF8_Strlen(text);
    // A negative start counts from the end and stops at 0: in a text of 5 characters, -2 gives 3
    // and -9 gives 0.
    if (start < 0)
        start = start + n < 1 ? 0 : start + n;
    // A negative length sets the end relative to the end of the text, and uses the start already
    // adjusted above. With 5 characters and start 1, -1 gives 4, the whole rest, and -2 gives 3,
    // leaving out the last character.
    if (length < 0)
        length += n - start + 1;
    std::size_t charlength = 0;
    const int offset = start <= n ? UTF8_ByteOffset(text, std::size_t(start), &charlength) : -1;
    if (offset < 0 || length <= 0) {
        VM_ReturnString(prog, "");
        return;
    }
    // Start and length are in characters but the copy is in bytes, so the length is converted from
    // the start position on.
    VM_Strings_ReturnRange(prog, text + offset, UTF8_BytesForChars(text + offset, std::size_t(length)));
}

void VM_strreplace(prvm_prog_t *prog)
{
    VM_Strings_Replace(prog, false);
}

void VM_strireplace(prvm_prog_t *prog)
{
    VM_Strings_Replace(prog, true);
}

void VM_strpad(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_strpad", 1, 8);
    // Wider than the output pads nothing more; the bound keeps -width defined.
    const int width = std::clamp(VM_Strings_ParmInt(prog, 0), -int(VM_STRINGTEMP_LENGTH), int(VM_STRINGTEMP_LENGTH));
    char text[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 1, text, sizeof text);
    char out[VM_STRINGTEMP_LENGTH];
    // A negative value for the * means left-justified, so a positive script width pads on the
    // right and a negative one on the left: "ab" with 5 gives "ab" and three blanks, with -5 three
    // blanks and "ab". printf counts bytes here, so multibyte characters receive less padding.
    std::snprintf(out, sizeof out, "%*s", -width, text);
    VM_ReturnString(prog, out);
}

void VM_chr2str(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_chr2str", 0, 8);
    // Four bytes hold the longest UTF-8 character, here for the maximum number of parameters, plus
    // the terminator.
    char out[PRVM_MAX_PARMS * 4 + 1];
    std::size_t used = 0;
    // Makes the result an empty string when there are no parameters.
    out[0] = 0;
    for (int i = 0; i < prog->argc; ++i) {
        const int written =
            UTF8_EncodeChar(std::uint32_t(VM_Strings_ParmInt(prog, i)), out + used, sizeof out - used);
        // A code that cannot be encoded adds nothing, and the next one is written at the same
        // place.
        if (written > 0)
            used += std::size_t(written);
    }
    VM_ReturnString(prog, out);
}

void VM_chr(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_chr", 1, 1);
    char out[8];
    // When the code cannot be encoded the result is the empty string.
    if (UTF8_EncodeChar(std::uint32_t(VM_Strings_ParmInt(prog, 0)), out, sizeof out) <= 0)
        out[0] = 0;
    VM_ReturnString(prog, out);
}

void VM_strconv(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_strconv", 3, 8);
    const int casemode = VM_Strings_ParmInt(prog, 0);
    const int lettermode = VM_Strings_ParmInt(prog, 1);
    const int digitmode = VM_Strings_ParmInt(prog, 2);
    // Zeroed, so that with just the three mode parameters the loop finds no text and the result is
    // empty.
    char text[VM_STRINGTEMP_LENGTH] = {};
    if (prog->argc > 3)
        VM_VarString(prog, 3, text, sizeof text);
    // First codes of four runs of ten digits, in the order that digit modes 1 to 4 select them.
    // The runs do not overlap, so a byte belongs to one of them at most.
    static constexpr int digitruns[] = {'0', 176, 18, 146};
    for (std::size_t i = 0; text[i]; ++i) {
        int b = static_cast<unsigned char>(text[i]);
        const auto run = std::find_if(std::begin(digitruns), std::end(digitruns),
                                      [b](int first) { return b >= first && b < first + 10; });
        // Dropping the high bit lets the letter test recognise letters in both halves of the
        // character set.
        const int base = b & 127;
        if (run != std::end(digitruns)) {
            // Keeps the digit's distance from the start of its run: '7' is 48 + 7, so mode 3 turns
            // it into 18 + 7 = 25. Other modes leave the digit as it is.
            if (digitmode >= 1 && digitmode <= 4)
                b = digitruns[digitmode - 1] + (b - *run);
        } else if ((base >= 'a' && base <= 'z') || (base >= 'A' && base <= 'Z')) {
            // Bit 32 separates the cases in ASCII: 'A' is 65, and 65 | 32 is 97, 'a'.
            int letter = casemode == 1 ? base | 32 : casemode == 2 ? base & ~32 : base;
            // Parity follows the byte's position in the whole text, so blanks and digits count for
            // the alternation too.
            const bool even = i % 2 == 0;
            int high = b & 128;
            // Mode 1 clears the high bit and mode 2 sets it. Modes 5 and 6 alternate: 5 sets it at
            // even positions and 6 at odd ones. Other modes keep the letter's own bit.
            if (lettermode == 1 || (lettermode == 5 && !even) || (lettermode == 6 && even))
                high = 0;
            else if (lettermode == 2 || (lettermode == 5 && even) || (lettermode == 6 && !even))
                high = 128;
            b = letter | high;
        } else if (b & 0x70) {
            // The enclosing test excludes codes 0 to 15 and 128 to 143. Without it, mode 1 would
            // turn 128 into 0 and end the text there.
            if (lettermode == 1)
                b &= 127;
            else if (lettermode == 2)
                b |= 128;
        }
        text[i] = char(b);
    }
    VM_ReturnString(prog, text);
}

void VM_stov(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_stov", 1, 1);
    char text[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 0, text, sizeof text);
    vec3_t v;
    Vec3_FromString(text, v);
    VM_ReturnVector(prog, v);
}

void VM_strstrofs(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_strstrofs", 2, 3);
    const char *text = VM_ParmString(prog, 0);
    const char *search = VM_ParmString(prog, 1);
    const int start = prog->argc > 2 ? VM_Strings_ParmInt(prog, 2) : 0;
    const std::size_t offset = start > 0 ? UTF8_BytesForChars(text, std::size_t(start)) : 0;
    // A negative start or an offset beyond the terminator counts as not found, so strstr does not
    // begin outside the text.
    const char *found = start >= 0 && offset <= std::strlen(text) ? std::strstr(text + offset, search) : nullptr;
    // The byte distance is converted back to characters. It is counted from the beginning of the
    // text, not from the start parameter.
    VM_ReturnFloat(prog, found ? float(UTF8_StrnLen(text, std::size_t(found - text))) : -1.0f);
}

void VM_str2chr(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_str2chr", 2, 2);
    const char *text = VM_ParmString(prog, 0);
    const int index = VM_Strings_ParmInt(prog, 1);
    const std::size_t offset = index >= 0 ? UTF8_BytesForChars(text, std::size_t(index)) : 0;
    std::uint32_t code = 0;
    const char *next = nullptr;
    // An index before the text or at its end and beyond leaves the code 0.
    if (index >= 0 && offset < std::strlen(text))
        code = utf8_enable.integer ? UTF8_DecodeChar(text + offset, &next)
                                   : static_cast<unsigned char>(text[offset]);
    VM_ReturnFloat(prog, float(code));
}

void VM_strncmp(prvm_prog_t *prog)
{
    VM_Strings_Compare(prog, "VM_strncmp", false);
}

void VM_strncasecmp(prvm_prog_t *prog)
{
    VM_Strings_Compare(prog, "VM_strncasecmp", true);
}

void VM_strzone(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_strzone", 1, 1);
    char text[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 0, text, sizeof text);
    // Includes the terminator, so the length is at least 1 and PRVM_AllocString does not take its
    // zero-length path, which would leave copy null.
    const std::size_t length = std::strlen(text) + 1;
    char *copy = nullptr;
    // The result is a table slot owned by the script: it outlasts the run's temporary strings
    // until VM_strunzone gives the offset back.
    VM_Return(prog)->i = PRVM_AllocString(prog, length, &copy);
    std::memcpy(copy, text, length);
}

void VM_strunzone(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_strunzone", 1, 1);
    // Passes the raw offset on; PRVM_FreeString raises a program error for null, constant,
    // temporary and engine strings.
    PRVM_FreeString(prog, VM_Parm(prog, 0)->i);
}

void VM_infoadd(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_infoadd", 2, 8);
    char info[VM_STRINGTEMP_LENGTH];
    // The info string is edited in a local copy, so the text that the script passed in stays
    // unchanged.
    VM_Strings_Copy(info, sizeof info, VM_ParmString(prog, 0));
    char value[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 2, value, sizeof value);
    InfoString_SetValue(info, sizeof info, VM_ParmString(prog, 1), value);
    VM_ReturnString(prog, info);
}

void VM_infoget(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_infoget", 2, 2);
    char value[VM_STRINGTEMP_LENGTH];
    InfoString_GetValue(VM_ParmString(prog, 0), VM_ParmString(prog, 1), value, sizeof value);
    VM_ReturnString(prog, value);
}

void VM_crc16(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_crc16", 2, 8);
    const bool caseless = !(VM_Parm(prog, 0)->f == 0);   // NaN counts as caseless
    char text[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 1, text, sizeof text);
    const std::size_t length = std::strlen(text);
    VM_ReturnFloat(prog, float(caseless ? CRC16_BlockCaseless(text, length) : CRC16_Block(text, length)));
}

// MD4 from the core, SHA-256 from the player-identification library; any
// other name returns the empty string.
void VM_digest_hex(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_digest_hex", 2, 8);
    const char *name = VM_ParmString(prog, 0);
    const bool md4 = std::strcmp(name, "MD4") == 0;
    // The library is asked for only when SHA256 is named, so MD4 works without it. Returning here
    // also ensures that below, anything not MD4 is SHA-256.
    if (!md4 && (std::strcmp(name, "SHA256") != 0 || !Crypto_Available())) {
        VM_Return(prog)->i = 0;
        return;
    }
    char text[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 1, text, sizeof text);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text);
    // Sized for the longer of the two digests; size holds how many bytes are used.
    std::uint8_t digest[32];
    const int size = md4 ? MD4_DIGEST_SIZE : 32;
    if (md4)
        MD4_DigestToBuffer(bytes, int(std::strlen(text)), digest);
    else
        Crypto_SHA256(digest, bytes, int(std::strlen(text)));
    static constexpr char hexdigits[] = "0123456789abcdef";
    char hex[2 * sizeof digest + 1];
    for (int i = 0; i < size; ++i) {
        // The high four bits come first, so the byte 0xaf becomes "af".
        hex[2 * i] = hexdigits[digest[i] >> 4];
        hex[2 * i + 1] = hexdigits[digest[i] & 15];
    }
    hex[2 * size] = 0;
    VM_ReturnString(prog, hex);
}

void VM_tokenize(prvm_prog_t *prog)
{
    VM_Strings_Tokenize(prog, false);
}

void VM_tokenize_console(prvm_prog_t *prog)
{
    VM_Strings_Tokenize(prog, true);
}

void VM_tokenizebyseparator(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_tokenizebyseparator", 2, 8);
    // Copies: every token added may move the temporary strings the separators live in.
    std::string separators[PRVM_MAX_PARMS];
    int numseparators = 0;
    for (int i = 1; i < prog->argc; ++i)
        if (const char *separator = VM_ParmString(prog, i); *separator)
            separators[numseparators++] = separator;
    const std::lock_guard guard(vm_tokenstore_lock);
    vm_tokenstore_t &store = vm_tokenstore;
    VM_Strings_Copy(store.text, sizeof store.text, VM_ParmString(prog, 0));
    store.count = 0;
    // Each token is a run of the text, so a copy of one always fits.
    char token[VM_STRINGTEMP_LENGTH];
    const std::size_t textlength = std::strlen(store.text);
    std::size_t pos = 0;
    while (store.count < VM_MAX_TOKENS) {
        const std::size_t start = pos;
        std::size_t separatorlength = 0;
        for (; pos < textlength; ++pos) {
            // The first match wins, so at the same position the parameter order decides: "a,,b"
            // with "," before ",," gives "a", "" and "b", while ",," first gives "a" and "b".
            for (int k = 0; k < numseparators && !separatorlength; ++k)
                if (std::string_view(store.text + pos, textlength - pos).starts_with(separators[k]))
                    separatorlength = separators[k].size();
            if (separatorlength)
                break;
        }
        std::memcpy(token, store.text + start, pos - start);
        token[pos - start] = 0;
        // A token is added even when empty, so ",a" starts with an empty token and an empty text
        // yields one empty token.
        VM_Strings_AddToken(prog, token, start, pos);
        pos += separatorlength;
        // Stops after the last run or when a separator ends the text, so "a,b," gives two tokens
        // and no empty third.
        if (!separatorlength || pos >= textlength)
            break;
    }
    VM_ReturnFloat(prog, float(store.count));
}

void VM_argv(prvm_prog_t *prog)
{
    const std::lock_guard guard(vm_tokenstore_lock);
    const int n = VM_Strings_TokenIndex(prog);
    // Offset 0, the null string, stands for a missing token. The lock covers both the index check
    // and this read, so another tokenize cannot change the store in between.
    VM_Return(prog)->i = n >= 0 ? vm_tokenstore.tokens[n] : 0;
}

void VM_argv_start_index(prvm_prog_t *prog)
{
    const std::lock_guard guard(vm_tokenstore_lock);
    const int n = VM_Strings_TokenIndex(prog);
    // The position is a byte offset into the tokenized text, not a character index; -1 means there
    // is no such token.
    VM_ReturnFloat(prog, n >= 0 ? float(vm_tokenstore.starts[n]) : -1.0f);
}

void VM_argv_end_index(prvm_prog_t *prog)
{
    const std::lock_guard guard(vm_tokenstore_lock);
    const int n = VM_Strings_TokenIndex(prog);
    // The end is exclusive, so end minus start is the number of bytes of text that the token
    // covers.
    VM_ReturnFloat(prog, n >= 0 ? float(vm_tokenstore.ends[n]) : -1.0f);
}
