// common_test.cpp - size buffers, the message codec, byte order, CRC-16 and hex dumps.
#include "core/common.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"

using namespace std::literals;

namespace {

using bytes_t = std::vector<unsigned char>;

// A writing buffer over its own storage; not copyable, since msg points into it.
struct writebuffer_t {
    // The members are built in declaration order: storage gets its full length first, msg{} zeroes
    // the sizes, the read position and the flags, and only then does the body point msg at the
    // bytes. maxsize equals the vector's length, so there is no slack behind the buffer.
    explicit writebuffer_t(int size, int allowoverflow = 0) : storage(std::size_t(size))
    {
        msg.data = storage.data();
        msg.maxsize = size;
        msg.allowoverflow = allowoverflow;
    }
    writebuffer_t(const writebuffer_t &) = delete;
    // Gives only the written part, the first cursize bytes. Comparing it with an expected vector
    // therefore checks how much was written as well as what was written.
    bytes_t bytes() const { return bytes_t(storage.begin(), storage.begin() + msg.cursize); }
    bytes_t storage;
    msgbuffer_t msg{};
};

// Takes a string_view so that zeros inside the text survive. With the sv suffix "ab\0cd\0" gives
// six bytes, whereas a plain C string would end at the first zero.
bytes_t Bytes(std::string_view text)
{
    return bytes_t(text.begin(), text.end());
}

}  // namespace

