// common.cpp - size buffers, the message codec, hex dumps and CRC-16.
#include "core/common.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/console.h"
#include "core/host.h"

void SZ_InitReadBuffer(msgbuffer_t *buf, unsigned char *data, int length)
{
    *buf = {.data = data, .maxsize = length, .cursize = length};
}

void SZ_BeginReading(msgbuffer_t *buf)
{
    buf->readcount = 0;
    buf->badread = 0;
}

void SZ_Clear(msgbuffer_t *buf)
{
    buf->cursize = 0;
}

unsigned char *SZ_GetSpaceOverflow(msgbuffer_t *buf, int length)
{
    if (length < 0)
        Host_Error("SZ_GetSpace: negative length %i", length);
    if (!buf->allowoverflow)
        Host_Error("SZ_GetSpace: overflow without allowoverflow set");
    if (length > buf->maxsize)
        Host_Error("SZ_GetSpace: %i is > full buffer size", length);
    buf->overflowed = 1;
    Con_Print("SZ_GetSpace: overflow\n");
    // Whatever was written is dropped; the owner sees overflowed and discards.
    buf->cursize = length;
    return buf->data;
}

void SZ_Write(msgbuffer_t *buf, const void *data, int length)
{
    unsigned char *space = SZ_GetSpace(buf, length);
    if (length > 0)
        std::memcpy(space, data, std::size_t(length));
}

void SZ_WriteString(msgbuffer_t *buf, const char *text)
{
    if (text)
        SZ_Write(buf, text, int(std::strlen(text)) + 1);
    else
        SZ_WriteByte(buf, 0);
}

void SZ_WriteUnterminatedString(msgbuffer_t *buf, const char *text)
{
    if (text)
        SZ_Write(buf, text, int(std::strlen(text)));
}

// Scales in double precision and rounds half away from zero, truncating to 32
// bits; callers keep the low 8 or 16 bits, so out-of-range values wrap. A value
// beyond 32 bits (or NaN) gives 0 rather than an undefined conversion, the same
// low bits an overflowed hardware conversion leaves. Branch-free, since the
// sign of a coordinate is anyone's guess.
static inline int SZ_RoundScaled(float f, double scale)
{
    double v = double(f) * scale;
    v += std::copysign(0.5, v);
    return std::fabs(v) < 2147483648.0 ? int(v) : 0;
}

void SZ_WriteCoordFixed13(msgbuffer_t *buf, float f)
{
    SZ_WriteShort(buf, SZ_RoundScaled(f, 8.0));
}

void SZ_WriteCoordShort(msgbuffer_t *buf, float f)
{
    SZ_WriteShort(buf, SZ_RoundScaled(f, 1.0));
}

void SZ_WriteCoordFloat(msgbuffer_t *buf, float f)
{
    SZ_WriteFloat(buf, f);
}

void SZ_WriteAngleByte(msgbuffer_t *buf, float f)
{
    SZ_WriteByte(buf, SZ_RoundScaled(f, 256.0 / 360.0));
}

void SZ_WriteAngleShort(msgbuffer_t *buf, float f)
{
    SZ_WriteShort(buf, SZ_RoundScaled(f, 65536.0 / 360.0));
}

void SZ_WriteAngleFloat(msgbuffer_t *buf, float f)
{
    SZ_WriteFloat(buf, f);
}

// The underrun value of each scaled reader follows from its integer reader
// returning -1.
float SZ_ReadCoordFixed13(msgbuffer_t *buf)
{
    return float(SZ_ReadShort(buf)) * 0.125f;
}

float SZ_ReadCoordShort(msgbuffer_t *buf)
{
    return float(SZ_ReadShort(buf));
}

float SZ_ReadCoordFloat(msgbuffer_t *buf)
{
    return SZ_ReadFloat(buf);
}

float SZ_ReadAngleByte(msgbuffer_t *buf)
{
    return float(SZ_ReadChar(buf)) * (360.0f / 256.0f);
}

float SZ_ReadAngleShort(msgbuffer_t *buf)
{
    return float(SZ_ReadShort(buf)) * (360.0f / 65536.0f);
}

float SZ_ReadAngleFloat(msgbuffer_t *buf)
{
    return SZ_ReadFloat(buf);
}

