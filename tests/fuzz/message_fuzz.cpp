// The message readers: the first byte tells how many of the next bytes are
// reader operations, the rest is the message. Every read either takes exactly
// its width from the read position, decoding those bytes, or sets badread and
// keeps the position; the position never passes the message length, and no
// reader touches a byte outside the message.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common.h"
#include "fuzz_target.h"

namespace {

// A small program of reader operations is run over one message, and each result is compared with
// the raw bytes. The entry point splits the input, and Message_Operation turns each operation byte
// into a call of one reader, mostly through the helpers for fixed widths, strings and byte blocks.
// The helpers note the read position, clear the bad-read flag, read, and then work out from the
// bytes what should have happened. The position carries over from one operation to the next, so
// later reads start wherever earlier ones stopped.
struct reader_t {
    msgbuffer_t msg = {};
    const unsigned char *bytes = nullptr;  // the message: exactly its length, so ASan sees any overrun
};

// Runs one fixed-width read; checks the position and the bad-read flag.
template <typename F>
void Message_Fixed(reader_t &r, int width, F read)
{
    const int before = r.msg.readcount;
    const int remaining = r.msg.cursize - before;
    // A flag left by an earlier short read would make a good read fail the check below.
    r.msg.badread = 0;
    // With fewer than width bytes left this pointer may not be decoded, so the callbacks look at
    // it only when badread is clear.
    read(r.bytes + before);
    if (width <= remaining) {
        FUZZ_CHECK(!r.msg.badread);
        FUZZ_CHECK(r.msg.readcount == before + width);
    } else {
        // A short read takes nothing: a 4-byte read with 3 bytes left fails and stays put, and a
        // 2-byte read after it still succeeds.
        FUZZ_CHECK(r.msg.badread);
        FUZZ_CHECK(r.msg.readcount == before);
    }
}

// size is the room in the output including the terminator, so it must be at least 1.
void Message_ReadString(reader_t &r, int size)
{
    const int before = r.msg.readcount;
    const auto out = std::make_unique<char[]>(std::size_t(size) + 1);
    // A guard byte just past the room given to the reader; it shows a terminator written one too
    // far.
    out[std::size_t(size)] = '#';
    r.msg.badread = 0;
    SZ_ReadString(&r.msg, out.get(), size);
    FUZZ_CHECK(out[std::size_t(size)] == '#');
    const std::size_t length = strnlen(out.get(), std::size_t(size));
    FUZZ_CHECK(length < std::size_t(size));
    const char *text = reinterpret_cast<const char *>(r.bytes) + before;
    const std::size_t remaining = std::size_t(r.msg.cursize - before);
    // When no zero byte is left, this equals remaining, which the checks below take as the sign of
    // an unterminated string.
    const std::size_t zero = strnlen(text, remaining);
    FUZZ_CHECK(std::memcmp(out.get(), text, length) == 0);
    FUZZ_CHECK(length == std::min(zero, std::size_t(size - 1)));
    FUZZ_CHECK(r.msg.badread == (zero == remaining));
    // A string too long for the output is still consumed whole. With size 1 and "abc" plus its
    // zero, the output is empty, badread stays clear and the position moves by 4. An unterminated
    // string sets badread but, unlike a fixed-width read, moves to the end.
    FUZZ_CHECK(r.msg.readcount == before + int(zero == remaining ? remaining : zero + 1));
}

// A short block read is partial: asking for 9 bytes with 4 left delivers 4, sets badread and moves
// the position by 4.
void Message_ReadBytes(reader_t &r, int count)
{
    const int before = r.msg.readcount;
    std::vector<unsigned char> out(std::size_t(count) + 1, 0xEE);
    r.msg.badread = 0;
    const int got = SZ_ReadBytes(&r.msg, count, out.data());
    const int remaining = r.msg.cursize - before;
    FUZZ_CHECK(got == std::min(count, remaining));
    FUZZ_CHECK(r.msg.badread == (count > remaining));
    FUZZ_CHECK(r.msg.readcount == before + got);
    FUZZ_CHECK(std::memcmp(out.data(), r.bytes + before, std::size_t(got)) == 0);
    FUZZ_CHECK(out[std::size_t(count)] == 0xEE);
}

// One byte gives the reader (op % 24), the protocol (op % 16) and a size step (op / 24). Operation
// 38, for example, reads a coordinate in protocol 6.
void Message_Operation(reader_t &r, unsigned char op)
{
    msgbuffer_t *m = &r.msg;
    const auto protocol = protocolversion_t(op % 16);
    float v[3];
    switch (op % 24) {
    // A byte of 0xFF also reads as -1 here, so only badread tells a value from a failure.
    case 0: Message_Fixed(r, 1, [&](const unsigned char *p) { const int c = SZ_ReadChar(m); FUZZ_CHECK(m->badread ? c == -1 : c == (signed char)(*p)); }); break;
    case 1: Message_Fixed(r, 1, [&](const unsigned char *p) { const int c = SZ_ReadByte(m); FUZZ_CHECK(m->badread ? c == -1 : c == *p); }); break;
    case 2: Message_Fixed(r, 2, [&](const unsigned char *p) { const int c = SZ_ReadShort(m); FUZZ_CHECK(m->badread ? c == -1 : c == Bytes_GetLittleShort(p)); }); break;
    case 3: Message_Fixed(r, 2, [&](const unsigned char *p) { const int c = SZ_ReadBigShort(m); FUZZ_CHECK(m->badread ? c == -1 : c == Bytes_GetBigShort(p)); }); break;
    case 4: Message_Fixed(r, 4, [&](const unsigned char *p) { const int c = SZ_ReadLong(m); FUZZ_CHECK(m->badread ? c == -1 : c == Bytes_GetLittleLong(p)); }); break;
    case 5: Message_Fixed(r, 4, [&](const unsigned char *p) { const int c = SZ_ReadBigLong(m); FUZZ_CHECK(m->badread ? c == -1 : c == Bytes_GetBigLong(p)); }); break;
    case 6: Message_Fixed(r, 4, [&](const unsigned char *) { SZ_ReadFloat(m); }); break;
    case 7: Message_Fixed(r, 4, [&](const unsigned char *) { SZ_ReadBigFloat(m); }); break;
    case 8: Message_Fixed(r, 2, [&](const unsigned char *) { SZ_ReadCoordFixed13(m); }); break;
    case 9: Message_Fixed(r, 2, [&](const unsigned char *) { SZ_ReadCoordShort(m); }); break;
    case 10: Message_Fixed(r, 4, [&](const unsigned char *) { SZ_ReadCoordFloat(m); }); break;
    case 11: Message_Fixed(r, 1, [&](const unsigned char *) { SZ_ReadAngleByte(m); }); break;
    case 12: Message_Fixed(r, 2, [&](const unsigned char *) { SZ_ReadAngleShort(m); }); break;
    case 13: Message_Fixed(r, 4, [&](const unsigned char *) { SZ_ReadAngleFloat(m); }); break;
    case 14: case 15: {
        // The width a protocol reads is what its writer puts down.
        unsigned char scratch[16];
        msgbuffer_t w{.data = scratch, .maxsize = sizeof(scratch)};
        const float zero[3] = {};
        if (op % 24 == 14)
            SZ_WriteCoord(&w, 0, protocol);
        else
            SZ_WriteAngle(&w, 0, protocol);
        Message_Fixed(r, w.cursize, [&](const unsigned char *) {
            if (op % 24 == 14)
                SZ_ReadCoord(m, protocol);
            else
                SZ_ReadAngle(m, protocol);
        });
        // Emptied so that cursize becomes the width of the vector alone, without the single value
        // written before.
        SZ_Clear(&w);
        SZ_WriteVector(&w, zero, protocol);
        const int before = m->readcount, remaining = m->cursize - before;
        SZ_ReadVector(m, v, protocol);
        // A vector cut off by the end of the message may have been read in part, so only the range
        // of the position is checked. With 3 bytes left it may move by 0 to 3.
        FUZZ_CHECK(m->readcount >= before && m->readcount <= before + std::min(w.cursize, remaining));
        break;
    }
    // Sizes run from 1 (op 16) to 64 (op 232) in steps of 7, so both cut and whole strings occur.
    case 16: case 17: case 18: Message_ReadString(r, 1 + op / 24 * 7); break;
    // Counts run from 0 (op 19) to 81 (op 235) in steps of 9.
    case 19: case 20: Message_ReadBytes(r, op / 24 * 9); break;
    // Remainders 21 to 23 rewind, which lets later operations read the same bytes in another way.
    default: SZ_BeginReading(m); FUZZ_CHECK(m->readcount == 0 && !m->badread); break;
    }
    FUZZ_CHECK(m->readcount >= 0 && m->readcount <= m->cursize);
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    // Short ops read words; the message is a string, a coordinate and a float.
    using namespace std::string_literals;
    // In the first seed six operations follow the count: the short takes "he", the long takes
    // "llo" and its zero, then come a string, a coordinate, a float and a block of 0 bytes. The
    // second rewinds, reads 0 bytes and then meets "abc" without a terminator.
    return {"\x06\x02\x04\x10\x0e\x06\x14"s + "hello\0\x10\x00\x00\x00\x00\x00\x80\x3f\x01\x02\x03"s,
            "\x03\x17\x13\x10"s + "abc"s};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The count is cut to what is there: a first byte of 200 in an input of 11 bytes gives 10
    // operations and an empty message.
    const std::size_t numops = std::min<std::size_t>(data[0], size - 1);
    const std::uint8_t *ops = data + 1;
    const std::size_t length = size - 1 - numops;
    // A copy of exactly the message's length on the heap.
    const auto message = std::make_unique<unsigned char[]>(length ? length : 1);
    std::memcpy(message.get(), ops + numops, length);
    reader_t r{.bytes = message.get()};
    SZ_InitReadBuffer(&r.msg, message.get(), int(length));
    FUZZ_CHECK(r.msg.readcount == 0 && r.msg.cursize == int(length) && !r.msg.badread);
    for (std::size_t i = 0; i < numops; ++i)
        Message_Operation(r, ops[i]);
    return 0;
}