// Drives the refusing paths of the space check. Each case starts with 2 of 4 bytes used, so a
// refused request can be told apart from one that reset the buffer or advanced it.
TEST(SZGetSpace, OverflowIsAHostErrorUnlessAllowed)
{
    const enginestate_guard_t engine_state;
    // A client past its third frame: the host error unwinds instead of ending the program.
    host.framecount = 3;
    cls.state = CA_DISCONNECTED;
    // Length 4 does not fit after the 2 bytes in use (2 + 4 > 4) and overflow is off. Length 5 is
    // refused even with overflow allowed, because emptying a 4-byte buffer still would not make
    // room. Negative lengths are refused with the flag on or off; INT_MIN is included because its
    // negation does not fit in an int.
    const struct { int allowoverflow; int length; const char *error; } cases[] = {
        {0, 4, "SZ_GetSpace: overflow without allowoverflow set"},
        {1, 5, "SZ_GetSpace: 5 is > full buffer size"},
        {0, -1, "SZ_GetSpace: negative length -1"},
        {1, -1, "SZ_GetSpace: negative length -1"},
        {1, INT_MIN, "SZ_GetSpace: negative length -2147483648"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        // The same length goes through SZ_GetSpace directly and through SZ_Write. Both must give
        // the identical message, which shows that the raw write relies on the same check before it
        // copies anything.
        for (bool raw : {false, true}) {
            writebuffer_t buf(4, c.allowoverflow);
            SZ_WriteShort(&buf.msg, 0);
            try {
                if (raw)
                    SZ_Write(&buf.msg, "abcdef", c.length);
                else
                    SZ_GetSpace(&buf.msg, c.length);
                // Reached only when the call returned normally. Without this line a missing error
                // would go unnoticed, since the checks after the try block could still pass.
                ADD_FAILURE() << "no host error";
            } catch (const host_error_t &error) {
                EXPECT_EQ(error.message, c.error);
            }
            EXPECT_EQ(buf.msg.cursize, 2) << "the refused write changed the buffer";
            // The flag stays 0 even in the rows that allow overflow: a request refused with an
            // error is not recorded as an overflow.
            EXPECT_EQ(buf.msg.overflowed, 0);
        }
    }
}

// Follows one buffer through an exact fill, an overflow, a clear and a new read set-up. The steps
// build on each other, so their order matters.
TEST(SZGetSpace, AllowedOverflowKeepsOnlyTheNewWrite)
{
    writebuffer_t buf(4, 1);
    // The low byte goes first, so 0xBBAA is stored as AA BB, and the next short puts CC DD behind
    // it.
    SZ_WriteShort(&buf.msg, 0xBBAA);
    SZ_WriteShort(&buf.msg, 0xDDCC);  // fills the buffer exactly: no overflow
    EXPECT_EQ(buf.msg.overflowed, 0);
    EXPECT_EQ(buf.bytes(), (bytes_t{0xAA, 0xBB, 0xCC, 0xDD}));

    // The buffer already holds 4 of 4 bytes, so four more cannot fit. With overflow allowed the
    // old content is dropped, the notice is printed, the flag is raised and the long is written
    // from position 0.
    EXPECT_EQ(Capture_Printed([&] { SZ_WriteLong(&buf.msg, 0x04030201); }), "SZ_GetSpace: overflow\n");
    EXPECT_EQ(buf.msg.overflowed, 1);
    EXPECT_EQ(buf.bytes(), (bytes_t{0x01, 0x02, 0x03, 0x04}));

    SZ_Clear(&buf.msg);
    EXPECT_EQ(buf.msg.cursize, 0);
    EXPECT_EQ(buf.msg.overflowed, 1);  // only the owner or a new read set-up clears it
    // Sets the same storage up for reading, which resets overflowed although SZ_Clear just left it
    // at 1.
    SZ_InitReadBuffer(&buf.msg, buf.storage.data(), 4);
    EXPECT_EQ(buf.msg.overflowed, 0);
}

// Compares the exact bytes produced by each writer. Integers keep their low bits and are stored
// low byte first: 0x12345 loses its top digit and becomes 45 23. A null string is written like an
// empty one, as a lone zero, and the unterminated form writes nothing at all for either.
TEST(SZWrite, EncodesEachForm)
{
    // The 13.3 form stores eighths: 1.0625 * 8 = 8.5 rounds away from zero to 9, and 4096 * 8 =
    // 32768 wraps to 0x8000. Short coords round to whole units, so -2.5 gives -3 (FD FF) and 65537
    // wraps to 1. 3e9 lies outside a 32-bit int and gives 0, not its low 16 bits. Byte angles have
    // 256 steps to a circle, so 90 becomes 64 (0x40); short angles have 65536, so 180 becomes
    // 0x8000.
    const struct { const char *name; void (*write)(msgbuffer_t *); bytes_t out; } cases[] = {
        {"char -1", [](msgbuffer_t *m) { SZ_WriteChar(m, -1); }, {0xFF}},
        {"byte low 8 bits", [](msgbuffer_t *m) { SZ_WriteByte(m, 0x1FE); }, {0xFE}},
        {"short low 16 bits", [](msgbuffer_t *m) { SZ_WriteShort(m, 0x12345); }, {0x45, 0x23}},
        {"long", [](msgbuffer_t *m) { SZ_WriteLong(m, -2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"float", [](msgbuffer_t *m) { SZ_WriteFloat(m, -1.5f); }, {0x00, 0x00, 0xC0, 0xBF}},
        {"raw", [](msgbuffer_t *m) { SZ_Write(m, "\x01\x00\x03", 3); }, {0x01, 0x00, 0x03}},
        {"string", [](msgbuffer_t *m) { SZ_WriteString(m, "ab"); }, {'a', 'b', 0}},
        {"null string", [](msgbuffer_t *m) { SZ_WriteString(m, nullptr); }, {0}},
        {"empty string", [](msgbuffer_t *m) { SZ_WriteString(m, ""); }, {0}},
        {"unterminated", [](msgbuffer_t *m) { SZ_WriteUnterminatedString(m, "ab"); }, {'a', 'b'}},
        {"null unterminated", [](msgbuffer_t *m) { SZ_WriteUnterminatedString(m, nullptr); }, {}},
        {"empty unterminated", [](msgbuffer_t *m) { SZ_WriteUnterminatedString(m, ""); }, {}},
        {"13.3 rounds up", [](msgbuffer_t *m) { SZ_WriteCoordFixed13(m, 1.0625f); }, {0x09, 0x00}},
        {"13.3 rounds away from 0", [](msgbuffer_t *m) { SZ_WriteCoordFixed13(m, -1.0625f); }, {0xF7, 0xFF}},
        {"13.3 wraps", [](msgbuffer_t *m) { SZ_WriteCoordFixed13(m, 4096.0f); }, {0x00, 0x80}},
        {"13.3 NaN", [](msgbuffer_t *m) { SZ_WriteCoordFixed13(m, NAN); }, {0x00, 0x00}},
        {"short coord half", [](msgbuffer_t *m) { SZ_WriteCoordShort(m, -2.5f); }, {0xFD, 0xFF}},
        {"short coord wraps", [](msgbuffer_t *m) { SZ_WriteCoordShort(m, 65537.0f); }, {0x01, 0x00}},
        {"short coord past 32 bits", [](msgbuffer_t *m) { SZ_WriteCoordShort(m, 3e9f); }, {0x00, 0x00}},
        {"float coord", [](msgbuffer_t *m) { SZ_WriteCoordFloat(m, 2.0f); }, {0x00, 0x00, 0x00, 0x40}},
        {"byte angle 90", [](msgbuffer_t *m) { SZ_WriteAngleByte(m, 90.0f); }, {0x40}},
        {"byte angle 270", [](msgbuffer_t *m) { SZ_WriteAngleByte(m, 270.0f); }, {0xC0}},
        {"byte angle -1 step", [](msgbuffer_t *m) { SZ_WriteAngleByte(m, -1.40625f); }, {0xFF}},
        {"short angle 180", [](msgbuffer_t *m) { SZ_WriteAngleShort(m, 180.0f); }, {0x00, 0x80}},
        {"float angle", [](msgbuffer_t *m) { SZ_WriteAngleFloat(m, 1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh buffer for each case, with room for far more than the four bytes of the longest
        // row, so none of the writes here can overflow.
        writebuffer_t buf(16);
        c.write(&buf.msg);
        // Vector equality includes the length, so the rows that expect {} prove that no byte was
        // written.
        EXPECT_EQ(buf.bytes(), c.out);
    }
}

// Checks each reader twice: once on a complete value, then on every shorter piece of it. A failed
// read must return the reader's underrun value, raise badread and leave the position alone.
TEST(SZRead, DecodesEachFormAndFlagsUnderrun)
{
    const struct {
        const char *name;
        // Readers of different types are brought to one signature by returning double, which holds
        // each 32-bit integer and float exactly, so plain equality is enough. The lambdas capture
        // nothing and therefore convert to function pointers.
        double (*read)(msgbuffer_t *);
        bytes_t in;
        // Values are sign-extended except for the plain byte: 0x80 as a char is -128, while 0xFF
        // as a byte is 255. 13.3 turns 0x8000 into -32768 / 8 = -4096, and the byte angle 0xC0 is
        // -64 steps of 1.40625, which is -90 rather than 270.
        double value;
        // Scaled readers scale the failure value too: -1 / 8 = -0.125 for 13.3, -360 / 256 =
        // -1.40625 for byte angles and -360 / 65536 = -0.0054931640625 for short angles. A caller
        // that compares these with -1 would miss the underrun and must look at badread.
        double underrun;
    } cases[] = {
        {"char", [](msgbuffer_t *m) -> double { return SZ_ReadChar(m); }, {0x80}, -128, -1},
        {"byte", [](msgbuffer_t *m) -> double { return SZ_ReadByte(m); }, {0xFF}, 255, -1},
        {"short", [](msgbuffer_t *m) -> double { return SZ_ReadShort(m); }, {0xFE, 0xFF}, -2, -1},
        {"short order", [](msgbuffer_t *m) -> double { return SZ_ReadShort(m); }, {0x34, 0x12}, 0x1234, -1},
        {"big short", [](msgbuffer_t *m) -> double { return SZ_ReadBigShort(m); }, {0x12, 0x34}, 0x1234, -1},
        {"long", [](msgbuffer_t *m) -> double { return SZ_ReadLong(m); }, {0x78, 0x56, 0x34, 0x92}, -0x6DCBA988, -1},
        {"big long", [](msgbuffer_t *m) -> double { return SZ_ReadBigLong(m); }, {0x92, 0x34, 0x56, 0x78}, -0x6DCBA988, -1},
        {"float", [](msgbuffer_t *m) -> double { return SZ_ReadFloat(m); }, {0x00, 0x00, 0xC0, 0x3F}, 1.5, -1},
        {"big float", [](msgbuffer_t *m) -> double { return SZ_ReadBigFloat(m); }, {0x3F, 0xC0, 0x00, 0x00}, 1.5, -1},
        {"13.3", [](msgbuffer_t *m) -> double { return SZ_ReadCoordFixed13(m); }, {0x00, 0x80}, -4096, -0.125},
        {"short coord", [](msgbuffer_t *m) -> double { return SZ_ReadCoordShort(m); }, {0xFD, 0xFF}, -3, -1},
        {"float coord", [](msgbuffer_t *m) -> double { return SZ_ReadCoordFloat(m); }, {0x00, 0x00, 0x00, 0x40}, 2, -1},
        {"byte angle", [](msgbuffer_t *m) -> double { return SZ_ReadAngleByte(m); }, {0xC0}, -90, -1.40625},
        {"short angle", [](msgbuffer_t *m) -> double { return SZ_ReadAngleShort(m); }, {0x00, 0x80}, -180, -0.0054931640625},
        {"float angle", [](msgbuffer_t *m) -> double { return SZ_ReadAngleFloat(m); }, {0x00, 0x00, 0x80, 0x3F}, 1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A byte first, so that a kept position is told apart from a rewound one.
        bytes_t in{0x7A};
        in.insert(in.end(), c.in.begin(), c.in.end());
        msgbuffer_t msg{};
        SZ_InitReadBuffer(&msg, in.data(), int(in.size()));
        EXPECT_EQ(SZ_ReadByte(&msg), 0x7A);
        EXPECT_EQ(c.read(&msg), c.value);
        // The whole encoding has to be consumed, neither less nor more, or the next field of a
        // message would be read from the wrong place.
        EXPECT_EQ(msg.readcount, int(in.size()));
        EXPECT_EQ(msg.badread, 0);
        // kept counts the visible bytes including the leading one. For a long, in has 5 bytes and
        // kept runs from 1 to 4, which leaves 0 to 3 of the 4 bytes needed; a one-byte form runs
        // only with kept = 1.
        for (std::size_t kept = 1; kept < in.size(); kept++) {
            SCOPED_TRACE(kept - 1);
            // Setting the buffer up again rewinds it and hides the bytes from kept onwards,
            // although they are still in memory. A reader that ignored the length would return the
            // full value here.
            SZ_InitReadBuffer(&msg, in.data(), int(kept));
            SZ_ReadByte(&msg);
            EXPECT_EQ(c.read(&msg), c.underrun);
            EXPECT_EQ(msg.badread, 1);
            EXPECT_EQ(msg.readcount, 1);
            // The failed read must not have used up the partial value, so the next byte is still
            // its first one. With kept = 1 nothing is left and the byte reader underruns as well.
            EXPECT_EQ(SZ_ReadByte(&msg), kept > 1 ? in[1] : -1);  // reads that fit still succeed
        }
    }
}

// Writes and reads back through the functions that choose the encoding by protocol. For each
// protocol it checks the size on the wire, the precision and that reading consumes exactly what
// was written.
TEST(SZCoordAngle, RoundTripWithinThePrecisionOfEachProtocol)
{
    // Half of one step is the largest rounding error: 360 / 256 / 2 = 0.703125 degrees for byte
    // angles and about 0.00275 for short ones.
    constexpr double byteangle = 360.0 / 256 / 2, shortangle = 360.0 / 65536 / 2;
    // Four-byte coords are floats and must come back exactly, hence tolerance 0. Two-byte coords
    // are either whole units (error up to 0.5) or eighths (error up to 0.0625). PROTOCOL_VX1 mixes
    // the forms, with float coords and byte angles. The number 99 expects the same encoding as
    // PROTOCOL_UNKNOWN.
    const struct { int protocol; int coordbytes; double coordtolerance; int anglebytes; double angletolerance; } cases[] = {
        {PROTOCOL_UNKNOWN, 4, 0, 2, shortangle},
        {PROTOCOL_VX7, 4, 0, 2, shortangle},
        {PROTOCOL_VX6, 4, 0, 2, shortangle},
        {PROTOCOL_VX5, 4, 0, 2, shortangle},
        {PROTOCOL_VX4, 2, 0.5, 1, byteangle},
        {PROTOCOL_VX3, 2, 0.5, 1, byteangle},
        {PROTOCOL_VX2, 2, 0.5, 1, byteangle},
        {PROTOCOL_VX1, 4, 0, 1, byteangle},
        {PROTOCOL_TOLVAVX, 2, 0.0625, 1, byteangle},
        {PROTOCOL_VANDRELMOVIE, 2, 0.0625, 1, byteangle},
        {PROTOCOL_TOLVA, 2, 0.0625, 1, byteangle},
        {PROTOCOL_KJ, 2, 0.0625, 1, byteangle},
        {PROTOCOL_VANDRELBJP, 2, 0.0625, 1, byteangle},
        {PROTOCOL_VANDRELBJP2, 2, 0.0625, 1, byteangle},
        {PROTOCOL_VANDRELBJP3, 2, 0.0625, 1, byteangle},
        {99, 4, 0, 2, shortangle},
    };
    // The extremes are the ends of the 13.3 range: -32768 / 8 = -4096 and 32767 / 8 = 4095.875.
    // 1.0625 lies midway between two eighths and comes back as 1.125, an error of exactly the
    // allowed 0.0625.
    const float coords[] = {0.0f, 0.3f, -0.3f, 1.0625f, -1.0625f, 123.4f, -4096.0f, 4095.875f, 2500.7f};
    const float angles[] = {0.0f, 0.7f, 90.0f, -90.0f, 45.3f, 179.0f, -179.9f, 359.0f, 720.5f};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.protocol);
        const auto protocol = protocolversion_t(c.protocol);
        for (float coord : coords) {
            SCOPED_TRACE(coord);
            // The same msg is written and then read: readcount starts at 0 and cursize, moved by
            // the write, is the limit for the read.
            writebuffer_t buf(16);
            SZ_WriteCoord(&buf.msg, coord, protocol);
            // ASSERT leaves the test at once when the size is wrong, as comparing a value of
            // another encoding would only add noise.
            ASSERT_EQ(buf.msg.cursize, c.coordbytes);
            EXPECT_NEAR(SZ_ReadCoord(&buf.msg, protocol), coord, c.coordtolerance);
            EXPECT_EQ(buf.msg.readcount, c.coordbytes);
        }
        for (float angle : angles) {
            SCOPED_TRACE(angle);
            writebuffer_t buf(16);
            SZ_WriteAngle(&buf.msg, angle, protocol);
            ASSERT_EQ(buf.msg.cursize, c.anglebytes);
            // Angles come back in the signed range, so only the difference modulo a full circle
            // counts. 359 as a byte is 255 steps, read as -1.40625; the difference of -360.40625
            // reduces to -0.40625, which is within half a step. The extra 1e-4 leaves room for
            // float rounding.
            EXPECT_NEAR(std::remainder(SZ_ReadAngle(&buf.msg, protocol) - angle, 360.0), 0.0, c.angletolerance + 1e-4);
            EXPECT_EQ(buf.msg.readcount, c.anglebytes);
        }
        // Three clearly different components, so that swapped or repeated axes fail. 1.5 also
        // lands on the 0.5 tolerance of the whole-unit form.
        const float v[3] = {1.5f, -200.25f, 3000.0f};
        float back[3] = {};
        writebuffer_t buf(64);
        SZ_WriteVector(&buf.msg, v, protocol);
        // A vector is three coords with nothing between them: 12 bytes with float coords and 6
        // with either two-byte form.
        ASSERT_EQ(buf.msg.cursize, 3 * c.coordbytes);
        SZ_ReadVector(&buf.msg, back, protocol);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(back[i], v[i], c.coordtolerance) << "axis " << i;
    }
}

// The output size limits only what is stored. Reading goes on to the terminating zero, so the
// field after an overlong string is still found.
TEST(SZReadString, KeepsWhatFitsAndConsumesTheRest)
{
    // size counts the terminator: "abcdef" into 4 bytes keeps "abc" but moves readcount by 7, past
    // the zero. Text that runs out before a zero is still returned and raises badread. In the
    // "xyz" row both limits are met: two characters are kept, three are read and the flag is set.
    const struct { bytes_t in; int size; const char *out; int readcount; int badread; } cases[] = {
        {Bytes("abcdef\0"sv), 4, "abc", 7, 0},
        {Bytes("ab\0cd\0"sv), 16, "ab", 3, 0},
        {Bytes("abc\0"sv), 1, "", 4, 0},
        {Bytes("xy"), 16, "xy", 2, 1},  // ends before the zero
        {Bytes("xyz"), 3, "xy", 3, 1},
        {{}, 16, "", 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in) + " size " + std::to_string(c.size));
        bytes_t in = c.in;
        msgbuffer_t msg{};
        SZ_InitReadBuffer(&msg, in.data(), int(in.size()));
        char out[32];
        // Fills the whole array with a marker, so that the byte right after the allowed size shows
        // whether the reader went too far. The largest size used is 16, which keeps out[c.size]
        // inside the 32 bytes.
        std::memset(out, '#', sizeof(out));
        EXPECT_STREQ(SZ_ReadString(&msg, out, c.size), c.out);
        EXPECT_EQ(out[c.size], '#') << "wrote past the output size";
        EXPECT_EQ(msg.readcount, c.readcount);
        EXPECT_EQ(msg.badread, c.badread);
    }
}

// Separates two events that are easily confused: a string cut to fit its output, which is not an
// error, and a read with nothing left, which is.
TEST(SZReadString, AtTheEndGivesEmptyTextAndBadRead)
{
    bytes_t in = Bytes("abcdef\0"sv);
    msgbuffer_t msg{};
    SZ_InitReadBuffer(&msg, in.data(), int(in.size()));
    char out[4];
    // Stores only "abc" but consumes all seven bytes. badread stays 0, and the position is now at
    // the end for the second call.
    SZ_ReadString(&msg, out, sizeof(out));
    EXPECT_EQ(msg.badread, 0);
    EXPECT_STREQ(SZ_ReadString(&msg, out, sizeof(out)), "");
    EXPECT_EQ(msg.badread, 1);
}

// With the read position at the length, or past it once SZ_Clear reset only
// the length, every reader gives its underrun value, flags it, keeps the
// position and writes nothing outside its output.
TEST(SZRead, AtOrPastTheEndEveryReaderUnderruns)
{
    using reader_t = double (*)(msgbuffer_t *);
    // The output lies between guard bytes; a reader gives -100 when it touched one.
    static const auto guarded = [](auto &&read) -> double {
        // Eight guard bytes, four bytes of output at area + 8, then twelve more guard bytes.
        // Readers used through this helper may write at most four bytes. The -100 returned for a
        // touched guard equals none of the expected underrun values, so it always fails the
        // comparison.
        unsigned char area[24];
        std::memset(area, '#', sizeof(area));
        const double value = read(area + 8);
        for (int i = 0; i < int(sizeof(area)); i++)
            if ((i < 8 || i >= 12) && area[i] != '#')
                return -100;
        return value;
    };
    // guarded is a static local, which lets the lambdas in this table name it without a capture;
    // with a capture they would no longer convert to reader_t. The readers that choose by protocol
    // must give the failure value of the encoding they chose, such as -0.125 for PROTOCOL_TOLVA.
    const struct { const char *name; reader_t read; double underrun; } cases[] = {
        {"char", [](msgbuffer_t *m) -> double { return SZ_ReadChar(m); }, -1},
        {"byte", [](msgbuffer_t *m) -> double { return SZ_ReadByte(m); }, -1},
        {"short", [](msgbuffer_t *m) -> double { return SZ_ReadShort(m); }, -1},
        {"big short", [](msgbuffer_t *m) -> double { return SZ_ReadBigShort(m); }, -1},
        {"long", [](msgbuffer_t *m) -> double { return SZ_ReadLong(m); }, -1},
        {"big long", [](msgbuffer_t *m) -> double { return SZ_ReadBigLong(m); }, -1},
        {"float", [](msgbuffer_t *m) -> double { return SZ_ReadFloat(m); }, -1},
        {"big float", [](msgbuffer_t *m) -> double { return SZ_ReadBigFloat(m); }, -1},
        {"13.3", [](msgbuffer_t *m) -> double { return SZ_ReadCoordFixed13(m); }, -0.125},
        {"short coord", [](msgbuffer_t *m) -> double { return SZ_ReadCoordShort(m); }, -1},
        {"float coord", [](msgbuffer_t *m) -> double { return SZ_ReadCoordFloat(m); }, -1},
        {"byte angle", [](msgbuffer_t *m) -> double { return SZ_ReadAngleByte(m); }, -1.40625},
        {"short angle", [](msgbuffer_t *m) -> double { return SZ_ReadAngleShort(m); }, -0.0054931640625},
        {"float angle", [](msgbuffer_t *m) -> double { return SZ_ReadAngleFloat(m); }, -1},
        {"coord by protocol", [](msgbuffer_t *m) -> double { return SZ_ReadCoord(m, PROTOCOL_TOLVA); }, -0.125},
        {"angle by protocol", [](msgbuffer_t *m) -> double { return SZ_ReadAngle(m, PROTOCOL_VX7); }, -0.0054931640625},
        {"vector", [](msgbuffer_t *m) -> double {
             // The fives are equal to each other, so a vector left untouched returns 5 and fails
             // against -1. Components that differ among themselves give 100.
             float v[3] = {5, 5, 5};
             SZ_ReadVector(m, v, PROTOCOL_VX2);
             return v[0] == v[1] && v[1] == v[2] ? v[0] : 100;
         }, -1},
        {"string", [](msgbuffer_t *m) {
             return guarded([m](unsigned char *out) -> double {
                 return double(std::strlen(SZ_ReadString(m, reinterpret_cast<char *>(out), 4)));
             });
         }, 0},
        {"bytes", [](msgbuffer_t *m) {
             return guarded([m](unsigned char *out) -> double { return SZ_ReadBytes(m, 4, out); });
         }, 0},
    };
    // The storage stays full of real data in both passes. A reader that went by memory instead of
    // by the length would return a value made of 0x41 bytes.
    bytes_t in(12, 0x41);
    for (bool cleared : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cleared ? " past the end" : " at the end"));
            msgbuffer_t msg{};
            SZ_InitReadBuffer(&msg, in.data(), int(in.size()));
            // Moves the position to the end directly. After SZ_Clear the length is 0 while
            // readcount is still 12, so length minus position is -12; a reader has to treat that
            // as nothing left and not as a huge unsigned count.
            msg.readcount = int(in.size());
            if (cleared)
                SZ_Clear(&msg);
            // Taken after the optional clear, so it is 12 or 0. A read must not change it.
            const int length = msg.cursize;
            EXPECT_EQ(c.read(&msg), c.underrun);
            EXPECT_EQ(msg.badread, 1);
            EXPECT_EQ(msg.readcount, int(in.size()));
            EXPECT_EQ(msg.cursize, length);
        }
    }
}

// Unlike the readers of single values, this one hands out a partial result: it copies what is
// left, reports that count and flags the shortage.
TEST(SZReadBytes, StopsAtTheEnd)
{
    // Reading starts at position 2 of 5, so 3 bytes are available. Asking for 10 copies 3 and sets
    // badread. Counts of 0 and -1 copy nothing and are not treated as an underrun.
    const struct { int count; int copied; int badread; } cases[] = {
        {3, 3, 0}, {2, 2, 0}, {10, 3, 1}, {0, 0, 0}, {-1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        bytes_t in{1, 2, 3, 4, 5};
        msgbuffer_t msg{};
        SZ_InitReadBuffer(&msg, in.data(), int(in.size()));
        msg.readcount = 2;
        // Larger than the biggest count asked for, and filled with a value that does not occur in
        // the input, so that the loop below sees any byte written past the copied part.
        bytes_t out(12, 0xEE);
        EXPECT_EQ(SZ_ReadBytes(&msg, c.count, out.data()), c.copied);
        EXPECT_EQ(msg.readcount, 2 + c.copied);
        EXPECT_EQ(msg.badread, c.badread);
        for (int i = 0; i < int(out.size()); i++)
            EXPECT_EQ(out[i], i < c.copied ? in[2 + i] : 0xEE) << "byte " << i;
    }
}

TEST(SZBeginReading, RewindsAndClearsOnlyBadRead)
{
    bytes_t in{0x10};
    msgbuffer_t msg{};
    SZ_InitReadBuffer(&msg, in.data(), 1);
    // Set after the read set-up, which would have reset it.
    msg.overflowed = 1;
    // Needs two bytes where there is one, so it raises badread and leaves the position at 0. The
    // byte read after it succeeds and moves the position to 1, giving SZ_BeginReading both a flag
    // to clear and a position to rewind.
    SZ_ReadShort(&msg);
    SZ_ReadByte(&msg);
    SZ_BeginReading(&msg);
    EXPECT_EQ(msg.badread, 0);
    EXPECT_EQ(msg.overflowed, 1);
    EXPECT_EQ(SZ_ReadByte(&msg), 0x10);
}

// Writes and reads each form at four neighbouring addresses. At least three of them are not
// aligned for a long, so the helpers may not depend on alignment.
TEST(BytesByteOrder, PutsAndGetsAtAnyAddress)
{
    // The two short getters go through lambdas that convert their result to std::int32_t, which
    // lets them share one pointer type with the long getters. The negative values check that the
    // sign survives.
    const struct {
        const char *name;
        void (*put)(unsigned char *, int);
        std::int32_t (*get)(const unsigned char *);
        int value;
        bytes_t bytes;
    } cases[] = {
        {"little short", Bytes_PutLittleShort, [](const unsigned char *p) -> std::int32_t { return Bytes_GetLittleShort(p); }, -2, {0xFE, 0xFF}},
        {"big short", Bytes_PutBigShort, [](const unsigned char *p) -> std::int32_t { return Bytes_GetBigShort(p); }, 0x1234, {0x12, 0x34}},
        {"little long", Bytes_PutLittleLong, Bytes_GetLittleLong, -0x6DCBA988, {0x78, 0x56, 0x34, 0x92}},
        {"big long", Bytes_PutBigLong, Bytes_GetBigLong, -0x6DCBA988, {0x92, 0x34, 0x56, 0x78}},
    };
    for (const auto &c : cases) {
        for (std::size_t offset = 0; offset < 4; offset++) {
            SCOPED_TRACE(std::string(c.name) + " at offset " + std::to_string(offset));
            // Offset 3 plus four bytes ends at 7, so at least one filler byte remains behind the
            // value. The whole area is compared, which also catches stray writes in front of it.
            bytes_t area(8, 0xEE);
            c.put(area.data() + offset, c.value);
            bytes_t expected(8, 0xEE);
            std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + std::ptrdiff_t(offset));
            EXPECT_EQ(area, expected);
            EXPECT_EQ(c.get(area.data() + offset), c.value);
        }
    }
    // Two encodings of 1.5f (0x3FC00000) overlap and share the two zero bytes: big-endian from
    // index 1 and little-endian from index 3. The starts are two bytes apart, so they cannot both
    // be aligned to four.
    const unsigned char floats[] = {0xEE, 0x3F, 0xC0, 0x00, 0x00, 0xC0, 0x3F};
    EXPECT_EQ(Bytes_GetBigFloat(floats + 1), 1.5f);
    EXPECT_EQ(Bytes_GetLittleFloat(floats + 3), 1.5f);
}

// 0x29B1 for "123456789" is the published check value of this CRC variant. The empty text returns
// the start value 0xFFFF unchanged.
TEST(CRC16Block, MatchesTheCcittFalseCheckValues)
{
    const struct { const char *text; std::uint16_t crc; } cases[] = {
        {"123456789", 0x29B1},
        {"", 0xFFFF},
        {"A", 0xB915},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CRC16_Block(c.text, std::strlen(c.text)), c.crc);
    }
}

