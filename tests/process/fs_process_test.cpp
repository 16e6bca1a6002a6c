// fs_process_test.cpp - the real tolva binary and its file system: names and
// patterns that would leave the game tree, the first scan with a self pack,
// packs named alike but for case, and nothing freed that was never allocated.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/pack_fixture.h"
#include "fixtures/process_fixture.h"

namespace {

// A secret beside the base directory.
class FSProcess : public TolvaProcess {
protected:
    void SetUp() override
    {
        TolvaProcess::SetUp();
        dir.Write("outside/secret.txt", "secret\n");
    }
    // Runs the binary as a dedicated server on the fixture's base directory.
    process_result_t Run(const std::string &binary, std::vector<std::string> args) const
    {
        args.insert(args.begin(), "-dedicated");
        return Process_Run(binary, Arguments(std::move(args)));
    }
    // The lines of the "path" listing in what the process printed.
    static std::vector<std::string> PathLines(const std::string &out)
    {
        std::vector<std::string> lines;
        std::size_t at = out.find("Current search path:\n");
        if (at == std::string::npos)
            return lines;
        at += std::string("Current search path:\n").size();
        for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = out.substr(at, end - at);
            if (line.find('/') == std::string::npos)
                break;
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(FSProcess, NamesAndPatternsStayInsideTheGameTree)
{
    const process_result_t r = Run(process_tolva, {"+which", "../../../../etc/passwd", "+which", "../outside/secret.txt",
                                           "+ls", "maps/../../outside/*", "+which", "readme.txt", "+quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *refused :
         {"which(\"../../../../etc/passwd\"): nasty filename rejected\n",
          "which(\"../outside/secret.txt\"): nasty filename rejected\n",
          "FS_Search(\"maps/../../outside/*\"): nasty filename rejected\nNo files found.\n"})
        EXPECT_NE(r.out.find(refused), std::string::npos) << refused << "\n" << r.out;
    EXPECT_EQ(r.out.find("secret.txt is"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("outside/secret.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("readme.txt is file " + dir.path() + "/base/readme.txt\n"), std::string::npos) << r.out;
}

// A copy of the binary with a ZIP archive appended: its self pack. The first
// scan keeps the edition chosen at start-up, so a derivative's directory given
// with -game is on the path once, not also as the edition's own directory.
TEST_F(FSProcess, SelfPackLeavesTheFirstScanAFirstScan)
{
    dir.Write("velmoor/readme.txt", "derivative\n");
    const zipfixture_file_t self[] = {{"self.txt", "from the self pack\n"}};
    const packbytes_t zip = PackFixture_ZIP(self);
    const std::string binary = dir.path() + "/tolva-self";
    std::filesystem::copy_file(process_tolva, binary);
    std::ofstream(binary, std::ios::binary | std::ios::app).write(reinterpret_cast<const char *>(zip.data()),
                                                                  std::streamsize(zip.size()));
    ASSERT_EQ(chmod(binary.c_str(), 0755), 0);

    const process_result_t r = Run(binary, {"-game", "velmoor", "+path", "+quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(PathLines(r.out), (std::vector<std::string>{binary + " (1 files)", dir.path() + "/velmoor/",
                                                          dir.path() + "/base/"}))
        << r.out;
}

TEST_F(FSProcess, PackNamedLikeAnotherButForCaseIsReported)
{
    const zipfixture_file_t lower[] = {{"lower.txt", "x"}}, upper[] = {{"upper.txt", "x"}};
    PackFixture_WriteFile(dir.path() + "/base/pak0.pk3", PackFixture_ZIP(lower));
    PackFixture_WriteFile(dir.path() + "/base/PAK0.pk3", PackFixture_ZIP(upper));
    const process_result_t r = Run(process_tolva, {"+path", "+quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> path = PathLines(r.out);
    ASSERT_EQ(path.size(), 2u) << r.out;
    // Either spelling may come first; the message names the other.
    const std::string b = dir.path() + "/base/";
    const std::string kept = path[1].substr(0, path[1].find(" (1 files)"));
    const std::string left = b + (kept == b + "pak0.pk3" ? "PAK0.pk3" : "pak0.pk3");
    EXPECT_NE(r.out.find("Pack " + left + " left out: its name differs only in case from " + kept + "\n"),
              std::string::npos)
        << r.out;
}

TEST_F(FSProcess, StartupAndUnaliasFreeOnlyWhatTheyAllocated)
{
    const process_result_t r =
        Run(process_tolva, {"-developer", "+alias", "later", "echo", "+unalias", "later", "+alias", "+quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Current alias commands:\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("later : "), std::string::npos) << r.out;            // it was removed
    EXPECT_EQ(r.out.find("Mem_Free: data == NULL"), std::string::npos) << r.out;
}

} // namespace
