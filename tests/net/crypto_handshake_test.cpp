// The identification handshake in one process: the server's and the
// client's parse functions exchange packets, each side reading its own key
// directory (the slots are swapped whenever the other side speaks), with
// keys from test authorities made with OpenSSL directly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/test_ca.h"
#include "net/crypto.h"
#include "net/crypto_library.h"
#include "net/crypto_handshake.h"
#include "net/netconn.h"
#include "net/netconn_challenge.h"
#include "net/netsock.h"

namespace {

// Says which sides prove an ID during the exchange, not which sides know an authority: the
// verifying side receives the authority's key file as well.
enum class keys_t { none, server, client, both };

// What Speak makes current for one side: the directory its keys are loaded from and its
// crypto_aeslevel.
struct side_t {
    std::filesystem::path dir;
    int aeslevel = 1;
};

// How an exchange ended, as the client's connection code would go on.
struct outcome_t {
    std::string end;                       // "connect", "plain", "dropped" or the reject text
    std::vector<std::string> messages;     // every handshake packet, both directions, in order
};

// Port 26000 applies only when the text names none.
netaddress_t Address(const char *text)
{
    netaddress_t address;
    NetSock_AddressFromString(&address, text, 26000);
    return address;
}

// The temporary stream is destroyed at the end of the statement, so the file is complete and
// closed before anything loads it.
void WriteAll(const std::filesystem::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The step number of a handshake packet, or -1.
int Step(const std::string &packet)
{
    // A packet shorter than the prefix fails the comparison, and the size test covers one that
    // ends right behind it, before packet[9] is read. A single digit is enough for the steps 0 to
    // 6.
    if (packet.compare(0, 9, "zgpk\\cnt\\") || packet.size() < 10)
        return -1;
    return packet[9] - '0';
}

// Plays both ends of the handshake. The client's state is cls.crypto and the server's is the
// pending session for clientaddress, but cvars and key slots are shared, so every packet goes
// through ToServer or ToClient, which first call Speak to make the receiving side current. Tests
// that need the full exchange use Handshake; the others pass single packets and inspect the result
// code and reply.
class CryptoHandshakeTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    std::filesystem::path root;
    testca_t serverca{0};                  // signs the server's ID
    testca_t clientca{1};                  // signs the clients' IDs
    side_t server, client;
    // The side whose keys are loaded now. A test that rewrites key files must set it to null, or
    // Speak finds the same side and keeps the old keys.
    const side_t *speaking = nullptr;
    // True while Printed runs, so that Speak does not open a second capture inside the first.
    bool capturing = false;
    const netaddress_t serveraddress = Address("127.0.0.1:26000");
    const netaddress_t clientaddress = Address("127.0.0.1:27001");

    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        // The process id keeps test processes that run at the same time out of each other's
        // directories. Leftovers of an earlier run under the same id are removed first.
        root = std::filesystem::temp_directory_path() / ("tolva_handshake_" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        server.dir = root / "server";
        client.dir = root / "client";
        std::filesystem::create_directories(server.dir);
        std::filesystem::create_directories(client.dir);
        // With no user directory set, the key files are looked up under fs_basedir, which Speak
        // points at the current side.
        fs_userdir[0] = 0;
        Cvar_RegisterVariable(&sessionid);
        for (cvar_t *var : {&developer, &net_sourceaddresscheck, &sv_public})
            Cvar_RegisterVariable(var);
        Crypto_Init();
        Crypto_InitCommands();
        // With both limits at 0 the handshakes run without a CPU budget. The budget test sets its
        // own limit after this.
        Cvar_SetValueQuick(&crypto_servercpupercent, 0);
        Cvar_SetValueQuick(&crypto_servercpumaxtime, 0);
        // The clock stands still unless a test moves it, so time limits do not depend on how fast
        // the test runs.
        host.realtime = 100;
        // Puts the client in the middle of a connection attempt to the same address that ToClient
        // names as the sender.
        cls.connect_trying = 1;
        cls.connect_address = serveraddress;
    }
    // Host keys, pending sessions and challenges are global state, and would otherwise reach the
    // next test along with its identical addresses.
    void TearDown() override
    {
        Crypto_ClearHostKeys();
        Crypto_Shutdown();
        NetConn_ClearChallenges();
        std::filesystem::remove_all(root);
    }

    // The server proves its ID signed by serverca and knows clientca; the
    // client knows serverca and proves its ID signed by clientca.
    void GiveKeys(keys_t keys)
    {
        const bool serverproves = keys == keys_t::server || keys == keys_t::both;
        const bool clientproves = keys == keys_t::client || keys == keys_t::both;
        // Slot 0 belongs to serverca on both sides, but only the server gets the private ID file.
        // The client holds just the authority's key, which is what it needs to check the proof.
        if (serverproves) {
            serverca.WriteKeyFile(server.dir, 0);
            WriteAll(server.dir / "key_0.zgsi", TestCA_PrivateIdFile(serverca, true));
            serverca.WriteKeyFile(client.dir, 0);
        }
        // The same arrangement mirrored in slot 1: both sides know clientca and only the client
        // can prove an ID under it.
        if (clientproves) {
            clientca.WriteKeyFile(server.dir, 1);
            clientca.WriteKeyFile(client.dir, 1);
            WriteAll(client.dir / "key_1.zgsi", TestCA_PrivateIdFile(clientca, true));
        }
    }

    // The key slots and level of one side.
    void Speak(const side_t &side)
    {
        // Set before the early return, because tests change a side's level between calls without a
        // change of side.
        Cvar_SetValueQuick(&crypto_aeslevel, side.aeslevel);
        if (speaking == &side)
            return;
        speaking = &side;
        Str_SNPrintf(fs_basedir, sizeof fs_basedir, "%s/", side.dir.c_str());
        // The slots are global, so the other side's keys must leave before this side's are loaded.
        // Otherwise one side could use keys that only the other one has.
        Crypto_UnloadKeys();
        if (capturing)
            Crypto_LoadKeys();             // its lines join the capture under way
        else
            Capture_Printed([] { Crypto_LoadKeys(); });
    }

    // Capture_Printed for the cases, which may switch sides inside.
    template <typename F>
    std::string Printed(F &&action)
    {
        capturing = true;
        std::string printed = Capture_Printed(action);
        capturing = false;
        return printed;
    }

    // The server's challenge reply to the client's getchallenge.
    std::string ChallengePacket()
    {
        Speak(server);
        const char *challenge = NetConn_HandOutChallenge(&clientaddress, host.realtime, 0);
        unsigned char packet[1400];
        const int head = std::snprintf(reinterpret_cast<char *>(packet), sizeof packet, "challenge %s", challenge);
        // The length includes the terminating zero, so the fingerprints are appended behind the
        // text's terminator, where the receiver looks for attached data.
        std::size_t length = std::size_t(head) + 1;
        Crypto_ServerAppendFingerprints(packet, &length, sizeof packet);
        return std::string(reinterpret_cast<char *>(packet), length);
    }

    // Hands a packet to the server as if it came from clientaddress and returns the parser's
    // result code. The length goes in as the capacity of the buffer and comes back as the size of
    // the reply, so an empty reply means nothing is to be sent.
    int ToServer(const std::string &packet, std::string *reply)
    {
        Speak(server);
        char out[1400];
        std::size_t length = sizeof out;
        const int result = Crypto_ServerParsePacket(packet.data(), packet.size(), out, &length, &clientaddress);
        reply->assign(out, length);
        return result;
    }

    // The counterpart of ToServer, with serveraddress as the sender. That address is also the one
    // under which the client looks up a stored host key.
    int ToClient(const std::string &packet, std::string *reply)
    {
        Speak(client);
        char out[1400];
        std::size_t length = sizeof out;
        const int result = Crypto_ClientParsePacket(packet.data(), packet.size(), out, &length, &serveraddress);
        reply->assign(out, length);
        return result;
    }

    // The whole exchange from the challenge, each reply handed to the other side.
    outcome_t Handshake()
    {
        outcome_t outcome;
        std::string packet = ChallengePacket(), reply;
        // The longest exchange needs five rounds: the client sends messages 0, 2, 4 and 6 in the
        // first four, and reads the final "challenge " in the fifth. Eight leaves room and still
        // ends an exchange that never settles.
        for (int round = 0; round < 8; ++round) {
            const int result = ToClient(packet, &reply);
            if (result == CRYPTO_NOMATCH) {
                // The client's own reading: a reject shows its reason; the
                // bare "challenge " of a finished exchange, or a plain
                // challenge, leads to its connect.
                outcome.end = !packet.compare(0, 7, "reject ") ? packet.substr(7)
                              : packet == "challenge "         ? "connect"
                                                               : "plain";
                return outcome;
            }
            // The reply takes the place of the received packet: "challenge " lets the client go on
            // to its connect, and a reject yields its text without the prefix.
            if (result == CRYPTO_REPLACE) {
                outcome.end = reply == "challenge " ? "connect" : reply.substr(0, 7) == "reject " ? reply.substr(7) : reply;
                return outcome;
            }
            if (reply.empty()) {
                outcome.end = "dropped";
                return outcome;
            }
            outcome.messages.push_back(reply);
            // The server's answer overwrites packet and so becomes the client's input in the next
            // round.
            const int served = ToServer(reply, &packet);
            // The server has finished. The bare "challenge " still has to reach the client, whose
            // next turn ends the loop with "connect".
            if (served == CRYPTO_MATCH && packet == "challenge ")
                continue;
            if (served != CRYPTO_DISCARD || packet.empty()) {
                outcome.end = "dropped";
                return outcome;
            }
            // Rejects have no step number and are not recorded; the client's next turn turns them
            // into the end text.
            if (Step(packet) >= 0)
                outcome.messages.push_back(packet);
        }
        outcome.end = "endless";
        return outcome;
    }

    // Null when no session with handshake data is pending for the client, so callers check it
    // before use.
    crypto_t *ServerSession() const { return Crypto_FindPendingSession(&clientaddress); }

    // Reads the fingerprint from the loaded slots and therefore switches sides. The given side
    // stays current afterwards.
    std::string IdFingerprint(const side_t &side, int slot)
    {
        Speak(side);
        char keyfp[CRYPTO_FINGERPRINTSIZE], idfp[CRYPTO_FINGERPRINTSIZE];
        int issigned = 0;
        Crypto_GetLocalKeyInfo(slot, keyfp, sizeof keyfp, idfp, sizeof idfp, &issigned);
        return idfp;
    }

    static std::vector<int> Steps(const outcome_t &outcome)
    {
        std::vector<int> steps;
        for (const std::string &message : outcome.messages)
            steps.push_back(Step(message));
        return steps;
    }
};

TEST_F(CryptoHandshakeTest, WhoHoldsIdsDecidesTheMessagesAndTheKeys)
{
    struct row_t {
        keys_t keys;
        std::vector<int> steps;
    };
    // Steps 1 to 3 carry the server's proof and 4 to 6 the client's. When only the client has an
    // ID, the server answers message 0 directly with message 5.
    const row_t rows[] = {
        {keys_t::server, {0, 1, 2, 3}},
        {keys_t::client, {0, 5, 6}},
        {keys_t::both, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(int(row.keys));
        std::filesystem::remove_all(server.dir);
        std::filesystem::remove_all(client.dir);
        std::filesystem::create_directories(server.dir);
        std::filesystem::create_directories(client.dir);
        // The key files have just been replaced, so the next Speak must load them again even for
        // the same side.
        speaking = nullptr;
        // Each row writes a newly made server ID. A host key pinned by an earlier row would not
        // match it and the handshake would be refused.
        Crypto_ClearHostKeys();
        GiveKeys(row.keys);
        const outcome_t outcome = Handshake();
        EXPECT_EQ(outcome.end, "connect");
        EXPECT_EQ(Steps(outcome), row.steps);
        const crypto_t *session = ServerSession();
        ASSERT_NE(session, nullptr);
        EXPECT_TRUE(session->authenticated);
        EXPECT_TRUE(cls.crypto.authenticated);
        // Both ends must reach the same shared key. The check after it is needed because two keys
        // that were never filled in would also be equal.
        EXPECT_EQ(std::memcmp(session->dhkey, cls.crypto.dhkey, sizeof session->dhkey), 0);
        EXPECT_NE(std::string(reinterpret_cast<const char *>(cls.crypto.dhkey), 16), std::string(16, '\0'));
        // Level 1 on both sides: authenticated, not encrypted.
        EXPECT_EQ(session->use_aes, 0);
        EXPECT_EQ(cls.crypto.use_aes, 0);
        const bool serverproved = row.keys != keys_t::client;
        const bool clientproved = row.keys != keys_t::server;
        EXPECT_EQ(std::string(cls.crypto.server_idfp), serverproved ? IdFingerprint(server, 0) : "");
        EXPECT_EQ(std::string(session->server_idfp), serverproved ? IdFingerprint(server, 0) : "");
        EXPECT_EQ(std::string(session->client_idfp), clientproved ? IdFingerprint(client, 1) : "");
        EXPECT_EQ(session->client_issigned, clientproved);
        EXPECT_EQ(std::string(session->client_keyfp), clientproved ? clientca.fingerprint() : "");
        // A server that proved itself is now pinned in the client's cache.
        char idfp[CRYPTO_FINGERPRINTSIZE] = {};
        // The lookup returns 1 when a host key is stored for the address and 0 when none is. A
        // client that only proved itself has learned nothing to pin.
        EXPECT_EQ(Crypto_LookupHostKey(&serveraddress, nullptr, nullptr, 0, idfp, sizeof idfp, nullptr, nullptr),
                  serverproved ? 1 : 0);
        crypto_t connection;
        crypto_t *pending = ServerSession();
        // Taking the session moves it: the connection becomes authenticated without the handshake
        // data, and the pending slot loses its authentication.
        EXPECT_EQ(Crypto_TakeSession(&connection, pending), 1);
        EXPECT_TRUE(connection.authenticated);
        EXPECT_EQ(connection.data, nullptr);
        EXPECT_FALSE(pending->authenticated);
        // The handshake data is freed before the structure is overwritten, since the assignment
        // drops the only pointer to it held here.
        Crypto_FreeHandshake(&cls.crypto);
        cls.crypto = {};
    }
}

TEST_F(CryptoHandshakeTest, TwoClientsOfOneAuthorityAreToldApart)
{
    GiveKeys(keys_t::client);
    std::vector<std::string> ids;
    for (int client = 0; client < 2; ++client) {
        // Each call makes a new ID under the same authority, so the second pass acts as another
        // client. The loop variable hides the member of the same name, hence this->client.
        WriteAll(this->client.dir / "key_1.zgsi", TestCA_PrivateIdFile(clientca, true));
        speaking = nullptr;
        ASSERT_EQ(Handshake().end, "connect");
        ASSERT_NE(ServerSession(), nullptr);
        ids.push_back(ServerSession()->client_idfp);
        EXPECT_EQ(ids.back(), IdFingerprint(this->client, 1));
        Crypto_FreeHandshake(&cls.crypto);
        cls.crypto = {};
    }
    EXPECT_NE(ids[0], ids[1]);
}

TEST_F(CryptoHandshakeTest, AesLevelsOfBothSides)
{
    GiveKeys(keys_t::server);
    struct row_t {
        int serverlevel, clientlevel;
        std::string end;
        int aes;
    };
    // Level 0 rules encryption out, 1 permits it, 2 asks for it and 3 insists on it. So 2 against
    // 1 encrypts, 2 against 0 connects without, and 3 against 0 is refused. In refused rows the
    // aes column is not read.
    const row_t rows[] = {
        {1, 1, "connect", 0},
        {2, 1, "connect", 1},
        {1, 2, "connect", 1},
        {0, 2, "connect", 0},
        {3, 1, "connect", 1},
        {3, 0, "This server requires encryption to be supported (crypto_aeslevel >= 1, and zg_rijndael library "
               "must be present)", 0},
        {0, 3, "This server requires encryption to be not required (crypto_aeslevel <= 2)", 0},
        {2, 3, "connect", 1},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(std::to_string(row.serverlevel) + " " + std::to_string(row.clientlevel));
        // The rows share one server ID, but each starts without a stored host key, so nothing
        // learned in one row can decide the next.
        Crypto_ClearHostKeys();
        server.aeslevel = row.serverlevel;
        client.aeslevel = row.clientlevel;
        const outcome_t outcome = Handshake();
        EXPECT_EQ(outcome.end, row.end);
        if (row.end == "connect") {
            EXPECT_EQ(cls.crypto.use_aes, row.aes);
        }
        Crypto_FreeHandshake(&cls.crypto);
        cls.crypto = {};
    }
}

TEST_F(CryptoHandshakeTest, PlainConnectionsAndTheirRefusals)
{
    // Neither side has keys: the list names nothing, the client connects plainly.
    EXPECT_EQ(Handshake().end, "plain");
    // Without keys there can be no encryption, so a client that insists on it refuses the plain
    // connection itself.
    client.aeslevel = 3;
    EXPECT_EQ(Handshake().end, "This server requires encryption to be not required (crypto_aeslevel <= 2)");
    client.aeslevel = 1;
    std::string reply;
    // A challenge without attachment, an accept and a KJ acceptance while connecting.
    for (const char *packet : {"challenge abc", "accept", "j"})
        EXPECT_EQ(ToClient(packet, &reply), CRYPTO_NOMATCH) << packet;
    // Once the host's key is cached, each of them is refused.
    GiveKeys(keys_t::server);
    speaking = nullptr;
    ASSERT_EQ(Handshake().end, "connect");
    // This clears the finished handshake only. The pinned host key lives in a separate cache and
    // stays, which is what the next loop depends on.
    Crypto_FreeHandshake(&cls.crypto);
    cls.crypto = {};
    for (const char *packet : {"challenge abc", "accept", "j"}) {
        EXPECT_EQ(ToClient(packet, &reply), CRYPTO_REPLACE) << packet;
        EXPECT_EQ(reply, "reject Server tried an unauthenticated connection even though a host key is present");
    }
    // The classic information replies pass; any other classic packet is an acceptance.
    const std::string classicinfo("\x80\x00\x00\x06\x83\x00", 6), classicaccept("\x80\x00\x00\x06\x81\x00", 6);
    // The two packets differ only in their fifth byte, 0x83 against 0x81, so that byte alone
    // decides between passing and refusal.
    EXPECT_EQ(ToClient(classicinfo, &reply), CRYPTO_NOMATCH);
    EXPECT_EQ(ToClient(classicaccept, &reply), CRYPTO_REPLACE);
}

TEST_F(CryptoHandshakeTest, ACachedHostMustKeepItsAuthority)
{
    GiveKeys(keys_t::server);
    ASSERT_EQ(Handshake().end, "connect");
    Crypto_FreeHandshake(&cls.crypto);
    cls.crypto = {};
    // The same address now proves an ID of another authority the client also knows.
    std::filesystem::remove_all(server.dir);
    std::filesystem::create_directories(server.dir);
    clientca.WriteKeyFile(server.dir, 0);
    WriteAll(server.dir / "key_0.zgsi", TestCA_PrivateIdFile(clientca, true));
    // The client learns this authority in slot 2 and still has serverca in slot 0. It can
    // therefore recognise the new ID, and the refusal comes from the stored host key.
    clientca.WriteKeyFile(client.dir, 2);
    speaking = nullptr;
    EXPECT_EQ(Handshake().end, "Server CA does not match stored host key, refusing to connect");
    // Another ID under the same authority is refused at the proof.
    std::filesystem::remove_all(server.dir);
    std::filesystem::create_directories(server.dir);
    serverca.WriteKeyFile(server.dir, 0);
    WriteAll(server.dir / "key_0.zgsi", TestCA_PrivateIdFile(serverca, true));
    speaking = nullptr;
    // The authority matches the stored host key again, so the first check passes and the newly
    // made ID fails the second.
    EXPECT_EQ(Handshake().end, "Server ID does not match stored host key, refusing to connect");
    EXPECT_EQ(cls.crypto.data, nullptr);
}

TEST_F(CryptoHandshakeTest, OutOfSequenceMessagesAreDropped)
{
    GiveKeys(keys_t::server);
    std::string reply, message1, message2;
    // Runs the exchange by hand up to message 2 and holds that back, so the server is waiting for
    // step 2 while the altered copies arrive.
    ASSERT_EQ(ToClient(ChallengePacket(), &reply), CRYPTO_DISCARD);
    ASSERT_EQ(ToServer(reply, &message1), CRYPTO_DISCARD);
    ASSERT_EQ(ToClient(message1, &message2), CRYPTO_DISCARD);
    ASSERT_EQ(Step(message2), 2);
    Cvar_SetValueQuick(&developer, 1);
    // The id is the last key of the text: it starts behind the four characters of its name and
    // ends at the zero before the attached data.
    const std::size_t idat = message2.find("\\id\\") + 4;
    const std::string id = message2.substr(idat, message2.find('\0') - idat);
    std::string wrongid = message2;
    wrongid.replace(idat, id.size(), std::to_string(std::stoi(id) + 1000));
    std::string out;
    std::string printed = Printed([&] { EXPECT_EQ(ToServer(wrongid, &out), CRYPTO_DISCARD); });
    // The server stays silent and keeps its session, which is shown further down when the copy
    // without an id still gets message 3.
    EXPECT_EQ(out, "");
    EXPECT_NE(printed.find("Got zgpk\\id\\" + std::to_string(std::stoi(id) + 1000) + " when expecting " + id),
              std::string::npos) << printed;
    std::string wrongstep = message2;
    // Character 9 is the step digit. Step 4 is also a message for the server, so only the order is
    // wrong.
    wrongstep[9] = '4';
    printed = Printed([&] { EXPECT_EQ(ToServer(wrongstep, &out), CRYPTO_DISCARD); });
    EXPECT_NE(printed.find("Got zgpk\\cnt\\4 when expecting 2"), std::string::npos) << printed;
    // Without an id the test is skipped; the message goes through.
    std::string noid = message2;
    noid.erase(message2.find("\\id\\"), message2.find('\0') - message2.find("\\id\\"));
    EXPECT_EQ(ToServer(noid, &out), CRYPTO_DISCARD);
    EXPECT_EQ(Step(out), 3);
    // Missing pieces of a message.
    printed = Printed([&] {
        // The first packet has attached data but no cnt. The second has a cnt but no terminator,
        // so nothing is attached. The explicit length 11 keeps the zero and the x in the string.
        EXPECT_EQ(ToServer(std::string("zgpk\\id\\1\0x", 11), &out), CRYPTO_DISCARD);
        EXPECT_EQ(ToServer(std::string("zgpk\\cnt\\2\\id\\1"), &out), CRYPTO_DISCARD);
    });
    EXPECT_NE(printed.find("missing cnt in zgpk"), std::string::npos);
    EXPECT_NE(printed.find("missing appended data in zgpk"), std::string::npos);
    // Where the server only prints and drops, the client turns the same defects into a reject that
    // ends its own attempt.
    EXPECT_EQ(ToClient(std::string("zgpk\\id\\1\0x", 11), &out), CRYPTO_REPLACE);
    EXPECT_EQ(out, "reject zgpk\\ message without cnt");
    EXPECT_EQ(ToClient(std::string("zgpk\\cnt\\1"), &out), CRYPTO_REPLACE);
    EXPECT_EQ(out, "reject zgpk\\ message without attachment");
}

TEST_F(CryptoHandshakeTest, ServerRefusals)
{
    GiveKeys(keys_t::server);
    std::string out;
    const std::string challenge = ChallengePacket();
    // The challenge text starts behind the ten characters of "challenge " and ends at the zero
    // before the fingerprints.
    const std::string text = challenge.substr(10, challenge.find('\0') - 10);
    struct row_t {
        std::string packet;
        std::string reply;
    };
    const std::string head = "zgpk\\cnt\\0\\id\\1\\aeslevel\\1";
    // Behind the first zero come two terminated texts, the wanted server key and then the client
    // key. "\0unknown\0\0" names a server key and leaves the client key empty. The first two rows
    // have no valid challenge and get no answer at all, while the others are told the reason.
    const row_t rows[] = {
        {head + std::string("\0x\0\0", 4), ""},
        {head + "\\challenge\\nope" + std::string("\0x\0\0", 4), ""},
        {head + "\\challenge\\" + text + std::string("\0unknown\0\0", 10), "reject Invalid server key"},
        {head + "\\challenge\\" + text + std::string("\0\0unknown\0", 10), "reject Invalid client key"},
        {head + "\\challenge\\" + text + std::string("\0\0\0", 3), "reject Missing client and server key"},
    };
    for (const row_t &row : rows) {
        EXPECT_EQ(ToServer(row.packet, &out), CRYPTO_DISCARD) << row.packet;
        EXPECT_EQ(out, row.reply);
    }
    // A connect without an authenticated session at level 3.
    server.aeslevel = 3;
    // The valid challenge earns a reject, a wrong one is dropped silently, and a connect without
    // any challenge is passed on as not handled here.
    EXPECT_EQ(ToServer("connect\\protocol\\glimmerfen 3\\challenge\\" + text, &out), CRYPTO_DISCARD);
    EXPECT_EQ(out, "reject This server requires authentication and encryption to be supported by your client");
    EXPECT_EQ(ToServer("connect\\protocol\\glimmerfen 3\\challenge\\other", &out), CRYPTO_DISCARD);
    EXPECT_EQ(out, "");
    EXPECT_EQ(ToServer("connect\\protocol\\glimmerfen 3", &out), CRYPTO_NOMATCH);
    // Handshakes from the network are ignored while the server is hidden.
    Cvar_SetValueQuick(&sv_public, -3);
    EXPECT_EQ(ToServer(std::string("zgpk\\cnt\\0\0x", 12), &out), CRYPTO_NOMATCH);
}

// The library cannot make its object: each side names that operation.
TEST_F(CryptoHandshakeTest, ALibraryObjectThatCannotBeMadeIsNamedOnBothSides)
{
    GiveKeys(keys_t::server);
    Cvar_SetValueQuick(&developer, 1);
    // Blocks made before keep their pool; none can be made meanwhile.
    const auto refusing = [&](const side_t &side, auto &&action) {
        // The side's keys are loaded while allocation still works. ToClient or ToServer inside the
        // action then finds the side already current and loads nothing.
        Speak(side);
        zg_blind_id_setmallocfuncs([](std::size_t) -> void * { return nullptr; }, [](void *block) { Mem_Free(block); });
        const std::string printed = Printed(action);
        // The allocator from zone_pool is put back before returning, so the next handshake can
        // create objects again.
        zg_blind_id_setmallocfuncs([](std::size_t size) { return Mem_Alloc(zone_pool, nullptr, size); },
                                   [](void *block) { Mem_Free(block); });
        return printed;
    };
    std::string reply, message0;
    const std::string challenge = ChallengePacket();
    refusing(client, [&] { EXPECT_EQ(ToClient(challenge, &reply), CRYPTO_REPLACE); });
    EXPECT_EQ(reply, "reject zg_blind_id_new failed");

    ASSERT_EQ(ToClient(ChallengePacket(), &message0), CRYPTO_DISCARD);
    const std::string printed = refusing(server, [&] { EXPECT_EQ(ToServer(message0, &reply), CRYPTO_DISCARD); });
    // The client is told only of an internal error; the failed operation is named in the server's
    // own console output.
    EXPECT_EQ(reply, "reject Internal error");
    EXPECT_NE(printed.find("rejecting client: zg_blind_id_new failed\n"), std::string::npos) << printed;
}

TEST_F(CryptoHandshakeTest, TheCpuBudgetRefusesNewHandshakesWithANoticeEveryFiveSeconds)
{
    GiveKeys(keys_t::server);
    std::string message0;
    // One valid first message is made here and sent again for each attempt, so only the server's
    // work counts in the attempts.
    ASSERT_EQ(ToClient(ChallengePacket(), &message0), CRYPTO_DISCARD);
    // A budget of a nanosecond, renewed only when the real time moves.
    Cvar_SetQuick(&crypto_servercpumaxtime, "1e-9");
    std::string out;
    const auto attempt = [&] {
        return Printed([&] { ToServer(message0, &out); });
    };
    const std::string notice = "crypto: cannot perform requested crypto operations; denial service attack or "
                               "crypto_servercpupercent/crypto_servercpumaxtime are too low\n";
    host.realtime = 200;
    // Switching to the server here keeps the lines printed while keys load out of the first
    // attempt's capture, which must be empty.
    Speak(server);
    // The budget is checked before the work, so the first attempt is served although it uses far
    // more than a nanosecond. The clock has not moved for the second, which is refused.
    EXPECT_EQ(attempt(), "");
    EXPECT_EQ(Step(out), 1);
    EXPECT_EQ(attempt(), notice);
    EXPECT_EQ(out, "");
    EXPECT_EQ(attempt(), "");              // within five seconds: no second notice
    EXPECT_EQ(out, "");
    host.realtime = 206;
    EXPECT_EQ(attempt(), "");              // renewed: served again
    EXPECT_EQ(Step(out), 1);
    // The notice before this one was printed at 200, six seconds earlier, so it may appear again.
    EXPECT_EQ(attempt(), notice);
}

TEST_F(CryptoHandshakeTest, PendingSessionsAndTakingThem)
{
    std::vector<netaddress_t> peers;
    for (int i = 0; i < CRYPTO_MAXPENDING + 1; ++i)
        peers.push_back(Address(("10.0.0.1:" + std::to_string(1000 + i)).c_str()));
    for (int i = 0; i < CRYPTO_MAXPENDING; ++i) {
        // Each session gets its own time of use, which makes the oldest one unambiguous.
        host.realtime = 10 + i;
        ASSERT_NE(Crypto_PendingSessionForAddress(&peers[i], true), nullptr);
    }
    // Asking for the address again returns its existing slot and renews its time of use, so
    // peers[0] is no longer the oldest.
    crypto_t *first = Crypto_PendingSessionForAddress(&peers[0], true);
    EXPECT_EQ(Crypto_FindPendingSession(&peers[0]), nullptr);   // no handshake data yet
    // The oldest use (now peers[1]) gives its slot to a new address.
    host.realtime = 50;
    crypto_t *taken = Crypto_PendingSessionForAddress(&peers[CRYPTO_MAXPENDING], true);
    EXPECT_EQ(Crypto_PendingSessionForAddress(&peers[0], true), first);
    EXPECT_NE(taken, first);
    crypto_t target;
    // Set beforehand to show that a failed take clears the target instead of leaving an old
    // authentication in place.
    target.authenticated = 1;
    std::string printed = Printed([&] { EXPECT_EQ(Crypto_TakeSession(&target, taken), 0); });
    EXPECT_EQ(printed, "Passed an invalid crypto connect instance\n");
    EXPECT_EQ(target.authenticated, 0);
    printed = Printed([&] { EXPECT_EQ(Crypto_TakeSession(&target, nullptr), 0); });
    EXPECT_EQ(printed, "Passed an invalid crypto connect instance\n");
}

TEST_F(CryptoHandshakeTest, NextStringWalksTerminatedTexts)
{
    // The explicit length keeps both zeros. Reading "ab" uses three of the six bytes and the empty
    // text one more, which leaves the two bytes of "cd".
    const std::string bytes("ab\0\0cd", 6);
    const char *data = bytes.data();
    std::size_t length = bytes.size();
    EXPECT_STREQ(Crypto_NextString(&data, &length), "ab");
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(Crypto_NextString(&data, &length), "");
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(Crypto_NextString(&data, &length), nullptr);   // "cd" has no terminator
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    const std::string last("x\0", 2);
    data = last.data();
    length = last.size();
    EXPECT_STREQ(Crypto_NextString(&data, &length), "x");
    EXPECT_EQ(data, nullptr);              // nothing behind the last text
    EXPECT_EQ(Crypto_NextString(&data, &length), nullptr);
}

// Handshake packets cut and mutated, fed to the side that waits for them:
// never a crash, and never a session authenticated by altered proof bytes.
TEST_F(CryptoHandshakeTest, CutAndMutatedMessagesNeverAuthenticate)
{
    GiveKeys(keys_t::both);
    const outcome_t clean = Handshake();
    // All seven messages must be there in order, because the target drawn below is compared with a
    // step number.
    ASSERT_EQ(Steps(clean), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    // The fixed seed draws the same sequence in every run. The time limit can only shorten it.
    std::mt19937 random(1234);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    int rounds = 0;
    for (; rounds < 300 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        const int target = int(random() % clean.messages.size());
        Crypto_ClearHostKeys();
        Crypto_FreeHandshake(&cls.crypto);
        cls.crypto = {};
        // Replay the exchange up to the target message, then alter it.
        std::string packet = ChallengePacket(), reply;
        bool reached = false;
        for (int step = 0; step <= 6 && !reached; ++step) {
            // Even steps are made by the client and go to the server, odd ones the other way. The
            // replay therefore calls the maker of the message first and the receiver only with the
            // altered copy.
            const bool toserver = step % 2 == 0;
            const int result = toserver ? ToClient(packet, &reply) : ToServer(packet, &reply);
            if (result != CRYPTO_DISCARD || reply.empty())
                break;
            if (Step(reply) == target) {
                std::string altered = reply;
                const std::size_t attachment = altered.find('\0') + 1;
                // Half of the rounds cut the message to a length from zero to one below its own.
                // The rest change one byte by XOR with a value from 1 to 255, which can never
                // leave it as it was.
                if (random() % 2)
                    altered.resize(random() % altered.size());
                else
                    altered[random() % altered.size()] ^= char(1 + random() % 255);
                // A cut copy may end before the attachment, where compare would throw, so the size
                // is tested first. A change in the text part alone does not count as altered
                // proof.
                const bool proofaltered = altered.size() < reply.size() ||
                                          altered.compare(attachment, std::string::npos, reply, attachment) != 0;
                std::string out;
                Printed([&] {
                    if (toserver)
                        ToServer(altered, &out);
                    else
                        ToClient(altered, &out);
                });
                const crypto_t *session = ServerSession();
                // Message 6 completes the client's proof to the server, and message 3 the server's
                // proof to the client, so each is checked on the side that receives it. Other
                // targets only have to be handled without a crash.
                if (proofaltered && target == 6) {
                    EXPECT_FALSE(session && session->authenticated) << rounds;
                }
                if (proofaltered && target == 3) {
                    EXPECT_FALSE(cls.crypto.authenticated) << rounds;
                }
                reached = true;
            }
            packet = reply;
        }
    }
    // Guards against a run in which the loop never started and nothing was tested.
    EXPECT_GT(rounds, 0);
}

} // namespace