TEST(CRC16BlockCaseless, LowerCasesOnlyAsciiLetters)
{
    // '@', '[' and 0xC4 border on or resemble letters and must pass unchanged.
    const char mixed[] = "AbZ@[\xC4", lower[] = "abz@[\xC4";
    // sizeof(...) - 1 leaves out the terminating zero. The caseless CRC of the mixed text must
    // equal the ordinary CRC of the lower-case text, so both sides of a connection may compute it
    // either way.
    EXPECT_EQ(CRC16_BlockCaseless(mixed, sizeof(mixed) - 1), CRC16_Block(lower, sizeof(lower) - 1));
    EXPECT_EQ(CRC16_BlockCaseless("ABC", 3), CRC16_Block("abc", 3));
    // Guards the check above: if the ordinary CRC ignored case as well, the equality would prove
    // nothing.
    EXPECT_NE(CRC16_BlockCaseless("ABC", 3), CRC16_Block("ABC", 3));
}

TEST(BytesSequenceCheckByte, MixesSequenceAndFirst60Bytes)
{
    // The step of 7 is odd, so these 100 bytes are all different and a byte taken from the wrong
    // index is likely to change the result.
    bytes_t message(100);
    for (std::size_t i = 0; i < message.size(); i++)
        message[i] = static_cast<unsigned char>(i * 7 + 1);
    const std::uint8_t check = Bytes_SequenceCheckByte(message.data(), message.size(), 1000);

    // Both ends must agree: the values are part of the protocol.
    const struct { std::size_t length; int sequence; std::uint8_t check; } golden[] = {
        {100, 1000, 0x35}, {0, 0, 0x14}, {10, 1, 0x21}, {10, 0x10000, 0xC5}, {10, -1, 0x68},
    };
    // Besides ordinary input, the fixed values cover an empty message, a sequence number that
    // needs more than 16 bits and a negative one.
    for (const auto &g : golden) {
        SCOPED_TRACE(testing::Message() << g.length << " bytes, sequence " << g.sequence);
        EXPECT_EQ(Bytes_SequenceCheckByte(message.data(), g.length, g.sequence), g.check);
    }

    bytes_t changed = message;
    // Index 60 is the 61st byte, the first one that is not mixed in, so flipping it must not
    // matter. Index 59 is the last that counts. Together they pin the limit from both sides.
    changed[60] ^= 0xFF;
    EXPECT_EQ(Bytes_SequenceCheckByte(changed.data(), changed.size(), 1000), check);
    changed[59] ^= 0xFF;
    EXPECT_NE(Bytes_SequenceCheckByte(changed.data(), changed.size(), 1000), check);

    // With the message held still, 256 sequence numbers must give more than 128 different bytes. A
    // check that ignored the sequence would give just one.
    std::set<std::uint8_t> seen;
    for (int sequence = 0; sequence < 256; sequence++)
        seen.insert(Bytes_SequenceCheckByte(message.data(), 20, sequence));
    EXPECT_GT(seen.size(), 128u);
}

