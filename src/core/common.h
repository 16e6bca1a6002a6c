// common.h - size buffers and the message codec: little-endian wire values,
// coordinates and angles in the form of each protocol, byte order, CRC-16.
#pragma once
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "net/protocol.h"

// The longest dump line (every text column a doubled caret), its line feed and
// terminator.
constexpr int BYTES_HEXDUMP_LINESIZE = 5 + 16 * 2 + 4 + 16 * 2 + 1 + 1;

// The one buffer for building and reading byte streams. The owner provides
// the storage; the buffer never allocates or frees it.
struct msgbuffer_t {
    int allowoverflow = 0;      // 1: a write that does not fit restarts the buffer; 0: host error
    int overflowed = 0;         // a write did not fit; cleared by the owner or by SZ_InitReadBuffer
    unsigned char *data = nullptr;
    int maxsize = 0;            // capacity of data in bytes
    int cursize = 0;            // bytes written; when reading, the message length
    int readcount = 0;          // read position, 0 .. cursize
    int badread = 0;            // a read needed more bytes than remained
};

// Byte order. The bytes may lie at any address; the shifts compile to plain
// loads and stores (with a byte swap for the big-endian forms).
constexpr std::int16_t Bytes_GetLittleShort(const unsigned char *p)
{
    return std::int16_t(p[0] | p[1] << 8);
}

constexpr std::int16_t Bytes_GetBigShort(const unsigned char *p)
{
    return std::int16_t(p[0] << 8 | p[1]);
}

constexpr std::int32_t Bytes_GetLittleLong(const unsigned char *p)
{
    return std::int32_t(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24);
}

