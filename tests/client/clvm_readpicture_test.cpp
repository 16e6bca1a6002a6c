// Pictures the server sends inside the message, read by the client program
// on Mesa: a JPEG registers at its size, a picture already loaded keeps its
// texture while its bytes are read past, cut and mutated bytes register
// nothing or a picture of the decoded size, and a frame header that claims
// more than 4096 on a side registers nothing and makes no pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "client/cl_parse.h"
#include "client/clvm_cmds_state.h"
#include "core/common.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/draw2d_fixture.h"
#include "fixtures/vm_fixture.h"
#include "gfx/draw_pic.h"
#include "gfx/jpeg.h"
#include "net/netconn.h"
#include "render/gl_rmain.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

class CLReadPicture : public Draw2DTest {
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_CLIENTPROG];
    std::vector<std::uint8_t> message;

    void SetUp() override
    {
        Draw2DTest::SetUp();
        if (HasFatalFailure())
            return;
        PRVM_Init();
        VMFixture_LoadCaller(prog);
    }
    void TearDown() override
    {
        cl_netmessage = {};
        PRVM_Prog_Reset(prog);
        Draw2DTest::TearDown();
    }

    // A width x height JPEG of a colour ramp.
    static std::vector<std::uint8_t> Jpeg(int width, int height)
    {
        std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
        for (std::size_t i = 0; i < rgb.size(); i++)
            rgb[i] = std::uint8_t(i * 7);
        std::vector<std::uint8_t> out(65535);
        out.resize(JPEG_SaveImage_to_Buffer(out.data(), out.size(), width, height, rgb.data()));
        return out;
    }
    // The message: the name, the byte count (maybe other than the bytes given), the bytes.
    void Send(const std::string &name, const std::vector<std::uint8_t> &bytes, int count)
    {
        message.assign(name.begin(), name.end());
        message.push_back(0);
        message.push_back(std::uint8_t(count & 0xff));
        message.push_back(std::uint8_t(count >> 8));
        message.insert(message.end(), bytes.begin(), bytes.end());
        cl_netmessage = {};
        cl_netmessage.data = message.data();
        cl_netmessage.cursize = cl_netmessage.maxsize = int(message.size());
    }
    std::string Read()
    {
        std::string printed = Capture_Printed([&] { VMFixture_Call(prog, VM_CL_ReadPicture, {}); });
        EXPECT_EQ(PRVM_GetString(prog, VM_Return(prog)->i), std::string(reinterpret_cast<char *>(message.data())));
        return printed;
    }
    static bool Registered(const std::string &name, int width, int height)
    {
        const cachepic_t *pic = Draw_CachePic(name.c_str(), PICFLAG_LOADONUSE);
        return pic->cacheflags == PICFLAG_CALLERPIXELS && pic->texture && pic->texture != r_texture_notexture &&
               pic->width == width && pic->height == height;
    }
};

TEST_F(CLReadPicture, ASentJpegRegistersAtItsSizeOnce)
{
    const std::vector<std::uint8_t> jpeg = Jpeg(16, 8);
    ASSERT_GT(jpeg.size(), 100u);
    Send("sent/ramp", jpeg, int(jpeg.size()));
    Read();
    EXPECT_TRUE(Registered("sent/ramp", 16, 8));
    EXPECT_EQ(cl_netmessage.readcount, cl_netmessage.cursize);
    // Sent again, the loaded picture stays and the bytes are read past.
    const rtexture_t *texture = Draw_CachePic("sent/ramp", PICFLAG_LOADONUSE)->texture;
    Send("sent/ramp", Jpeg(4, 4), int(Jpeg(4, 4).size()));
    Read();
    EXPECT_EQ(Draw_CachePic("sent/ramp", PICFLAG_LOADONUSE)->texture, texture);
    EXPECT_TRUE(Registered("sent/ramp", 16, 8));
    EXPECT_EQ(cl_netmessage.readcount, cl_netmessage.cursize);
    // A count of 0 reads nothing more.
    Send("sent/none", {}, 0);
    Read();
    EXPECT_FALSE(Registered("sent/none", 0, 0));
}

