// The key store against a test CA made with OpenSSL directly: key files in a
// temporary base directory, the texts derived from the slots, the commands,
// key generation with a signing request to the HTTP fixture, signing replies,
// the host-key cache, and key files cut and mutated.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/http_server.h"
#include "fixtures/test_ca.h"
#include "net/crypto.h"
#include "net/crypto_library.h"
#include "net/libcurl.h"
#include "net/netsock.h"

namespace {

// A file that can't be opened comes back as an empty string, not as an error, so a missing file
// shows up as a failed text comparison in the test.
std::string ReadAll(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An existing file is replaced. The stream is a temporary that closes at the end of the statement,
// so the bytes are in the file before the next call reads it.
void WriteAll(const std::filesystem::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Text without a port gets 26000, which is how the host-key test builds an address on the default
// port.
netaddress_t Address(const char *text)
{
    netaddress_t address;
    NetSock_AddressFromString(&address, text, 26000);
    return address;
}

// Each test starts with an empty key directory and freshly set up crypto, command and curl state,
// so slots, pins and a running keygen don't leak from one test into the next.
class CryptoKeysTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    std::filesystem::path dir;
    // The two authorities take different arguments because the tests need two distinct keys: a
    // signature by `other` must not verify against the public key of `ca`.
    testca_t ca{0};
    testca_t other{1};

    void SetUp() override
    {
        // libcurl reads this variable, and `*` makes it bypass a proxy set in the environment.
        // Without it the requests to the local HTTP fixture could go to that proxy.
        setenv("no_proxy", "*", 1);
        Memory_Init();
        Cmd_Init();
        // The process id keeps test processes that run side by side apart. A directory left by an
        // aborted run with the same id is removed before use.
        dir = std::filesystem::temp_directory_path() / ("tolva_crypto_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // The base directory has to be set before anything loads keys, and the user directory is
        // emptied, so the key files are looked up and saved where the tests write and read them.
        Str_SNPrintf(fs_basedir, sizeof fs_basedir, "%s/", dir.c_str());
        fs_userdir[0] = 0;
        Cvar_RegisterVariable(&sessionid);
        Crypto_Init();
        Crypto_InitCommands();
        Curl_InitCommands();
        Curl_Init();
    }
    // Curl stops before crypto because a download may end in a call into the key store. The pins
    // are cleared as well, and the directory goes last.
    void TearDown() override
    {
        Curl_Shutdown();
        Crypto_ClearHostKeys();
        Crypto_Shutdown();
        std::filesystem::remove_all(dir);
    }

    // Returns just what the command printed while it ran. Many tests compare this text as a whole,
    // so one extra or missing line in a command's output fails them.
    static std::string Run(const std::string &command)
    {
        return Capture_Printed([&] { Cmd_ExecuteString(command.c_str(), CMD_SRC_CONSOLE, false); });
    }
    static std::string Load()
    {
        return Capture_Printed([] { Crypto_LoadKeys(); });
    }
    // The append call starts at length 0 and moves `length` forward. The string is built from
    // pointer and length because the block contains zero bytes that would end a C string early.
    static std::string Block()
    {
        unsigned char buffer[2048];
        std::size_t length = 0;
        Crypto_ServerAppendFingerprints(buffer, &length, sizeof buffer);
        return std::string(reinterpret_cast<char *>(buffer), length);
    }
    // A slot without a usable ID gives "?", which matches no real fingerprint, so a failed lookup
    // appears as a mismatch and the unset buffer is never read.
    std::string IdFingerprint(int slot) const
    {
        char keyfp[CRYPTO_FINGERPRINTSIZE], idfp[CRYPTO_FINGERPRINTSIZE];
        int issigned = -1;
        return Crypto_GetLocalKeyInfo(slot, keyfp, sizeof keyfp, idfp, sizeof idfp, &issigned) == 1 ? idfp : "?";
    }
};

// Before the first load the key list is null; after a load that finds no files it is a string
// holding only the level digit.
TEST_F(CryptoKeysTest, NoKeyFilesGiveTheLevelDigitAndAnEmptyList)
{
    EXPECT_EQ(Crypto_GetKeyListString(), nullptr);
    EXPECT_EQ(Load(), "");
    ASSERT_NE(Crypto_GetKeyListString(), nullptr);
    EXPECT_STREQ(Crypto_GetKeyListString(), "1");
    // The length 13 is given because the literal contains zeros: 4 bytes "vlen", 4 bytes of length
    // with the low byte first, 4 bytes "zgpk" and 1 byte of list. The empty list is a single zero,
    // hence the length 1.
    EXPECT_EQ(Block(), std::string("vlen\x01\0\0\0zgpk\0", 13));
    EXPECT_EQ(crypto_fingerprint_prefix_length, 7);
    // The digit follows the cvar with no second load in between.
    Cvar_SetQuick(&crypto_aeslevel, "3");
    EXPECT_STREQ(Crypto_GetKeyListString(), "3");
}

// Slot 0 holds only a public key, slot 3 a public key and a signed private ID, so the two forms of
// entry appear side by side in every derived text.
TEST_F(CryptoKeysTest, LoadsAndListsTheFixtureKeys)
{
    ca.WriteKeyFile(dir, 0);
    other.WriteKeyFile(dir, 3);
    WriteAll(dir / "key_3.zgsi", TestCA_PrivateIdFile(other, true));
    const std::string loaded = Load();
    const std::string idfp = IdFingerprint(3);
    // Stops here if the lookup gave "?", since the expected texts below are built from this value.
    ASSERT_EQ(idfp.size(), 44u);
    // Loading reports the public keys of all slots first and the private IDs after them, while
    // `crypto_keys` puts each ID directly under its own key.
    EXPECT_EQ(loaded, "Loaded public key key_0.zgpk (fingerprint: " + ca.fingerprint() + ")\n" +
                          "Loaded public key key_3.zgpk (fingerprint: " + other.fingerprint() + ")\n" +
                          "Loaded private ID key_3.zgsi for key_3.zgpk (public key fingerprint: " + idfp + ")\n");
    EXPECT_EQ(Run("crypto_keys"), " 0: public key key_0.zgpk (fingerprint: " + ca.fingerprint() + ")\n" +
                                      " 3: public key key_3.zgpk (fingerprint: " + other.fingerprint() + ")\n" +
                                      "    private ID key_3.zgsi (public key fingerprint: " + idfp + ")\n");
    // The level digit comes first, then one entry per slot. Slot 0 has no ID, so nothing stands
    // before the `@` and a `~` follows it; slot 3 has a signed ID, so its fingerprint stands
    // before the `@` and there is no `~`.
    EXPECT_EQ(std::string(Crypto_GetKeyListString()),
              "1 @~" + ca.fingerprint() + " " + idfp + "@" + other.fingerprint());
    // The order is not that of the slots: the key with a private ID comes first, an empty string
    // closes that group, and the key without an ID follows. The zeros are appended as characters
    // because a string literal would stop at them.
    const std::string list = other.fingerprint() + '\0' + '\0' + ca.fingerprint() + '\0';
    // Only the four length bytes of the field are used, because the "zgpk" tag stands between the
    // length and the list it counts.
    EXPECT_EQ(Block(), "vlen" + TestCA_Field(list).substr(0, 4) + "zgpk" + list);
    // The test never writes this file; loading the signed ID creates it.
    EXPECT_EQ(ReadAll(dir / "key_3-public-fp.txt"),
              "ID-Fingerprint: " + idfp + "\nID-Is-Signed: yes\nID-Is-For-Key: " + other.fingerprint() +
                  "\n\nThis is a PUBLIC ID file for Glimmerfen.\nYou are free to share this file or its contents.\n\n"
                  "This file will be automatically generated again if deleted.\n\n"
                  "However, NEVER share the accompanying SECRET ID file called\n"
                  "key_3.zgsi, as doing so would compromise security!\n");
    EXPECT_GE(crypto_fingerprint_prefix_length, 7);
}

TEST_F(CryptoKeysTest, UnsignedAndForeignIdsAreToldApart)
{
    ca.WriteKeyFile(dir, 1);
    ca.WriteKeyFile(dir, 2);
    WriteAll(dir / "key_1.zgsi", TestCA_PrivateIdFile(ca, false));
    // An ID signed by another authority carries a signature that does not verify.
    WriteAll(dir / "key_2.zgsi", TestCA_PrivateIdFile(other, true));
    const std::string loaded = Load();
    EXPECT_NE(loaded.find("NOTE: this ID has not yet been signed!\n"), std::string::npos);
    EXPECT_NE(loaded.find("zg_blind_id_verify_private_id failed, this is not a valid key!\n"), std::string::npos);
    EXPECT_NE(Run("crypto_keys").find("    NOTE: this ID has not yet been signed!\n"), std::string::npos);
    // The outputs start with values the call would not produce, so the empty `keyfp` below proves
    // that it was cleared and not just left alone.
    char keyfp[CRYPTO_FINGERPRINTSIZE] = "x", idfp[CRYPTO_FINGERPRINTSIZE] = "x";
    int issigned = 5;
    // Three results are told apart: -1 for slot 2, whose ID fails to verify although its public
    // key file is good, 0 for number 16, and 1 for slot 1, where an unsigned ID still counts as an
    // ID.
    EXPECT_EQ(Crypto_GetLocalKeyInfo(2, keyfp, sizeof keyfp, idfp, sizeof idfp, &issigned), -1);
    EXPECT_STREQ(keyfp, "");
    EXPECT_EQ(Crypto_GetLocalKeyInfo(16, keyfp, sizeof keyfp, idfp, sizeof idfp, &issigned), 0);
    EXPECT_EQ(Crypto_GetLocalKeyInfo(1, keyfp, sizeof keyfp, idfp, sizeof idfp, &issigned), 1);
    EXPECT_EQ(issigned, 0);
    EXPECT_EQ(std::string(keyfp), ca.fingerprint());
}

// No load comes before the command, so `crypto_keygen` has to bring in the public key itself. The
// unsigned ID is saved before the authority has answered, and the signed one later replaces it in
// the same file.
TEST_F(CryptoKeysTest, KeygenStoresASignedIdReadableByItsOwnerOnly)
{
    ca.WriteKeyFile(dir, 0);
    httpserver_t server([&](const httpserver_request_t &request) { return ca.Answer(request); });
    ASSERT_NE(server.port(), 0);
    const std::string started = Run("crypto_keygen 0 " + server.url("/"));
    EXPECT_NE(started.find("Saved unsigned key to key_0.zgsi\n"), std::string::npos) << started;
    EXPECT_NE(started.find("Signature generation in progress...\n"), std::string::npos);
    EXPECT_EQ(crypto_keygen_slot, 0);
    // While a slot number is set, a second run is refused. The count of one answered request
    // further down confirms that nothing more was sent.
    EXPECT_EQ(Run("crypto_keygen 0 " + server.url("/")), "there is already a keygen run on the way\n");
    bool done = false;
    // The download advances only while it is pumped. The callback sets the slot back to a negative
    // number, and that ends the wait.
    const std::string finished =
        Capture_Printed([&] { done = HttpServer_PumpDownloads([] { return crypto_keygen_slot < 0; }); });
    ASSERT_TRUE(done);
    EXPECT_EQ(ca.answered(), 1);
    const std::string idfp = IdFingerprint(0);
    EXPECT_NE(finished.find("Received signature for private ID key_0.zgpk (public key fingerprint: " + idfp + ")\n"),
              std::string::npos) << finished;
    EXPECT_NE(finished.find("Saved to key_0.zgsi\n"), std::string::npos);
    struct stat info = {};
    ASSERT_EQ(stat((dir / "key_0.zgsi").c_str(), &info), 0);
    // The mask drops the file type bits. The file holds the secret ID, so group and others must
    // have no access to it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::string(Crypto_GetKeyListString()), "1 " + idfp + "@" + ca.fingerprint());
    // The stored ID loads again as signed.
    const std::string reloaded = Run("crypto_reload");
    EXPECT_NE(reloaded.find("Loaded private ID key_0.zgsi"), std::string::npos);
    EXPECT_EQ(reloaded.find("NOTE"), std::string::npos);
    // A signed ID is not overwritten by a new keygen, and the refusal leaves no slot marked as
    // busy.
    EXPECT_EQ(Run("crypto_keygen 0 " + server.url("/")), "there is already a signed private key for 0\n");
    EXPECT_EQ(crypto_keygen_slot, -1);
    EXPECT_NE(ReadAll(dir / "key_0-public-fp.txt").find("ID-Is-Signed: yes\n"), std::string::npos);
}

// Each command is refused before any request starts, so nothing needs to listen at the URL. Number
// 5 is a slot without a key, while 16 and -1 must get the same plain answer and not be used as an
// index.
TEST_F(CryptoKeysTest, KeygenRefusals)
{
    ca.WriteKeyFile(dir, 2);
    Load();
    const struct { const char *command, *printed; } cases[] = {
        {"crypto_keygen 2", "usage:\ncrypto_keygen id url\n"},
        {"crypto_keygen 2 a b", "usage:\ncrypto_keygen id url\n"},
        {"crypto_keygen 5 http://127.0.0.1:1/", "there is no public key 5\n"},
        {"crypto_keygen 16 http://127.0.0.1:1/", "there is no public key 16\n"},
        {"crypto_keygen -1 http://127.0.0.1:1/", "there is no public key -1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(Run(c.command), c.printed);
        EXPECT_EQ(crypto_keygen_slot, -1);
    }
}

// Replies go straight to the download callback, without HTTP. The refused ones come first, because
// the accepted one signs the slot and the NOTE that proves it unsigned would be gone.
TEST_F(CryptoKeysTest, SigningRepliesAreCheckedBeforeTheyChangeASlot)
{
    ca.WriteKeyFile(dir, 4);
    WriteAll(dir / "key_4.zgsi", TestCA_PrivateIdFile(ca, false));
    Load();
    // The request the slot would send, signed by the right and by a wrong authority.
    unsigned char request[2048];
    // Goes in as the room in `request` and comes out as the number of bytes written.
    std::size_t n = sizeof request;
    // Rebuilds the request from the stored private ID. The first 8 bytes of the file are a header
    // and are skipped, as the library reads the bare ID.
    const std::string pubid = [&] {
        zg_blind_id_t *id = zg_blind_id_new();
        const std::string file = ReadAll(dir / "key_4.zgsi");
        zg_blind_id_read_private_id(id, reinterpret_cast<const unsigned char *>(file.data()) + 8, file.size() - 8);
        zg_blind_id_generate_private_id_request(id, request, &n);
        zg_blind_id_free(id);
        return std::string(reinterpret_cast<char *>(request), n);
    }();
    const std::string good = "zgir" + TestCA_Field(ca.Sign(pubid));
    // A bare "zger" carries no message and counts as invalid; in "zgerXno such key" the character
    // after the tag is skipped and the rest is printed. The reply signed by `other` is well formed
    // and fails only in the library. The shortened one has a length field that promises one byte
    // more than is there.
    const struct { std::string reply; const char *printed; } cases[] = {
        {"zger", "Invalid response from keygen server:\n"},
        {"zgerXno such key", "Error response from keygen server: no such key\n"},
        {"zgir" + TestCA_Field(other.Sign(pubid)), "zg_blind_id_finish_private_id_request failed\n"},
        {good.substr(0, good.size() - 1), "Invalid response from keygen server:\n"},
        {"", "Invalid response from keygen server:\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply.size());
        // Pretends that a keygen runs for slot 4. This is needed for every case, since the
        // callback resets the slot to -1 even when it refuses the reply.
        crypto_keygen_slot = 4;
        std::string reply = c.reply;
        const std::string printed = Capture_Printed([&] {
            Crypto_KeygenFinished(0, reply.size(), reinterpret_cast<unsigned char *>(reply.data()), nullptr);
        });
        EXPECT_EQ(printed.substr(0, std::string(c.printed).size()), c.printed);
        EXPECT_EQ(crypto_keygen_slot, -1);
        EXPECT_NE(Run("crypto_keys").find("NOTE"), std::string::npos);
    }
    // The slot is -1 after the loop, so even a correct reply is turned away when no keygen is
    // running. The 38 characters are the length of the expected text.
    std::string reply = good;
    EXPECT_EQ(Capture_Printed([&] {
                  Crypto_KeygenFinished(0, reply.size(), reinterpret_cast<unsigned char *>(reply.data()), nullptr);
              }).substr(0, 38),
              "Unexpected response from keygen server");
    // Slot 9 has no key loaded, so the reply has nothing to complete.
    crypto_keygen_slot = 9;
    EXPECT_EQ(Capture_Printed([&] {
                  Crypto_KeygenFinished(0, reply.size(), reinterpret_cast<unsigned char *>(reply.data()), nullptr);
              }),
              "overflow of keygen_i\n");
    // The same reply now succeeds, which also shows that the refusals before it did not spoil the
    // pending ID.
    crypto_keygen_slot = 4;
    const std::string printed = Capture_Printed([&] {
        Crypto_KeygenFinished(0, reply.size(), reinterpret_cast<unsigned char *>(reply.data()), nullptr);
    });
    EXPECT_NE(printed.find("Received signature for private ID key_4.zgpk"), std::string::npos) << printed;
    EXPECT_EQ(Run("crypto_keys").find("NOTE"), std::string::npos);
}

// Every cut of a signing reply and seeded mutations of it: the slot is signed
// only by the whole, unchanged reply.
TEST_F(CryptoKeysTest, CutAndMutatedSigningRepliesNeverSign)
{
    ca.WriteKeyFile(dir, 0);
    WriteAll(dir / "key_0.zgsi", TestCA_PrivateIdFile(ca, false));
    Load();
    zg_blind_id_t *id = zg_blind_id_new();
    const std::string file = ReadAll(dir / "key_0.zgsi");
    zg_blind_id_read_private_id(id, reinterpret_cast<const unsigned char *>(file.data()) + 8, file.size() - 8);
    unsigned char request[2048];
    std::size_t n = sizeof request;
    zg_blind_id_generate_private_id_request(id, request, &n);
    zg_blind_id_free(id);
    const std::string good = "zgir" + TestCA_Field(ca.Sign(std::string(reinterpret_cast<char *>(request), n)));
    // A fixed seed repeats the same mutations in every run. The deadline below only shortens the
    // series on a slow machine and does not fail the test.
    std::mt19937 random(39);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::size_t trial = 0; trial < good.size() + 300 && std::chrono::steady_clock::now() < deadline; ++trial) {
        std::string reply = good;
        // Trials below the size of the reply cut it to that many bytes, from 0 to one short of
        // whole. The 300 after them change a single byte; the XOR value lies between 1 and 255, so
        // the byte always differs.
        if (trial < good.size())
            reply.resize(trial);
        else
            reply[random() % reply.size()] ^= char(1 + random() % 255);
        // Without this the callback would refuse the reply as unexpected and the cut or changed
        // bytes would go untested.
        crypto_keygen_slot = 0;
        Capture_Printed([&] {
            Crypto_KeygenFinished(0, reply.size(), reinterpret_cast<unsigned char *>(reply.data()), nullptr);
        });
        char keyfp[CRYPTO_FINGERPRINTSIZE], idfp[CRYPTO_FINGERPRINTSIZE];
        int issigned = -1;
        ASSERT_EQ(Crypto_GetLocalKeyInfo(0, keyfp, sizeof keyfp, idfp, sizeof idfp, &issigned), 1);
        ASSERT_EQ(issigned, 0) << "accepted a reply of " << reply.size() << " bytes";
    }
}

// Key files cut at every length and mutated: a slot loads only the keys the
// files really hold, never anything else, and never crashes.
TEST_F(CryptoKeysTest, CutAndMutatedKeyFilesLoadNothingFalse)
{
    const std::string keyfile = ca.keyfile();
    const std::string idfile = TestCA_PrivateIdFile(ca, true);
    std::mt19937 random(5115);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The buffers are passed as references to arrays so that `sizeof` gives their full size and
    // not that of a pointer.
    const auto load = [&](const std::string &pk, const std::string &si, char (&keyfp)[CRYPTO_FINGERPRINTSIZE],
                          char (&idfp)[CRYPTO_FINGERPRINTSIZE], int *issigned) {
        WriteAll(dir / "key_0.zgpk", pk);
        WriteAll(dir / "key_0.zgsi", si);
        Run("crypto_reload");
        return Crypto_GetLocalKeyInfo(0, keyfp, sizeof keyfp, idfp, sizeof idfp, issigned);
    };
    char keyfp[CRYPTO_FINGERPRINTSIZE], idfp[CRYPTO_FINGERPRINTSIZE];
    int issigned = 0;
    // The unchanged pair must load as signed first. Otherwise `check`, which passes whenever
    // nothing signed was loaded, could succeed without testing anything.
    ASSERT_EQ(load(keyfile, idfile, keyfp, idfp, &issigned), 1);
    ASSERT_EQ(issigned, 1);
    const std::string realid = idfp;
    // Signed means the CA's key and the real ID: a lenient DER reading of a
    // changed byte may give the same keys, never other ones.
    const auto check = [&](const std::string &pk, const std::string &si) {
        if (load(pk, si, keyfp, idfp, &issigned) == 1 && issigned) {
            EXPECT_EQ(std::string(keyfp), ca.fingerprint());
            EXPECT_EQ(std::string(idfp), realid);
        }
    };
    // This loop includes the full length, so its last round is the unchanged pair; the loop over
    // the ID file stops one byte short of it.
    for (std::size_t cut = 0; cut <= keyfile.size() && std::chrono::steady_clock::now() < deadline; ++cut)
        check(keyfile.substr(0, cut), idfile);
    for (std::size_t cut = 0; cut < idfile.size() && std::chrono::steady_clock::now() < deadline; ++cut)
        check(keyfile, idfile.substr(0, cut));
    for (int trial = 0; trial < 200 && std::chrono::steady_clock::now() < deadline; ++trial) {
        std::string pk = keyfile, si = idfile;
        // Odd trials damage the public key file and even ones the private ID, so one of the two is
        // always intact.
        std::string &target = trial % 2 ? pk : si;
        target[random() % target.size()] ^= char(1 + random() % 255);
        check(pk, si);
    }
}

TEST_F(CryptoKeysTest, HostKeysPinTheirKeyLevelAndSignature)
{
    ca.WriteKeyFile(dir, 2);
    Load();
    // Invented fingerprints with the 44 characters of a real one. The entry with "short" in that
    // place is dropped below.
    const std::string idfp(44, 'A'), otheridfp(44, 'B');
    const netaddress_t server = Address("127.0.0.1:26001");
    EXPECT_EQ(Run("crypto_hostkeys"), "");
    // Entries that name no local key store nothing, whatever their level.
    Crypto_StoreHostKey(&server, ("3 " + idfp + "@" + other.fingerprint()).c_str(), 1);
    Crypto_StoreHostKey(&server, "2", 1);
    Crypto_StoreHostKey(&server, "", 1);
    Crypto_StoreHostKey(&server, ("2 short@" + ca.fingerprint()).c_str(), 1);
    // All outputs may be null with size 0 when only the presence of an entry matters.
    EXPECT_EQ(Crypto_LookupHostKey(&server, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), 0);

    // The first pair names a key that is not held locally and is passed over; the second matches
    // slot 2 and supplies the pin.
    Crypto_StoreHostKey(&server, ("2 " + otheridfp + "@" + other.fingerprint() + " " + idfp + "@" + ca.fingerprint()).c_str(), 1);
    int slot = -1, level = -1, issigned = -1;
    char keyfp[CRYPTO_FINGERPRINTSIZE], hostidfp[CRYPTO_FINGERPRINTSIZE];
    ASSERT_EQ(Crypto_LookupHostKey(&server, &slot, keyfp, sizeof keyfp, hostidfp, sizeof hostidfp, &level, &issigned), 1);
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(std::string(keyfp), ca.fingerprint());
    EXPECT_EQ(std::string(hostidfp), idfp);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(issigned, 1);

    // One reply lowers everything at once against the stored entry: another ID, level 0 after 2,
    // and a `~` after a signed ID. Each gets its own message, in this order.
    const std::string printed = Capture_Printed([&] {
        Crypto_StoreHostKey(&server, ("0 " + otheridfp + "@~" + ca.fingerprint()).c_str(), 1);
    });
    EXPECT_EQ(printed,
              "Server 127.0.0.1:26001 tried to change the host key to a value not in the host cache. Connecting to it "
              "will fail. To accept the new host key, do crypto_hostkey_clear 127.0.0.1:26001\n"
              "Server 127.0.0.1:26001 tried to reduce encryption status, not accepted. Connecting to it will fail. To "
              "accept, do crypto_hostkey_clear 127.0.0.1:26001\n"
              "Server 127.0.0.1:26001 tried to reduce signature status, not accepted. Connecting to it will fail. To "
              "accept, do crypto_hostkey_clear 127.0.0.1:26001\n");
    // With the ID unchanged the level may rise, but the offered 9 is held to 3, and the `~` does
    // not take away the signed status.
    Crypto_StoreHostKey(&server, ("9 " + idfp + "@~" + ca.fingerprint()).c_str(), 0);
    ASSERT_EQ(Crypto_LookupHostKey(&server, nullptr, nullptr, 0, hostidfp, sizeof hostidfp, &level, &issigned), 1);
    EXPECT_EQ(std::string(hostidfp), idfp);    // the pin never changes
    EXPECT_EQ(level, 3);
    EXPECT_EQ(issigned, 1);
    EXPECT_EQ(Run("crypto_hostkeys"), "3 " + idfp + "@" + ca.fingerprint().substr(0, std::size_t(crypto_fingerprint_prefix_length)) + " 127.0.0.1:26001\n");

    const netaddress_t defaultport = Address("127.0.0.1");
    Crypto_StoreHostKey(&defaultport, ("1 " + idfp + "@" + ca.fingerprint()).c_str(), 0);
    EXPECT_EQ(Run("crypto_hostkey_clear 127.0.0.1 127.0.0.2"), "cleared host key for 127.0.0.1\n");
    EXPECT_EQ(Crypto_LookupHostKey(&defaultport, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(Crypto_LookupHostKey(&server, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), 1);
}

TEST_F(CryptoKeysTest, AFullHostKeyCacheStoresNoNewHostAndKeepsItsPins)
{
    ca.WriteKeyFile(dir, 0);
    Load();
    const std::string entry = "1 " + std::string(44, 'C') + "@" + ca.fingerprint();
    netaddress_t address = Address("10.0.0.1:1");
    int stored = 0;
    for (int host = 1; stored < CRYPTO_HOSTKEY_MAX; ++host) {
        address = Address(("10.0.0." + std::to_string(host) + ":1").c_str());
        for (int port = 1; port <= 65535 && stored < CRYPTO_HOSTKEY_MAX; ++port, ++stored) {
            NetSock_AddressSetPort(&address, port);
            Crypto_StoreHostKey(&address, entry.c_str(), 0);
        }
    }
    // The port is set just before each store, so this is the address of the entry that filled the
    // cache.
    const netaddress_t last = address;
    const netaddress_t fresh = Address("10.9.9.9:5");
    Crypto_StoreHostKey(&fresh, entry.c_str(), 0);
    EXPECT_EQ(Crypto_LookupHostKey(&fresh, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), 0);
    // A known host still updates its level.
    Crypto_StoreHostKey(&last, ("3" + entry.substr(1)).c_str(), 0);
    int level = 0;
    ASSERT_EQ(Crypto_LookupHostKey(&last, nullptr, nullptr, 0, nullptr, 0, &level, nullptr), 1);
    EXPECT_EQ(level, 3);
    // The oldest entry is still there, so the refused host did not push it out.
    const netaddress_t first = Address("10.0.0.1:1");
    EXPECT_EQ(Crypto_LookupHostKey(&first, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), 1);
}

// Runs without the fixture, so it holds its own state guard and sets up memory itself.
TEST(CryptoHostKeyReplyQueried, OnlyTheTargetOrAQueriedEntryMayStore)
{
    enginestate_guard_t engine_state;
    Memory_Init();
    netaddress_t target, entry, sender, otherport;
    NetSock_AddressFromString(&target, "127.0.0.1:26000", 26000);
    NetSock_AddressFromString(&entry, "127.0.0.2:26010", 26000);
    NetSock_AddressFromString(&otherport, "127.0.0.1:26001", 26000);
    const netaddress_t queried[] = {entry};
    // A null target leaves only the queried list to decide, and a listed sender is accepted even
    // while another target is set. Address and port must both match.
    const struct { const netaddress_t *sender, *target; bool stored; } cases[] = {
        {&target, &target, true},
        {&entry, nullptr, true},
        {&entry, &target, true},
        {&otherport, &target, false},          // same host, other port: not what was asked
        {&otherport, nullptr, false},
    };
    for (const auto &c : cases) {
        // The copy has its own storage, so a match has to come from comparing the address values
        // and not the pointers.
        sender = *c.sender;
        EXPECT_EQ(Crypto_HostKeyReplyQueried(&sender, c.target, queried), c.stored);
    }
    // With neither a target nor a queried entry, no sender is accepted.
    EXPECT_FALSE(Crypto_HostKeyReplyQueried(&target, nullptr, {}));
}

} // namespace
