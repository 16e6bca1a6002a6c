// Pictures and skin frames fetched with "curl --cachepic" and "--skinframe"
// through the real libcurl against the scripted loopback server: the reply's
// content type or the file's first bytes pick the reader, the picture or
// frame takes the download's local name, a file that does not decode is
// emptied and still counts for the map.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/http_server.h"
#include "fixtures/image_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/draw.h"
#include "gfx/gl_textures.h"
#include "gfx/png.h"
#include "gfx/vid.h"
#include "net/libcurl.h"
#include "render/gl_rmain.h"
#include "render/r_skinframe.h"

namespace fsys = std::filesystem;

namespace {

// A client's game directory under a fresh temporary root, downloads on, the
// renderer's pools made so that skin frames are kept.
class CurlImageTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    tempgame_t game{"curlimage"};
protected:
    void SetUp() override
    {
        Cvar_RegisterVariable(&developer);
        Curl_InitCommands();
        Curl_Init();
        ASSERT_TRUE(PNG_BindLibrary());
        cls.state = CA_DISCONNECTED;
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        TextureModule_Start(RP_GL20);      // the pixels are read back from Mesa
        r_main_texturepool = R_AllocTexturePool();
        R_SkinFrame_ResetStore();
        pictexturepool = R_AllocTexturePool();
        Draw_ResetPicCache();
    }
    void TearDown() override
    {
        Curl_Shutdown();
        Draw_ResetPicCache();
        R_FreeTexturePool(&pictexturepool);
        R_SkinFrame_FreeStore();
        R_FreeTexturePool(&r_main_texturepool);
        TextureModule_Stop();
        r_main_mempool = nullptr;          // freed with every pool by the guard
    }

    static std::uintmax_t FileSize(const std::string &name)
    {
        return fsys::file_size(std::string(fs_writedir) + "/" + name);
    }
    // Runs the curl command and the pump until the queue is empty; what both printed.
    static std::string Fetch(const std::string &line)
    {
        return Capture_Printed([&] {
            Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false);
            EXPECT_TRUE(HttpServer_PumpDownloads([] {
                int count = 0;
                Mem_Free(Curl_GetDownloadInfo(&count, nullptr, nullptr, 0));
                return count == 0;
            }));
        });
    }
    // The skin frame's texture of that name, or null.
    static const rtexture_t *SkinTexture(const char *name)
    {
        const skin_frame_t *frame = R_SkinFrame_LookupByName(nullptr, name);
        return frame ? frame->base_texture : nullptr;
    }
};