TEST_F(CLReadPicture, CutAndMutatedBytesRegisterNothingOrTheDecodedSize)
{
    // Each send replaces the picture, so one name serves every case; a width
    // of -1 marks it not registered by the latest send.
    const int force = cl_readpicture_force.integer;
    cl_readpicture_force.integer = 1;
    const auto send = [&](const std::vector<std::uint8_t> &bytes, int count) {
        Draw_CachePic("sent/cut", PICFLAG_LOADONUSE)->width = -1;
        Send("sent/cut", bytes, count);
        Read();
        return Draw_CachePic("sent/cut", PICFLAG_LOADONUSE)->width;
    };
    const std::vector<std::uint8_t> jpeg = Jpeg(16, 8);
    int registered = 0;
    for (std::size_t cut = 0; cut < jpeg.size(); cut++) {
        const std::vector<std::uint8_t> part(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(cut));
        // The count claims the whole picture with only the part in the message, then the part's own count.
        for (const int count : {int(jpeg.size()), int(cut)}) {
            const int width = send(part, count);
            EXPECT_TRUE(width == -1 || width == 16) << cut << " " << count << ": " << width;
            if (width == 16) {
                EXPECT_EQ(Draw_CachePic("sent/cut", PICFLAG_LOADONUSE)->height, 8);
                registered++;
            }
        }
    }
    EXPECT_GT(registered, 0);
    std::mt19937 random(61);
    for (int trial = 0; trial < 300; trial++) {
        std::vector<std::uint8_t> mutated = jpeg;
        for (int k = 0; k < 1 + trial % 8; k++)
            mutated[random() % mutated.size()] = std::uint8_t(random());
        const int width = send(mutated, int(mutated.size()));
        EXPECT_LE(width, CLVM_READPICTURE_MAXSIDE);
        if (width != -1)
            EXPECT_LE(Draw_CachePic("sent/cut", PICFLAG_LOADONUSE)->height, CLVM_READPICTURE_MAXSIDE);
    }
    cl_readpicture_force.integer = force;
}

// The frame header's size is the first thing checked: a claim past the limit
// decodes nothing, whatever the scan data would give.
TEST_F(CLReadPicture, AClaimPastTheLimitRegistersNothingAndMakesNoPixels)
{
    const std::vector<std::uint8_t> wide = Jpeg(CLVM_READPICTURE_MAXSIDE, 2);
    Send("limit/at", wide, int(wide.size()));
    Read();
    EXPECT_TRUE(Registered("limit/at", CLVM_READPICTURE_MAXSIDE, 2));
    const std::vector<std::uint8_t> wider = Jpeg(CLVM_READPICTURE_MAXSIDE + 1, 2);
    Send("limit/past", wider, int(wider.size()));
    Read();
    EXPECT_FALSE(Registered("limit/past", CLVM_READPICTURE_MAXSIDE + 1, 2));

    // 16 x 8 rewritten to claim 32768 x 32768 in its frame header.
    std::vector<std::uint8_t> huge = Jpeg(16, 8);
    bool patched = false;
    for (std::size_t i = 2; i + 9 < huge.size() && !patched; i++) {
        if (huge[i] == 0xFF && huge[i + 1] >= 0xC0 && huge[i + 1] <= 0xC2) {
            huge[i + 5] = 0x80, huge[i + 6] = 0;   // height
            huge[i + 7] = 0x80, huge[i + 8] = 0;   // width
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    const std::size_t temp = temp_pool->totalsize;
    Send("limit/huge", huge, int(huge.size()));
    const std::string printed = Read();
    EXPECT_EQ(printed, "");
    EXPECT_EQ(temp_pool->totalsize, temp);
    EXPECT_FALSE(Registered("limit/huge", 32768, 32768));
    EXPECT_NE(Draw_CachePic("limit/huge", PICFLAG_LOADONUSE)->cacheflags, PICFLAG_CALLERPIXELS);
}

} // namespace