constexpr std::int32_t Bytes_GetBigLong(const unsigned char *p)
{
    return std::int32_t(std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
}

constexpr float Bytes_GetLittleFloat(const unsigned char *p)
{
    return std::bit_cast<float>(Bytes_GetLittleLong(p));
}

constexpr float Bytes_GetBigFloat(const unsigned char *p)
{
    return std::bit_cast<float>(Bytes_GetBigLong(p));
}

constexpr void Bytes_PutLittleShort(unsigned char *p, int value)
{
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
}

constexpr void Bytes_PutBigShort(unsigned char *p, int value)
{
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

constexpr void Bytes_PutLittleLong(unsigned char *p, int value)
{
    const auto v = std::uint32_t(value);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

constexpr void Bytes_PutBigLong(unsigned char *p, int value)
{
    const auto v = std::uint32_t(value);
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Set-up and state.
void SZ_InitReadBuffer(msgbuffer_t *buf, unsigned char *data, int length);
void SZ_BeginReading(msgbuffer_t *buf);
void SZ_Clear(msgbuffer_t *buf);

// The rare path of SZ_GetSpace: a host error (a negative length, or an overflow
// not allowed), or restarting an overflow-tolerant buffer from its start.
[[gnu::cold, gnu::noinline]] unsigned char *SZ_GetSpaceOverflow(msgbuffer_t *buf, int length);

// Reserves length bytes at the end of the contents and returns them.
inline unsigned char *SZ_GetSpace(msgbuffer_t *buf, int length)
{
    // Unsigned, so that a negative length takes the rare path too.
    if (unsigned(length) > unsigned(buf->maxsize - buf->cursize)) [[unlikely]]
        return SZ_GetSpaceOverflow(buf, length);
    unsigned char *space = buf->data + buf->cursize;
    buf->cursize += length;
    return space;
}

// Takes length bytes from the read position; null with badread set, the
// position kept, when fewer remain.
inline const unsigned char *SZ_ReadSpace(msgbuffer_t *buf, int length)
{
    if (length > buf->cursize - buf->readcount) [[unlikely]] {
        buf->badread = 1;
        return nullptr;
    }
    const unsigned char *p = buf->data + buf->readcount;
    buf->readcount += length;
    return p;
}

// A run of count records of recordsize bytes at offset, as a file states it.
struct szregion_t {
    std::int64_t offset = 0;
    std::int64_t count = 0;
    std::int64_t recordsize = 0;
};

// True when the region lies inside the buffer's contents. 64-bit and by
// division, so that no offset or count read from a file can overflow it.
constexpr bool SZ_RegionFits(const msgbuffer_t *buf, szregion_t region)
{
    if (region.offset < 0 || region.count < 0 || region.recordsize < 0 || region.offset > buf->cursize)
        return false;
    return region.recordsize == 0 || region.count <= (buf->cursize - region.offset) / region.recordsize;
}

// Writers.
inline void SZ_WriteByte(msgbuffer_t *buf, int c)
{
    *SZ_GetSpace(buf, 1) = static_cast<unsigned char>(c);
}

inline void SZ_WriteChar(msgbuffer_t *buf, int c)
{
    SZ_WriteByte(buf, c);
}

inline void SZ_WriteShort(msgbuffer_t *buf, int c)
{
    Bytes_PutLittleShort(SZ_GetSpace(buf, 2), c);
}

inline void SZ_WriteLong(msgbuffer_t *buf, int c)
{
    Bytes_PutLittleLong(SZ_GetSpace(buf, 4), c);
}

inline void SZ_WriteFloat(msgbuffer_t *buf, float f)
{
    SZ_WriteLong(buf, std::bit_cast<std::int32_t>(f));
}

void SZ_Write(msgbuffer_t *buf, const void *data, int length);
void SZ_WriteString(msgbuffer_t *buf, const char *text);              // null writes one zero byte
void SZ_WriteUnterminatedString(msgbuffer_t *buf, const char *text);  // null writes nothing
void SZ_WriteCoordFixed13(msgbuffer_t *buf, float f);  // 13.3 fixed point
void SZ_WriteCoordShort(msgbuffer_t *buf, float f);
void SZ_WriteCoordFloat(msgbuffer_t *buf, float f);
void SZ_WriteCoord(msgbuffer_t *buf, float f, protocolversion_t protocol);
void SZ_WriteVector(msgbuffer_t *buf, const float v[3], protocolversion_t protocol);
void SZ_WriteAngleByte(msgbuffer_t *buf, float f);
void SZ_WriteAngleShort(msgbuffer_t *buf, float f);
void SZ_WriteAngleFloat(msgbuffer_t *buf, float f);
void SZ_WriteAngle(msgbuffer_t *buf, float f, protocolversion_t protocol);

// Readers. Past the end each sets badread, keeps the position and returns what
// its decoding gives for the raw value -1.
inline int SZ_ReadChar(msgbuffer_t *buf)
{
    const unsigned char *p = SZ_ReadSpace(buf, 1);
    return p ? static_cast<signed char>(*p) : -1;
}

inline int SZ_ReadByte(msgbuffer_t *buf)
{
    const unsigned char *p = SZ_ReadSpace(buf, 1);
    return p ? *p : -1;
}

inline int SZ_ReadShort(msgbuffer_t *buf)
{
    const unsigned char *p = SZ_ReadSpace(buf, 2);
    return p ? Bytes_GetLittleShort(p) : -1;
}

inline int SZ_ReadBigShort(msgbuffer_t *buf)
{
    const unsigned char *p = SZ_ReadSpace(buf, 2);
    return p ? Bytes_GetBigShort(p) : -1;
}

inline int SZ_ReadLong(msgbuffer_t *buf)
{
    const unsigned char *p = SZ_ReadSpace(buf, 4);
    return p ? Bytes_GetLittleLong(p) : -1;
}

inline int SZ_ReadBigLong(msgbuffer_t *buf)
{
    const unsigned char *p = SZ_ReadSpace(buf, 4);
    return p ? Bytes_GetBigLong(p) : -1;
}

inline float SZ_ReadFloat(msgbuffer_t *buf)
{
    const unsigned char *p = SZ_ReadSpace(buf, 4);
    return p ? Bytes_GetLittleFloat(p) : -1.0f;
}

inline float SZ_ReadBigFloat(msgbuffer_t *buf)
{
    const unsigned char *p = SZ_ReadSpace(buf, 4);
    return p ? Bytes_GetBigFloat(p) : -1.0f;
}

float SZ_ReadCoordFixed13(msgbuffer_t *buf);
float SZ_ReadCoordShort(msgbuffer_t *buf);
float SZ_ReadCoordFloat(msgbuffer_t *buf);
float SZ_ReadCoord(msgbuffer_t *buf, protocolversion_t protocol);
void SZ_ReadVector(msgbuffer_t *buf, float v[3], protocolversion_t protocol);
float SZ_ReadAngleByte(msgbuffer_t *buf);
float SZ_ReadAngleShort(msgbuffer_t *buf);
float SZ_ReadAngleFloat(msgbuffer_t *buf);
float SZ_ReadAngle(msgbuffer_t *buf, protocolversion_t protocol);

// Reads up to and including a zero byte, keeps at most size - 1 bytes (the
// rest are consumed) and always terminates out. A message that ends before
// the zero sets badread; its remaining bytes are the text. size >= 1. With the
// read position at or past the length: empty text, badread, position kept.
char *SZ_ReadString(msgbuffer_t *buf, char *out, int size);

// Copies up to count bytes and returns how many; fewer remaining sets badread.
// The read position never moves backwards.
int SZ_ReadBytes(msgbuffer_t *buf, int count, unsigned char *out);

// Hex dumps to the console, 16 bytes a line.
void SZ_HexDumpToConsole(const msgbuffer_t *buf);
void Bytes_HexDumpToConsole(const unsigned char *data, int length);
// One line of a dump: count (0..16) bytes shown at offset (modulo 65536), the
// line feed and a terminator into out; returns the length without terminator.
int Bytes_HexDumpLine(char *out, const unsigned char *bytes, int count, int offset);

// CRC-16/CCITT-FALSE: polynomial 0x1021, start 0xFFFF, no reflection, no final xor.
std::uint16_t CRC16_Block(const void *data, std::size_t length);
std::uint16_t CRC16_BlockCaseless(const void *data, std::size_t length);  // over A-Z lower-cased

// The check byte of a move message of the KJ protocol, from at most its first
// 60 bytes and its outgoing sequence number.
std::uint8_t Bytes_SequenceCheckByte(const void *message, std::size_t length, int sequence);