enum sz_coordform_t { SZ_COORD_FIXED13, SZ_COORD_SHORT, SZ_COORD_FLOAT };

struct sz_protocolforms_t {
    sz_coordform_t coord;
    bool byteangles;  // else 16-bit angles
};

// The one map from protocols to forms, for writing and reading alike;
// identifiers it does not know get floats and 16-bit angles.
static sz_protocolforms_t SZ_ProtocolForms(protocolversion_t protocol)
{
    switch (protocol) {
    case PROTOCOL_TOLVAVX:
    case PROTOCOL_VANDRELMOVIE:
    case PROTOCOL_TOLVA:
    case PROTOCOL_KJ:
    case PROTOCOL_VANDRELBJP:
    case PROTOCOL_VANDRELBJP2:
    case PROTOCOL_VANDRELBJP3:
        return {SZ_COORD_FIXED13, true};
    case PROTOCOL_VX1:
        return {SZ_COORD_FLOAT, true};
    case PROTOCOL_VX4:
    case PROTOCOL_VX3:
    case PROTOCOL_VX2:
        return {SZ_COORD_SHORT, true};
    default:
        return {SZ_COORD_FLOAT, false};
    }
}

// Indexed by sz_coordform_t.
static constexpr void (*const sz_coordwriters[])(msgbuffer_t *, float) = {
    SZ_WriteCoordFixed13, SZ_WriteCoordShort, SZ_WriteCoordFloat};
static constexpr float (*const sz_coordreaders[])(msgbuffer_t *) = {
    SZ_ReadCoordFixed13, SZ_ReadCoordShort, SZ_ReadCoordFloat};

void SZ_WriteCoord(msgbuffer_t *buf, float f, protocolversion_t protocol)
{
    sz_coordwriters[SZ_ProtocolForms(protocol).coord](buf, f);
}

float SZ_ReadCoord(msgbuffer_t *buf, protocolversion_t protocol)
{
    return sz_coordreaders[SZ_ProtocolForms(protocol).coord](buf);
}

// The form is chosen once for the three coordinates.
void SZ_WriteVector(msgbuffer_t *buf, const float v[3], protocolversion_t protocol)
{
    const auto write = sz_coordwriters[SZ_ProtocolForms(protocol).coord];
    write(buf, v[0]);
    write(buf, v[1]);
    write(buf, v[2]);
}

void SZ_ReadVector(msgbuffer_t *buf, float v[3], protocolversion_t protocol)
{
    const auto read = sz_coordreaders[SZ_ProtocolForms(protocol).coord];
    v[0] = read(buf);
    v[1] = read(buf);
    v[2] = read(buf);
}

void SZ_WriteAngle(msgbuffer_t *buf, float f, protocolversion_t protocol)
{
    if (SZ_ProtocolForms(protocol).byteangles)
        SZ_WriteAngleByte(buf, f);
    else
        SZ_WriteAngleShort(buf, f);
}

float SZ_ReadAngle(msgbuffer_t *buf, protocolversion_t protocol)
{
    return SZ_ProtocolForms(protocol).byteangles ? SZ_ReadAngleByte(buf) : SZ_ReadAngleShort(buf);
}

// The bytes left to read; none when the position is at or past the length
// (SZ_Clear resets only the length).
static int SZ_Remaining(const msgbuffer_t *buf)
{
    return std::max(buf->cursize - buf->readcount, 0);
}

char *SZ_ReadString(msgbuffer_t *buf, char *out, int size)
{
    assert(size >= 1);
    const int remaining = SZ_Remaining(buf);
    const unsigned char *start = buf->data + buf->readcount;
    const void *zero = remaining > 0 ? std::memchr(start, 0, std::size_t(remaining)) : nullptr;
    int length = remaining;
    if (zero) {
        length = int(static_cast<const unsigned char *>(zero) - start);
        buf->readcount += length + 1;
    } else {
        buf->badread = 1;
        buf->readcount += remaining;
    }
    const int kept = std::min(length, size - 1);
    if (kept > 0)
        std::memcpy(out, start, std::size_t(kept));
    out[kept] = 0;
    return out;
}