std::string Text(const imagebytes_t &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// 3 x 2 pixels, R, G, B, one colour so that JPEG keeps it: the picture every case fetches.
const imagebytes_t image_rgb = {200, 10, 20, 200, 10, 20, 200, 10, 20, 200, 10, 20, 200, 10, 20, 200, 10, 20};

std::string PNGFile()
{
    return Text(ImageFixture_PNG({.width = 3, .height = 2, .colortype = 2, .samples = image_rgb}));
}

std::string JPEGFile()
{
    return Text(ImageFixture_JPEG(3, 2, 3, image_rgb, 100));
}

TEST_F(CurlImageTest, PicturesAndSkinFramesTakeTheLocalName)
{
    const struct {
        const char *option;
        const char *file;
        std::string body;
        std::string contenttype;           // "" sends the server's own, text/plain
    } cases[] = {
        {"--cachepic", "dlcache/typed.png", PNGFile(), "image/png"},
        {"--cachepic", "dlcache/sniffed.dat", JPEGFile(), "text/plain"},
        {"--skinframe", "dlcache/skin.jpg", JPEGFile(), "image/jpeg"},
        {"--skinframe", "dlcache/skin2", PNGFile(), "application/octet-stream"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string headers = c.contenttype.empty() ? "" : "Content-Type: " + c.contenttype + "\r\n";
        httpserver_t server({{.mode = httpserver_reply_t::FULL, .status = 200, .body = c.body, .headers = headers}});
        ASSERT_NE(server.port(), 0);
        const std::string local = std::string(c.file).substr(std::strlen("dlcache/"));
        const std::string printed = Fetch(std::string("curl ") + c.option + " --as " + local + " " +
                                          server.url("/img"));
        EXPECT_EQ(printed.find("Did not detect"), std::string::npos) << printed;
        EXPECT_EQ(FileSize(c.file), c.body.size());
        if (!std::strcmp(c.option, "--cachepic")) {
            const cachepic_t *pic = Draw_CachePic(c.file, 0);
            EXPECT_EQ(pic->cacheflags, PICFLAG_CALLERPIXELS);
            EXPECT_EQ(pic->width, 3);
            EXPECT_EQ(pic->height, 2);
            ASSERT_NE(pic->texture, nullptr);
            EXPECT_EQ(R_TextureWidth(pic->texture), 3);
            EXPECT_EQ(R_TextureHeight(pic->texture), 2);
            const std::vector<std::uint8_t> pixels = TextureModule_Pixels(pic->texture);
            ASSERT_EQ(pixels.size(), 4u * 2 * 4);  // stored at powers of two
            EXPECT_NEAR(pixels[2], 200, 6);        // red of the first pixel, blue first
            EXPECT_EQ(SkinTexture(c.file), nullptr);
            continue;
        }
        const rtexture_t *skin = SkinTexture(c.file);
        ASSERT_NE(skin, nullptr);
        EXPECT_EQ(skin->flags, 0x2u);          // every pixel opaque: no alpha; no reload bit
        EXPECT_EQ(R_TextureWidth(skin), 3);
        EXPECT_EQ(R_TextureHeight(skin), 2);
        const std::vector<std::uint8_t> pixels = TextureModule_Pixels(skin);
        ASSERT_EQ(pixels.size(), 4u * 2 * 4);  // stored at powers of two
        // The first pixel, blue first (JPEG within its loss).
        EXPECT_NEAR(pixels[0], 20, 6);
        EXPECT_NEAR(pixels[1], 10, 6);
        EXPECT_NEAR(pixels[2], 200, 6);
        EXPECT_EQ(pixels[3], 255);
    }
}

TEST_F(CurlImageTest, WhatDoesNotDecodeIsEmptiedAndStillCountsForTheMap)
{
    const std::string png = PNGFile();
    const struct {
        const char *file;
        std::string body;
        std::string contenttype;
        std::string message;               // printed among the rest
        // A reply without a type of its own carries the server's, text/plain.
    } cases[] = {
        {"dlcache/junk.txt", "hello, picture", "text/plain", "Did not detect content type: text/plain\n"},
        {"dlcache/empty", "", "image/gif", "Did not detect content type: image/gif\n"},
        {"dlcache/short.png", png.substr(0, 4), "", "Did not detect content type: text/plain\n"},
        {"dlcache/short.jpg", "\xFF\xD8\xFF\xE0\x00\x10", "", "Did not detect content type: text/plain\n"},
        {"dlcache/liar.png", JPEGFile(), "image/png", ""},
        {"dlcache/cut.png", png.substr(0, png.size() - 20), "", "PNG_fReadData: overrun by "},
        {"dlcache/cut.jpg", "\xFF\xD8\xFF\xE0\x00\x10JFIF", "image/jpeg", ""},
        // Whole pictures past 4096 on a side are not decoded.
        {"dlcache/wide.png", Text(ImageFixture_PNG({.width = 4097, .height = 1, .colortype = 0,
                                                    .samples = imagebytes_t(4097, 9)})), "", ""},
        {"dlcache/tall.jpg", Text(ImageFixture_JPEG(1, 4097, 1, imagebytes_t(4097, 9), 50)), "", ""},
    };
    Cvar_SetQuick(&developer, "1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string headers = c.contenttype.empty() ? "" : "Content-Type: " + c.contenttype + "\r\n";
        httpserver_t server({{.mode = httpserver_reply_t::FULL, .status = 200, .body = c.body, .headers = headers}});
        ASSERT_NE(server.port(), 0);
        Curl_SetBeginDownloadsCommand();
        const std::string local = std::string(c.file).substr(std::strlen("dlcache/"));
        const std::string printed = Fetch("curl --skinframe --forthismap --as " + local + " " + server.url("/x"));
        EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
        const std::string done = Capture_Printed([] { Curl_CheckMapDownloadsDone(); });
        EXPECT_EQ(done, "cURL downloads occurred, executing cl_begindownloads\n");
        EXPECT_EQ(FileSize(c.file), 0u);
        EXPECT_EQ(SkinTexture(c.file), nullptr);
    }
    EXPECT_EQ(r_main_texturepool->textures, nullptr);
}

// A dedicated server keeps no skin frames: the file decodes, stays, and no frame is made.
TEST_F(CurlImageTest, ADedicatedServerKeepsTheFileButNoFrame)
{
    cls.state = CA_DEDICATED;
    const std::string png = PNGFile();
    httpserver_t server({{.mode = httpserver_reply_t::FULL, .status = 200, .body = png}});
    ASSERT_NE(server.port(), 0);
    const std::string printed = Fetch("curl --skinframe --as skin.png " + server.url("/s"));
    EXPECT_EQ(printed.find("Did not detect"), std::string::npos) << printed;
    EXPECT_EQ(FileSize("dlcache/skin.png"), png.size());
    EXPECT_EQ(r_main_texturepool->textures, nullptr);
}

// Replies cut at every length: each download ends, the picture is there
// only for the whole file, and every cut file is emptied.
TEST_F(CurlImageTest, RepliesCutAtEveryLengthNeverInstallAPicture)
{
    const std::string png = PNGFile();
    std::vector<httpserver_reply_t> replies;
    for (std::size_t size = 0; size <= png.size(); ++size)
        replies.push_back({.mode = httpserver_reply_t::FULL, .status = 200, .body = png.substr(0, size)});
    httpserver_t server(replies);
    ASSERT_NE(server.port(), 0);
    for (std::size_t size = 0; size <= png.size(); ++size) {
        SCOPED_TRACE(size);
        const std::string file = "dlcache/cut" + std::to_string(size) + ".png";
        Fetch("curl --cachepic --as cut" + std::to_string(size) + ".png " + server.url("/p"));
        EXPECT_EQ(FileSize(file), size < png.size() ? 0 : png.size());
        EXPECT_EQ(Draw_CachePic(file.c_str(), 0)->width, size < png.size() ? 0 : 3);
    }
}

} // namespace
