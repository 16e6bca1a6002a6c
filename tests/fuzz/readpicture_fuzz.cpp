// Pictures a server sends to the client program: the input is the message
// (a name, a 16-bit byte count and JPEG bytes). A picture registers only at a
// size within the limit, and nothing reads outside the message.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/clvm_cmds_state.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/fs.h"
#include "core/zone.h"
#include "fixtures/texture_module.h"
#include "fuzz_target.h"
#include "gfx/draw.h"
#include "gfx/draw_pic.h"
#include "gfx/jpeg.h"

namespace {

void ReadPicture_FuzzStart()
{
    Memory_Init();
    Cmd_Init();
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
    TextureModule_Start(3);
    Font_Init();
    GL_Draw_Init();
    gl_draw_start();
}

// The seeds and the runs share one started engine.
void ReadPicture_FuzzInit()
{
    static const bool ready = (ReadPicture_FuzzStart(), true);
    (void)ready;
}

// A message naming the picture, then the JPEG's byte count and bytes.
std::string ReadPicture_Message(const std::string &name, const std::vector<unsigned char> &jpeg)
{
    std::string m = name + '\0';
    m += char(jpeg.size() & 0xff);
    m += char(jpeg.size() >> 8 & 0xff);
    m.append(jpeg.begin(), jpeg.end());
    return m;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    ReadPicture_FuzzInit();
    std::vector<unsigned char> rgb(std::size_t(37) * 21 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> jpeg(65535);
    jpeg.resize(JPEG_SaveImage_to_Buffer(jpeg.data(), jpeg.size(), 37, 21, rgb.data()));
    return {ReadPicture_Message("gfx/sent", jpeg), ReadPicture_Message("gfx/empty", {})};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ReadPicture_FuzzInit();
    // A copy of exactly the input's size, so that a read past it is caught.
    const auto bytes = std::make_unique<unsigned char[]>(size);
    std::memcpy(bytes.get(), data, size);
    msgbuffer_t msg;
    SZ_InitReadBuffer(&msg, bytes.get(), int(size));
    const std::string name = CL_ReadSentPicture(&msg);
    const cachepic_t *pic = Draw_CachePic(name.c_str(), PICFLAG_QUIET);
    FUZZ_CHECK(pic->width <= CLVM_READPICTURE_MAXSIDE && pic->height <= CLVM_READPICTURE_MAXSIDE);
    Draw_FreePic(name.c_str());
    return 0;
}