int SZ_ReadBytes(msgbuffer_t *buf, int count, unsigned char *out)
{
    if (count <= 0)
        return 0;
    const int remaining = SZ_Remaining(buf);
    if (count > remaining) {
        buf->badread = 1;
        count = remaining;
    }
    if (count > 0)
        std::memcpy(out, buf->data + buf->readcount, std::size_t(count));
    buf->readcount += count;
    return count;
}

void SZ_HexDumpToConsole(const msgbuffer_t *buf)
{
    Bytes_HexDumpToConsole(buf->data, buf->cursize);
}

int Bytes_HexDumpLine(char *out, const unsigned char *bytes, int count, int offset)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    char *const start = out;
    for (int shift = 12; shift >= 0; shift -= 4)
        *out++ = hex[(offset >> shift) & 15];
    *out++ = ':';
    for (int i = 0; i < 16; i++) {
        *out++ = i < count ? hex[bytes[i] >> 4] : ' ';
        *out++ = i < count ? hex[bytes[i] & 15] : ' ';
        if (i % 4 == 3)
            *out++ = ' ';
    }
    for (int i = 0; i < 16; i++) {
        const unsigned char c = i < count ? bytes[i] : ' ';
        if (c == '^')
            *out++ = '^';  // so the console does not read a colour code
        *out++ = c < 32 ? '.' : char(c);
    }
    *out++ = '\n';
    *out = 0;
    return int(out - start);
}

// Lines collect in one buffer that is printed once it holds 512 characters.
void Bytes_HexDumpToConsole(const unsigned char *data, int length)
{
    char text[1024];
    constexpr int flushsize = 512;
    static_assert(flushsize + BYTES_HEXDUMP_LINESIZE <= int(sizeof(text)));
    int used = 0;
    for (long long offset = 0; offset < length; offset += 16) {  // wide: no overflow past the end
        const long long left = length - offset;
        used += Bytes_HexDumpLine(text + used, data + offset, int(std::min(left, 16LL)), int(offset));
        if (used >= flushsize || left <= 16) {
            Con_Print(text);
            used = 0;
        }
    }
}

static constexpr std::array<std::uint16_t, 256> crc16_table = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; bit++)
            crc = crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1;
        table[i] = std::uint16_t(crc);
    }
    return table;
}();

template <bool caseless>
static std::uint16_t CRC16_Update(std::uint16_t crc, const void *data, std::size_t length)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < length; i++) {
        unsigned c = p[i];
        if constexpr (caseless)
            c += c - 'A' < 26u ? 'a' - 'A' : 0;
        crc = std::uint16_t(crc << 8 ^ crc16_table[(crc >> 8) ^ c]);
    }
    return crc;
}

std::uint16_t CRC16_Block(const void *data, std::size_t length)
{
    return CRC16_Update<false>(0xFFFF, data, length);
}

std::uint16_t CRC16_BlockCaseless(const void *data, std::size_t length)
{
    return CRC16_Update<true>(0xFFFF, data, length);
}

// The sequence check table: the top byte of each successive state of the
// 32-bit xorshift (shifts 13, 17, 5) seeded with 0x544F4C56. Both ends of a
// connection must compute it alike, so it never changes.
static constexpr std::array<std::uint8_t, 1024> sequencecheck_table = [] {
    std::array<std::uint8_t, 1024> table{};
    std::uint32_t state = 0x544F4C56;
    for (auto &entry : table) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        entry = std::uint8_t(state >> 24);
    }
    return table;
}();

// CRC of the first 60 message bytes followed by four table bytes at an offset
// of the sequence modulo 1021 (a prime, so every sequence bit moves it), the
// first and third xor-ed with the sequence's low and second bytes.
std::uint8_t Bytes_SequenceCheckByte(const void *message, std::size_t length, int sequence)
{
    const auto seq = std::uint32_t(sequence);
    const std::uint8_t *t = &sequencecheck_table[seq % (sequencecheck_table.size() - 3)];
    const unsigned char tail[4] = {
        static_cast<unsigned char>(t[0] ^ seq),
        t[1],
        static_cast<unsigned char>(t[2] ^ seq >> 8),
        t[3],
    };
    const std::uint16_t crc = CRC16_Update<false>(0xFFFF, message, std::min<std::size_t>(length, 60));
    return std::uint8_t(CRC16_Update<false>(crc, tail, sizeof(tail)));
}