TEST(BytesHexDumpLine, FormatsOffsetCellsAndText)
{
    // The text column starts at the same place on every line, so missing cells are filled with
    // spaces. Carets are doubled because a single one could start a colour code, yet padding
    // counts bytes: three bytes shown as "A^^." are followed by 16 - 3 = 13 spaces. Control bytes
    // become dots, 0xE9 passes unchanged, and only the low 16 bits of the offset are printed, so
    // 0x10010 shows as 0010.
    const struct { bytes_t bytes; int offset; std::string line; } cases[] = {
        {{0x41, 0x5E, 0x0A}, 0, "0000:415E0A" + std::string(30, ' ') + "A^^." + std::string(13, ' ') + "\n"},
        {Bytes("0123456789:;<=>?"), 0x1230, "1230:30313233 34353637 38393A3B 3C3D3E3F 0123456789:;<=>?\n"},
        {{0x40, 0x41, 0x42, 0x43, 0x1F, 0xE9}, 0x10010,
         "0010:40414243 1FE9" + std::string(23, ' ') + "@ABC.\xE9" + std::string(10, ' ') + "\n"},
        {bytes_t(16, '^'), 0, "0000:5E5E5E5E 5E5E5E5E 5E5E5E5E 5E5E5E5E " + std::string(32, '^') + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // One byte more than the longest line may need. Sixteen carets, which take 32 characters
        // of text, are the worst case for the marker behind it.
        char out[BYTES_HEXDUMP_LINESIZE + 1];
        std::memset(out, '#', sizeof(out));
        // The return value is the length with the newline but without the terminating zero.
        EXPECT_EQ(Bytes_HexDumpLine(out, c.bytes.data(), int(c.bytes.size()), c.offset), int(c.line.size()));
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(out[BYTES_HEXDUMP_LINESIZE], '#') << "wrote past the longest line";
    }
}

// The console strips colour codes on the terminal, so only line starts are checked.
TEST(BytesHexDump, PrintsEveryLineOfALongDump)
{
    // 65536 bytes make 4096 full lines, and the other 20 make one line of 16 and one of 4, 4098 in
    // total. The size also takes the offset beyond four hex digits.
    bytes_t data(65536 + 20);
    // Cycles through '@' to 'O', which are all printable and contain no caret, so each full line
    // has the same cells and only its offset differs.
    for (std::size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<unsigned char>(0x40 + i % 16);
    msgbuffer_t msg{};
    SZ_InitReadBuffer(&msg, data.data(), int(data.size()));
    const std::string text = Capture_Printed([&] { SZ_HexDumpToConsole(&msg); });
    std::vector<std::string> lines;
    // Splits at newlines. Text after the last newline would not be collected, so the line count
    // relies on each line being ended.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    ASSERT_EQ(lines.size(), 4098u);
    EXPECT_EQ(lines[1].substr(0, 9), "0010:4041");
    EXPECT_EQ(lines[4095].substr(0, 5), "FFF0:");
    EXPECT_EQ(lines[4096].substr(0, 5), "0000:");
    EXPECT_EQ(lines[4097].substr(0, 14), "0010:40414243 ");
    // A null pointer is accepted when the length is 0, and nothing is printed, not even an empty
    // line.
    EXPECT_EQ(Capture_Printed([] { Bytes_HexDumpToConsole(nullptr, 0); }), "");
}
