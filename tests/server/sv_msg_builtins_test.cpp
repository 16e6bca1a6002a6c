// The message builtins called by an assembled program: raw writers and their
// destinations, the temporary entities, particles, effects, static entities
// and sounds, read back by the test decoder in every server protocol, and
// their warnings and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/process_fixture.h"
#include "fixtures/svc_builder.h"
#include "fixtures/svc_decoder.h"
#include "fixtures/svprobe_fixture.h"
#include "gfx/image.h"
#include "gfx/jpeg.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_sound.h"
#include "sound/snd_main.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

// Caps the parameters of a test call: it sizes p0..p7 and the functions invoke0..invoke8. A case
// with more arguments would ask Call for an invoke function that was never assembled.
constexpr int SVMSG_MAXARGS = 8;

// The builtins under test by their program names; their slots come from the
// server's table.
constexpr const char *svmsg_builtins[] = {
    "particle", "WriteByte", "WriteChar", "WriteShort", "WriteLong", "WriteCoord", "WriteAngle", "WriteString",
    "WriteEntity", "makestatic", "ambientsound", "particleeffectnum", "trailparticles", "pointparticles",
    "effect", "te_blood", "te_bloodshower", "te_explosionrgb", "te_particlecube", "te_particlerain",
    "te_particlesnow", "te_spark", "te_gunshotquad", "te_spikequad", "te_superspikequad", "te_explosionquad",
    "te_smallflash", "te_customflash", "te_gunshot", "te_spike", "te_superspike", "te_explosion",
    "te_tarexplosion", "te_wizspike", "te_knightspike", "te_lavasplash", "te_teleport", "te_explosion2",
    "te_lightning1", "te_lightning2", "te_lightning3", "te_beam", "te_plasmaburn", "WriteUnterminatedString",
    "te_flamejet", "pointsound", "WritePicture",
};

int SVMsg_Slot(const char *name)
{
    // The table names the builtins with a VM_SV_ prefix, so "te_blood" is looked up as
    // "VM_SV_te_blood". The parameter count errors checked further down carry the same prefix.
    const std::string full = std::string("VM_SV_") + name;
    for (const prvm_builtin_slot_t &slot : svvm_builtin_slots)
        if (full == slot.name)
            return slot.number;
    // A missing name is recorded as a failure without stopping, so assembly goes on with slot 0
    // and one run can report several missing names.
    ADD_FAILURE() << "no slot for " << full;
    return 0;
}

// One argument: a vector (a float is its x), a string or an entity number.
struct svmsg_arg_t {
    // Call writes these three floats first, so a shorter value still clears y and z of its
    // parameter instead of leaving what an earlier call put there.
    float v[3] = {};
    // When set, its engine string number replaces the first cell. Only the pointer is held here,
    // so the characters have to outlive the Call that uses them.
    const char *text = nullptr;
    // Zero is the world and a real argument, so absence is marked by a negative number. Call then
    // leaves the first cell with the float already stored in it.
    int entity = -1;
};

svmsg_arg_t F(float f) { return {{f, 0, 0}}; }
svmsg_arg_t V(float x, float y, float z) { return {{x, y, z}}; }
svmsg_arg_t S(const char *text) { return {{}, text}; }
svmsg_arg_t E(int number) { return {{}, nullptr, number}; }

// The program: fn and p0..p7 are set by the test; invokeN calls fn with the
// first N parameters and keeps the return value in result.
void SVMsg_Declare(progs_assembler_t &p)
{
    p.global("msg_entity", ev_entity);
    // Holds the number of the builtin to run. Calling through a global lets one invokeN serve any
    // builtin with N parameters, instead of a function for each pairing.
    p.global("fn", ev_function);
    p.global("result", ev_vector);
    // Declared as vectors whatever the argument's type, so that each owns three cells. A float, a
    // string or an entity number sits in the first cell and the other two go along unused.
    for (int i = 0; i < SVMSG_MAXARGS; ++i)
        p.global("p" + std::to_string(i), ev_vector);
    for (const char *name : svmsg_builtins)
        p.builtin(name, SVMsg_Slot(name));
    // The bound is inclusive: nine functions, of which invoke0 makes the call without parameters
    // that makestatic needs to fall back on self.
    for (int n = 0; n <= SVMSG_MAXARGS; ++n) {
        std::vector<progs_asm_statement_t> code;
        // Parameters lie three cells apart, so p2 goes to OFS_PARM0 + 6. The vector store copies
        // raw cells, which leaves string and entity numbers intact.
        for (int i = 0; i < n; ++i)
            code.push_back({OP_STORE_V, "p" + std::to_string(i), OFS_PARM0 + 3 * i});
        // Relies on the call opcodes being consecutive: n = 4 gives the opcode four above
        // OP_CALL0, which also tells the builtin how many arguments it was given.
        code.push_back({OP_CALL0 + n, "fn"});
        // Copies three cells so that a vector result would survive too; a float result is read
        // from the first cell of result.
        code.push_back({OP_STORE_V, OFS_RETURN, "result"});
        code.push_back({OP_DONE});
        p.function("invoke" + std::to_string(n), {}, {}, code);
    }
}

class SVMsgBuiltins : public testing::Test {
protected:
    svprobe_t probe{SVMsg_Declare};
    svc_testclient_t client;
    // Initialised from probe, so it must stay declared after it: members are constructed in the
    // order of their declaration.
    prvm_prog_t *const prog = probe.prog;
    // Read while the fixture is constructed, before a test body changes the global protocol.
    // TearDown puts it back so that later tests don't inherit the last one tried.
    const protocolversion_t saved_protocol = sv.protocol;

    void SetUp() override
    {
        // The number in each name equals its index, so an expectation can be read off the name:
        // "m/7.spr" must arrive as model 7. Going up to 300 gives names whose index doesn't fit in
        // a byte.
        for (int i = 1; i <= 300; ++i) {
            std::snprintf(sv.sound_precache[i], sizeof(sv.sound_precache[i]), "s/%d.wav", i);
            // Model slot 1 is left as the probe set it up.
            if (i >= 2)
                std::snprintf(sv.model_precache[i], sizeof(sv.model_precache[i]), "m/%d.spr", i);
        }
    }
    void TearDown() override { sv.protocol = saved_protocol; }

    // The returned pointer addresses the first cell; for the vector globals y and z follow it. The
    // name must be one that SVMsg_Declare or the probe declared.
    prvm_cell_t *Global(const char *name) { return prog->globals + probe_cell(name); }
    int probe_cell(const char *name) { return PRVM_ED_FindGlobalOffset(prog, name); }

    // Calls the builtin with the arguments; what the console printed.
    std::string Call(const char *builtin, const std::vector<svmsg_arg_t> &args)
    {
        // Looked up by program name, so the builtin has to be listed in svmsg_builtins to be
        // callable here.
        Global("fn")->i = PRVM_ED_FindFunctionNumber(prog, builtin);
        for (std::size_t i = 0; i < args.size(); ++i) {
            prvm_cell_t *p = Global(("p" + std::to_string(i)).c_str());
            // The floats go in first because the string or entity number below overwrites cell 0;
            // in the other order the zero of v would wipe it out.
            for (int k = 0; k < 3; ++k)
                p[k].f = args[i].v[k];
            if (args[i].text)
                p[0].i = PRVM_SetEngineString(prog, args[i].text);
            if (args[i].entity >= 0)
                p[0].i = args[i].entity;
        }
        // The argument count picks the function: three arguments run invoke3, and the builtin sees
        // a count of exactly three. That is how the wrong count tests provoke their errors.
        const int fnum = PRVM_ED_FindFunctionNumber(prog, ("invoke" + std::to_string(args.size())).c_str());
        // The console capture encloses both the run and the reset after an error, so the returned
        // text holds what either printed. last_error is replaced on each call, including by ""
        // after a success.
        return Capture_Printed([&] {
            last_error = Capture_HostError([&] { SVVM_ExecuteProgram(prog, fnum, "invoke is missing"); });
            if (!last_error.empty())
                PRVM_Crash(prog);      // as the host resets the VM after an error
        });
    }
    std::string last_error;                // the host error of the last Call, "" for none

    // Decoded messages, one a line, or the decoder's error.
    static std::string Lines(const std::vector<std::uint8_t> &bytes)
    {
        // Decodes with the protocol that is current now, so a test must set sv.protocol before the
        // call and leave it alone until the bytes are decoded.
        const svc_decoded_t d = SVC_Decode(bytes, sv.protocol);
        // The error comes first and the messages decoded before it still follow, so a failed
        // comparison shows how far the decoder got.
        std::string text = d.ok ? "" : "error: " + d.error + "\n";
        for (const std::string &m : d.messages)
            text += m + "\n";
        return text;
    }

    // What every client got as broadcast, whether flushed yet or not.
    std::vector<std::uint8_t> Broadcast()
    {
        // The client's part was flushed earlier than what still waits in sv.broadcast, so this
        // order keeps the bytes as they were written. Taking both also leaves them empty for the
        // next case.
        std::vector<std::uint8_t> bytes = client.TakeUnreliable();
        const std::vector<std::uint8_t> rest = SVC_Take(&sv.broadcast);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        return bytes;
    }

    // Every buffer a builtin may write, emptied; true when all were empty.
    bool NothingWritten()
    {
        // Covers the destinations shared by all clients and this client's own reliable buffer. The
        // datagram behind sv.entity_message isn't looked at, so a test that installs one has to
        // check it separately.
        return Broadcast().empty() && SVC_Take(&sv.reliable_broadcast).empty() && SVC_Take(&sv.signon).empty() &&
               client.TakeReliable().empty();
    }

    prvm_edict_t *Entity(float x) { return probe.Spawn(0, x); }
};

struct svmsg_case_t {
    // In expect, a '#' stands for the number of the test entity, and a message starting with TE_
    // omits its svc_temp_entity prefix. The refusal test reuses the struct with the console
    // warning in expect instead.
    const char *builtin;
    std::vector<svmsg_arg_t> args;
    const char *expect;                    // decoded broadcast
};

// Coordinates and angles every encoding holds exactly, so one expectation
// serves all thirteen protocols.
TEST_F(SVMsgBuiltins, BroadcastMessagesDecodeInEveryProtocol)
{
    // The number depends on what the probe has already spawned, so it is substituted into the
    // expectations rather than written there.
    const int beamer = probe.Number(Entity(0));
    const std::string owner = std::to_string(beamer);
    // The inputs are picked to show each conversion. In te_blood 300, -300 and 5.7 clamp and
    // truncate to 127, -128 and 5, and a count of 300 stops at 255; te_flamejet's 257 wraps to 1
    // and te_explosion2's 300 to 44. Gravity is cut to an integer before it becomes a flag, so
    // -0.5 gives 0 and -2 gives 1. A flash radius of 80 is sent as 80 / 8 - 1 = 9, a lifetime of
    // 0.5 as 0.5 * 256 - 1 = 127. Particle directions are scaled by 16: 0.5 becomes 8.
    const svmsg_case_t cases[] = {
        {"te_blood", {V(1, 2, 3), V(300, -300, 5.7f), F(300)}, "TE_BLOOD origin 1 2 3 velocity 127 -128 5 count 255"},
        {"te_spark", {V(1, 2, 3), V(-1.5f, 0, 1), F(0.5f + 1)}, "TE_SPARK origin 1 2 3 velocity -1 0 1 count 1"},
        {"te_bloodshower", {V(-8, -8, 0), V(8, 8, 16), F(40), F(70000)},
         "TE_BLOODSHOWER mins -8 -8 0 maxs 8 8 16 speed 40 count 65535"},
        {"te_explosionrgb", {V(4, 5, 6), V(0.5f, 2, -1)}, "TE_EXPLOSIONRGB origin 4 5 6 color 127 255 0"},
        {"te_particlecube", {V(0, 0, 0), V(16, 16, 16), V(0, 0, -8), F(12), F(300), F(-0.5f), F(3)},
         "TE_PARTICLECUBE mins 0 0 0 maxs 16 16 16 velocity 0 0 -8 count 12 color 44 gravity 0 randomvel 3"},
        {"te_particlecube", {V(0, 0, 0), V(16, 16, 16), V(0, 0, -8), F(12), F(7), F(-2), F(3)},
         "TE_PARTICLECUBE mins 0 0 0 maxs 16 16 16 velocity 0 0 -8 count 12 color 7 gravity 1 randomvel 3"},
        {"te_particlerain", {V(0, 0, 0), V(16, 16, 16), V(0, 0, -8), F(5), F(9)},
         "TE_PARTICLERAIN mins 0 0 0 maxs 16 16 16 velocity 0 0 -8 count 5 color 9"},
        {"te_particlesnow", {V(0, 0, 0), V(16, 16, 16), V(0, 0, -8), F(5), F(9)},
         "TE_PARTICLESNOW mins 0 0 0 maxs 16 16 16 velocity 0 0 -8 count 5 color 9"},
        {"te_customflash", {V(1, 1, 1), F(80), F(0.5f), V(1, 0.5f, 2)},
         "TE_CUSTOMFLASH origin 1 1 1 radius 9 lifetime 127 color 255 127 255"},
        {"te_explosion2", {V(1, 1, 1), F(300), F(-1)}, "TE_EXPLOSION2 origin 1 1 1 colorstart 44 colorlength 255"},
        {"te_flamejet", {V(1, 1, 1), V(0, 0, 64), F(257)}, "TE_FLAMEJET origin 1 1 1 velocity 0 0 64 count 1"},
        {"te_gunshot", {V(-1, 2, 3)}, "TE_GUNSHOT origin -1 2 3"},
        {"te_gunshotquad", {V(-1, 2, 3)}, "TE_GUNSHOTQUAD origin -1 2 3"},
        {"te_spike", {V(-1, 2, 3)}, "TE_SPIKE origin -1 2 3"},
        {"te_spikequad", {V(-1, 2, 3)}, "TE_SPIKEQUAD origin -1 2 3"},
        {"te_superspike", {V(-1, 2, 3)}, "TE_SUPERSPIKE origin -1 2 3"},
        {"te_superspikequad", {V(-1, 2, 3)}, "TE_SUPERSPIKEQUAD origin -1 2 3"},
        {"te_explosion", {V(-1, 2, 3)}, "TE_EXPLOSION origin -1 2 3"},
        {"te_explosionquad", {V(-1, 2, 3)}, "TE_EXPLOSIONQUAD origin -1 2 3"},
        {"te_tarexplosion", {V(-1, 2, 3)}, "TE_TAREXPLOSION origin -1 2 3"},
        {"te_wizspike", {V(-1, 2, 3)}, "TE_WIZSPIKE origin -1 2 3"},
        {"te_knightspike", {V(-1, 2, 3)}, "TE_KNIGHTSPIKE origin -1 2 3"},
        {"te_lavasplash", {V(-1, 2, 3)}, "TE_LAVASPLASH origin -1 2 3"},
        {"te_teleport", {V(-1, 2, 3)}, "TE_TELEPORT origin -1 2 3"},
        {"te_smallflash", {V(-1, 2, 3)}, "TE_SMALLFLASH origin -1 2 3"},
        {"te_plasmaburn", {V(-1, 2, 3)}, "TE_PLASMABURN origin -1 2 3"},
        {"te_lightning1", {E(beamer), V(0, 0, 0), V(64, 0, 0)}, "TE_LIGHTNING1 owner # start 0 0 0 end 64 0 0"},
        {"te_lightning2", {E(beamer), V(0, 0, 0), V(64, 0, 0)}, "TE_LIGHTNING2 owner # start 0 0 0 end 64 0 0"},
        {"te_lightning3", {E(beamer), V(0, 0, 0), V(64, 0, 0)}, "TE_LIGHTNING3 owner # start 0 0 0 end 64 0 0"},
        {"te_beam", {E(beamer), V(0, 0, 0), V(64, 0, 0)}, "TE_BEAM owner # start 0 0 0 end 64 0 0"},
        {"particle", {V(8, 8, 8), V(1, -100, 0.5f), F(73), F(300)},
         "svc_particle origin 8 8 8 direction 16 -128 8 count 44 color 73"},
        {"trailparticles", {E(beamer), F(17), V(0, 0, 0), V(0, 0, 32)},
         "svc_trailparticles entity # effect 17 start 0 0 0 end 0 0 32"},
        {"pointparticles", {F(9), V(1, 2, 3), V(0, 0, 0), F(1)}, "svc_pointparticles1 effect 9 origin 1 2 3"},
        {"pointparticles", {F(9), V(1, 2, 3), V(0, 0, 0), F(2)},
         "svc_pointparticles effect 9 origin 1 2 3 velocity 0 0 0 count 2"},
        {"pointparticles", {F(9), V(1, 2, 3), V(0, 4, 0), F(1)},
         "svc_pointparticles effect 9 origin 1 2 3 velocity 0 4 0 count 1"},
        {"pointparticles", {F(9), V(1, 2, 3), V(0, 0, 0), F(-5), F(0), F(0), F(0), F(0)},
         "svc_pointparticles effect 9 origin 1 2 3 velocity 0 0 0 count 0"},
        {"effect", {V(1, 2, 3), S("m/7.spr"), F(2.9f), F(10), F(20)},
         "svc_effect origin 1 2 3 model 7 frame 2 framecount 10 framerate 20"},
        {"effect", {V(1, 2, 3), S("m/7.spr"), F(256), F(10), F(20)},
         "svc_effect2 origin 1 2 3 model 7 frame 256 framecount 10 framerate 20"},
        {"pointsound", {V(1, 2, 3), S("s/5.wav"), F(0.5f), F(2)},
         "svc_sound mask 3 volume 127 attenuation 128 entity 0 channel 0 index 5 origin 1 2 3"},
        {"pointsound", {V(1, 2, 3), S("s/5.wav"), F(1), F(1), F(50)},
         "svc_sound mask 32 speed 2000 entity 0 channel 0 index 5 origin 1 2 3"},
    };
    for (protocolversion_t p : svc_server_protocols) {
        // Set before the call because the builtin encodes for it and Lines decodes with it.
        sv.protocol = p;
        // Some builtins appear more than once to reach each form of their message. pointparticles
        // uses the short svc_pointparticles1 only for a zero velocity with a count of 1; a count
        // of 2 or a velocity of 0 4 0 needs the full form. effect goes wide at frame 256, which no
        // longer fits in a byte. pointsound leaves out volume and attenuation when both are 1, so
        // only the speed bit, 32, is in its mask.
        for (const svmsg_case_t &c : cases) {
            // The trace carries the protocol and the expected text, since a builtin's name alone
            // doesn't identify a case.
            SCOPED_TRACE(std::string(Protocol_NameForEnum(p)) + " " + c.builtin + " " + c.expect);
            EXPECT_EQ(Call(c.builtin, c.args), "");
            std::string expect = c.expect;
            if (const auto at = expect.find('#'); at != std::string::npos)
                expect.replace(at, 1, owner);
            // rfind with position 0 tests for a prefix only. It runs after the owner is filled in,
            // but the two replacements don't affect each other.
            if (expect.rfind("TE_", 0) == 0)
                expect = "svc_temp_entity " + expect;
            EXPECT_EQ(Lines(Broadcast()), expect + "\n");
            EXPECT_EQ(sv.broadcast.cursize, 0);     // flushed at once
        }
    }
}

// The narrow forms, the frame that needs the wide static form, and (where the
// protocol allows more than 256 precaches) the wide indexes, in every protocol.
TEST_F(SVMsgBuiltins, SignonMessagesAndTheirWideForms)
{
    // Each row pairs a static entity with an ambient sound. The second row shows that the forms
    // are chosen separately: frame 256 forces svc_spawnstatic2 while sound 255, the last to fit in
    // a byte, stays narrow. Index 300 widens both. The sound's volume of 0.5 becomes 127 and its
    // attenuation of 3 becomes 3 * 64 = 192.
    const struct {
        int model, frame;
        const char *sound;
        bool many_precaches;               // needs a protocol of more than 256 models and sounds
        const char *expect;
    } cases[] = {
        {44, 3, "s/9.wav", false,
         "svc_spawnstatic model 44 frame 3 colormap 2 skin 1 origin 16 64 40 angles 90 180 0\n"
         "svc_spawnstaticsound origin 1 2 3 index 9 volume 127 attenuation 192\n"},
        {12, 256, "s/255.wav", false,
         "svc_spawnstatic2 model 12 frame 256 colormap 2 skin 1 origin 16 64 40 angles 90 180 0\n"
         "svc_spawnstaticsound origin 1 2 3 index 255 volume 127 attenuation 192\n"},
        {300, 3, "s/300.wav", true,
         "svc_spawnstatic2 model 300 frame 3 colormap 2 skin 1 origin 16 64 40 angles 90 180 0\n"
         "svc_spawnstaticsound2 origin 1 2 3 index 300 volume 127 attenuation 192\n"},
    };
    for (protocolversion_t p : svc_server_protocols) {
        // The protocols that can't take the row with index 300. The last test depends on the order
        // of the enum: a protocol placed after PROTOCOL_VANDRELBJP counts as classic here.
        const bool classic = p == PROTOCOL_TOLVA || p == PROTOCOL_TOLVAVX || p == PROTOCOL_VANDRELMOVIE ||
                             p >= PROTOCOL_VANDRELBJP;
        for (const auto &c : cases) {
            if (c.many_precaches && classic)
                continue;
            SCOPED_TRACE(std::string(Protocol_NameForEnum(p)) + " " + c.expect);
            sv.protocol = p;
            // A new entity for each row, because makestatic frees the one it turns into a message.
            prvm_edict_t *ent = Entity(16);
            const auto field = [&](prvm_knownfield_t f) { return PRVM_EdictField(prog, ent, f); };
            field(PRVM_FIELD_modelindex)->f = float(c.model);
            // The fraction must be dropped and not rounded: 3.75 is sent as 3, and 256.75 as 256.
            field(PRVM_FIELD_frame)->f = float(c.frame) + 0.75f;
            field(PRVM_FIELD_colormap)->f = 2;
            field(PRVM_FIELD_skin)->f = 1;
            field(PRVM_FIELD_angles)[0].f = 90;
            field(PRVM_FIELD_angles)[1].f = 180;
            // makestatic is called without an argument below and then acts on self, so self has to
            // name the entity just filled in.
            PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = probe.Number(ent);
            EXPECT_EQ(Call("makestatic", {}), "");
            EXPECT_TRUE(ent->priv->free);
            EXPECT_EQ(Call("ambientsound", {V(1, 2, 3), S(c.sound), F(0.5f), F(3)}), "");
            // Both messages share the signon buffer, so the expected text has them in the order of
            // the two calls. Taking them here empties it for the check that follows.
            EXPECT_EQ(Lines(SVC_Take(&sv.signon)), c.expect);
            EXPECT_TRUE(NothingWritten());
        }
    }
}

// A raw writer resolves its destination for each value; a value for nobody
// lands in a buffer no client is sent.
TEST_F(SVMsgBuiltins, RawWritersAndTheirDestinations)
{
    // The expectations are raw bytes, and the encoding of coordinates and angles depends on the
    // protocol, so one is fixed.
    sv.protocol = PROTOCOL_TOLVA;
    msgbuffer_t frame = {};
    unsigned char frame_buf[64];
    // One number belongs to a connected client and the other to a plain entity, so that
    // destination 1 can be tried with an addressee that exists and with one that doesn't.
    const int player = client.entity_number(), other = probe.Number(Entity(0));
    const char *nonclient = "WriteDest: tried to write to non-client\n", *bad = "WriteDest: bad destination\n";
    // Destination 0 is the broadcast, 1 the client named by msg_entity, 2 the reliable broadcast,
    // 3 the signon and 5 the datagram being built. Multi-byte values go out low byte first: 65537
    // is 1 0 1 0, and coordinate -1.5 is -1.5 * 8 = -12, or f4 ff. An angle of 90 becomes 90 * 256
    // / 360 = 64. Char -2.9 truncates to -2, byte 254. A picture that can't be loaded still sends
    // its name, followed by a size of zero in two bytes.
    const struct {
        const char *name;
        float dest;
        int msg_entity;
        // Whether a datagram is under construction. Destination 5 is valid only then; otherwise it
        // is refused like an unknown number.
        bool frame_built;
        const char *builtin;
        svmsg_arg_t value;
        std::vector<std::uint8_t> broadcast, client_reliable, reliable, signon, frame;
        const char *warning;
    } cases[] = {
        {"byte 300 wraps", 2, 0, false, "WriteByte", F(300), {}, {}, {44}, {}, {}, ""},
        {"byte -1", 2, 0, false, "WriteByte", F(-1), {}, {}, {255}, {}, {}, ""},
        {"char", 0, 0, false, "WriteChar", F(-2.9f), {254}, {}, {}, {}, {}, ""},
        {"short", 3, 0, false, "WriteShort", F(-2), {}, {}, {}, {0xfe, 0xff}, {}, ""},
        {"long", 1, player, false, "WriteLong", F(65537), {}, {1, 0, 1, 0}, {}, {}, {}, ""},
        {"coord", 2, 0, false, "WriteCoord", F(-1.5f), {}, {}, {0xf4, 0xff}, {}, {}, ""},
        {"angle", 2, 0, false, "WriteAngle", F(90), {}, {}, {64}, {}, {}, ""},
        {"string", 2, 0, false, "WriteString", S("hi"), {}, {}, {'h', 'i', 0}, {}, {}, ""},
        {"unterminated", 2, 0, false, "WriteUnterminatedString", S("hi"), {}, {}, {'h', 'i'}, {}, {}, ""},
        {"entity", 2, 0, false, "WriteEntity", E(other), {}, {}, {std::uint8_t(other), 0}, {}, {}, ""},
        {"missing picture", 2, 0, false, "WritePicture", S("gfx/face"), {}, {},
         {'g', 'f', 'x', '/', 'f', 'a', 'c', 'e', 0, 0, 0}, {}, {},
         "Couldn't load gfx/face using \"%s.tga\", \"%s.png\", \"%s.jpg\" or \"%s.pcx\".\n"},
        {"frame datagram", 5, 0, true, "WriteByte", F(7), {}, {}, {}, {}, {7}, ""},
        {"non-client", 1, other, false, "WriteByte", F(7), {}, {}, {}, {}, {}, nonclient},
        {"world", 1, 0, false, "WriteByte", F(7), {}, {}, {}, {}, {}, nonclient},
        {"bad destination 4", 4, 0, false, "WriteByte", F(7), {}, {}, {}, {}, {}, bad},
        {"bad destination -1", -1, 0, false, "WriteByte", F(7), {}, {}, {}, {}, {}, bad},
        {"no frame being built", 5, 0, false, "WriteByte", F(7), {}, {}, {}, {}, {}, bad},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case so that its size starts at zero and the overflow state of an
        // earlier case can't carry over.
        frame = {.data = frame_buf, .maxsize = int(sizeof(frame_buf))};
        sv.entity_message = c.frame_built ? &frame : nullptr;
        // Set in each case, although only destination 1 depends on it, so no case sees the value
        // left by the one before.
        PRVM_GlobalField(prog, PRVM_GLOBAL_msg_entity)->i = c.msg_entity;
        std::vector<svmsg_arg_t> args = {F(c.dest), c.value};
        // WritePicture alone takes a third argument, the size limit; without it the call would
        // fail on its parameter count.
        if (std::string(c.builtin) == "WritePicture")
            args.push_back(F(1000));
        const std::string printed = Call(c.builtin, args);
        // Removed right after the call: frame is local to this test, and the server must not be
        // left pointing at it.
        sv.entity_message = nullptr;
        EXPECT_EQ(printed, c.warning);
        // The five destinations are compared in each case, so a value that also landed in a second
        // buffer would show up. Taking them clears the way for the next case.
        EXPECT_EQ(Broadcast(), c.broadcast);
        EXPECT_EQ(client.TakeReliable(), c.client_reliable);
        EXPECT_EQ(SVC_Take(&sv.reliable_broadcast), c.reliable);
        EXPECT_EQ(SVC_Take(&sv.signon), c.signon);
        EXPECT_EQ(SVC_Take(&frame), c.frame);
    }
}

// A picture of the game directory goes out as its name, a size and JPEG
// data within the limit, which decodes.
TEST_F(SVMsgBuiltins, WritePictureSendsTheCompressedPicture)
{
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    const temp_dir_t dir;
    FS_AddGameDirectory((dir.path() + "/").c_str());
    // Built from a brace list and not a literal, because the header contains zero bytes at which a
    // C string would end.
    std::string tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 64, 0, 24, 0x20};
    for (int i = 0; i < 64 * 64; ++i)
        tga += {char(i & 63), char(i >> 6), char(100)};
    dir.Write("gfx/face.tga", tga);
    EXPECT_EQ(Call("WritePicture", {F(2), S("gfx/face"), F(1000)}), "");
    const std::vector<std::uint8_t> sent = SVC_Take(&sv.reliable_broadcast);
    // The name with its terminator takes 9 bytes and the size 2, so more than 11 means that
    // picture data follows. It is fatal because the code below indexes into these bytes.
    ASSERT_GT(sent.size(), 11u);
    // The explicit length of 9 includes the terminating zero in the comparison.
    EXPECT_EQ(std::string(sent.begin(), sent.begin() + 9), std::string("gfx/face", 9));
    // The size is sent low byte first: bytes 32 and 3 would mean 32 + 3 * 256 = 800.
    const std::size_t size = sent[9] | std::size_t(sent[10]) << 8;
    // An exact match proves that nothing trails the picture, and it keeps the decoder below within
    // the vector, since it is given this size.
    ASSERT_EQ(sent.size(), 11 + size);
    EXPECT_LE(size, 1000u);
    unsigned char *pixels = JPEG_LoadImage(sent.data() + 11, size, nullptr);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(image_width, 64);
    EXPECT_EQ(image_height, 64);
    // Looks at the last pixel, 63 * 64 + 63 = 4095, at four bytes each: byte 16380, plus 2 for
    // red. JPEG is lossy, so a difference of up to 12 is accepted.
    EXPECT_NEAR(pixels[(std::size_t(63) * 64 + 63) * 4 + 2], 100, 12);   // red
    // The decoded pixels belong to the caller.
    Mem_Free(pixels);
}

// Each refusal warns (or stays silent) and writes nothing anywhere.
TEST_F(SVMsgBuiltins, RefusedArgumentsWriteNothing)
{
    sv.protocol = PROTOCOL_TOLVA;
    prvm_edict_t *freed = Entity(0);
    // Taken before the entity is freed, so the later makestatic case can still name it.
    const int freed_number = probe.Number(freed);
    PRVM_ED_Free(prog, freed);
    // Here expect is the console text, "" for a silent refusal. Values sit close to the limits: a
    // count of 0.5 is less than one whole particle, a flash radius of 7 is below the unit of 8,
    // and a lifetime of 1/512 is below the unit of 1/256. The NAN attenuation matters because each
    // comparison with it is false, so a test for "below 0 or above 4" would let it through.
    const svmsg_case_t cases[] = {
        {"te_blood", {V(0, 0, 0), V(0, 0, 0), F(0.5f)}, ""},
        {"te_spark", {V(0, 0, 0), V(0, 0, 0), F(-3)}, ""},
        {"te_bloodshower", {V(0, 0, 0), V(0, 0, 0), F(1), F(0)}, ""},
        {"te_particlecube", {V(0, 0, 0), V(0, 0, 0), V(0, 0, 0), F(0), F(1), F(1), F(1)}, ""},
        {"te_particlerain", {V(0, 0, 0), V(0, 0, 0), V(0, 0, 0), F(0), F(1)}, ""},
        {"te_particlesnow", {V(0, 0, 0), V(0, 0, 0), V(0, 0, 0), F(0), F(1)}, ""},
        {"te_customflash", {V(0, 0, 0), F(7), F(1), V(1, 1, 1)}, ""},
        {"te_customflash", {V(0, 0, 0), F(80), F(1.0f / 512), V(1, 1, 1)}, ""},
        {"trailparticles", {E(0), F(-1), V(0, 0, 0), V(0, 0, 0)}, ""},
        {"pointparticles", {F(-1), V(0, 0, 0), V(0, 0, 0), F(1)}, ""},
        {"effect", {V(0, 0, 0), S(""), F(0), F(1), F(1)}, "effect: no model specified\n"},
        {"effect", {V(0, 0, 0), S("m/7.spr"), F(0), F(0.5f), F(1)}, "effect: framecount < 1\n"},
        {"effect", {V(0, 0, 0), S("m/7.spr"), F(0), F(1), F(0)}, "effect: framerate < 1\n"},
        {"pointsound", {V(0, 0, 0), S("s/1.wav"), F(1.01f), F(1)}, "SV_StartPointSound: volume must be in range 0-1\n"},
        {"pointsound", {V(0, 0, 0), S("s/1.wav"), F(-0.01f), F(1)}, "SV_StartPointSound: volume must be in range 0-1\n"},
        {"pointsound", {V(0, 0, 0), S("s/1.wav"), F(1), F(4.5f)},
         "SV_StartPointSound: attenuation must be in range 0-4\n"},
        {"pointsound", {V(0, 0, 0), S("s/1.wav"), F(1), F(NAN)},
         "SV_StartPointSound: attenuation must be in range 0-4\n"},
        {"makestatic", {E(0)}, "makestatic: can not modify world entity\n"},
        {"makestatic", {E(freed_number)}, "makestatic: can not modify free entity\n"},
    };
    for (const svmsg_case_t &c : cases) {
        SCOPED_TRACE(std::string(c.builtin) + " " + c.expect);
        EXPECT_EQ(Call(c.builtin, c.args), c.expect);
        EXPECT_TRUE(NothingWritten());
    }
    // A model or sound the level cannot precache any more.
    const std::string printed = Call("effect", {V(0, 0, 0), S("m/none.spr"), F(0), F(1), F(1)});
    // Searches instead of comparing, so other text printed while the model is looked up doesn't
    // matter.
    EXPECT_NE(printed.find("effect: model not precached\n"), std::string::npos) << printed;
    // Only the absence of output in the buffers is checked for the sound; its console text is
    // ignored.
    Call("ambientsound", {V(0, 0, 0), S("none.wav"), F(1), F(1)});
    EXPECT_TRUE(NothingWritten());
}

// Each builtin names itself and its allowed count when called with too many
// arguments (eight: pointparticles takes up to eight, so it gets too few).
TEST_F(SVMsgBuiltins, WrongArgumentCountsNameTheBuiltin)
{
    const auto saved_callback = prog->error_callback;
    // Makes a VM error come back through Capture_HostError into last_error, where its wording can
    // be compared.
    prog->error_callback = progs_test_error;
    const std::vector<svmsg_arg_t> eight(8, F(0)), two(2, F(0));
    for (const char *name : svmsg_builtins) {
        SCOPED_TRACE(name);
        const bool pointparticles = std::string(name) == "pointparticles";
        Call(name, pointparticles ? two : eight);
        // Tests the prefix only, because the rest of the message gives the allowed count, which
        // differs between builtins.
        EXPECT_EQ(last_error.rfind(std::string("VM_SV_") + name + " wrong parameter count ", 0), 0u) << last_error;
    }
    // The three calls from here pin down the full wording: a fixed count reads "2 expected", while
    // a builtin with optional arguments reports a range such as "0 to 1 expected".
    Call("WriteByte", {F(2)});
    EXPECT_EQ(last_error, "VM_SV_WriteByte wrong parameter count 1 (2 expected ) !");
    Call("makestatic", two);
    EXPECT_EQ(last_error, "VM_SV_makestatic wrong parameter count 2 (0 to 1 expected ) !");
    Call("pointparticles", two);
    EXPECT_EQ(last_error, "VM_SV_pointparticles wrong parameter count 2 (4 to 8 expected ) !");
    prog->error_callback = saved_callback;
    // Checked once for the whole loop: the count has to be verified before a builtin writes its
    // first byte.
    EXPECT_TRUE(NothingWritten());
}

TEST_F(SVMsgBuiltins, ParticleEffectNumbers)
{
    // A name that isn't known, the empty one included, gives -1, the number that trailparticles
    // and pointparticles refuse silently in the test above.
    const struct {
        const char *name;
        float number;
    } cases[] = {{"TE_BLOOD", 17}, {"TE_GUNSHOT", 1}, {"SVC_PARTICLE", 35}, {"nosuch", -1}, {"", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Call("particleeffectnum", {S(c.name)}), "");
        // The builtin returns a float, which invoke1 has copied into the first cell of result.
        EXPECT_EQ(Global("result")->f, c.number);
    }
}

// The broadcast limits: a particle, an effect or a point sound is dropped
// when the broadcast is already that full; temporary entities never are.
// The filler goes out with whatever was added when the program ends.
TEST_F(SVMsgBuiltins, FullBroadcastDropsParticlesEffectsAndSounds)
{
    // Message sizes vary with the protocol, and the fill levels below are exact to the byte.
    sv.protocol = PROTOCOL_TOLVA;
    const struct {
        const char *builtin;
        std::vector<svmsg_arg_t> args;
        // The two levels are one byte apart, on either side of the limit. The wide effect for
        // frame 300 stops fitting two bytes earlier than the narrow one, at 1006 and not 1008.
        // te_gunshot has no such limit, so its levels are equal and both rounds expect the message
        // to be added.
        int fits, dropped;                 // broadcast fill that still takes it, and one that drops it
    } cases[] = {
        {"particle", {V(0, 0, 0), V(0, 0, 0), F(1), F(1)}, 1006, 1007},
        {"effect", {V(0, 0, 0), S("m/7.spr"), F(0), F(1), F(1)}, 1007, 1008},
        {"effect", {V(0, 0, 0), S("m/7.spr"), F(300), F(1), F(1)}, 1005, 1006},
        {"pointsound", {V(0, 0, 0), S("s/1.wav"), F(1), F(1)}, 1003, 1004},
        {"te_gunshot", {V(0, 0, 0)}, 60000, 60000},
    };
    for (const auto &c : cases) {
        for (const int fill : {c.fits, c.dropped}) {
            SCOPED_TRACE(std::string(c.builtin) + " at " + std::to_string(fill));
            // Only the size is set, so the filler is whatever the buffer happens to hold. Its
            // content is never decoded; only its length counts.
            sv.broadcast.cursize = fill;
            EXPECT_EQ(Call(c.builtin, c.args), "");
            const std::vector<std::uint8_t> sent = client.TakeUnreliable();
            if (fill == c.fits) {
                // Fatal, because the next line builds a range starting fill bytes into the vector.
                ASSERT_GT(sent.size(), std::size_t(fill));
                // Skips the filler, so what is decoded is the added message alone.
                const std::vector<std::uint8_t> message(sent.begin() + fill, sent.end());
                EXPECT_TRUE(SVC_Decode(message, sv.protocol).ok);
            } else {
                EXPECT_EQ(sent.size(), std::size_t(fill));   // the filler alone, flushed after the program
            }
            // Keeps leftover filler out of the next round.
            SZ_Clear(&sv.broadcast);
        }
    }
}

// Every builtin of this file with hostile values in each argument in turn,
// the others ordinary: a warning, a result or a host error, never a fault.
// After a VM error the VM is reset as the host would; what the effect
// builtins wrote, error or not, still splits into whole messages.
TEST_F(SVMsgBuiltins, HostileArgumentsNeverFault)
{
    // An ordinary vector for the arguments that aren't under attack in a given round.
    const auto o = V(1, 2, 3);
    const struct {
        const char *builtin;
        std::vector<svmsg_arg_t> args;
        // Raw writers emit bare values that don't form messages, so the decoder check is skipped
        // for them.
        bool raw;                          // writes bare values, not messages
    } calls[] = {
        {"particle", {o, o, F(1), F(1)}, false},
        {"WriteByte", {F(2), F(1)}, true},
        {"WriteChar", {F(2), F(1)}, true},
        {"WriteShort", {F(2), F(1)}, true},
        {"WriteLong", {F(2), F(1)}, true},
        {"WriteCoord", {F(2), F(1)}, true},
        {"WriteAngle", {F(2), F(1)}, true},
        {"WriteString", {F(2), S("x")}, true},
        {"WriteEntity", {F(2), E(1)}, true},
        {"WriteUnterminatedString", {F(2), S("x")}, true},
        {"WritePicture", {F(2), S("x"), F(100)}, true},
        {"makestatic", {E(2)}, false},
        {"ambientsound", {o, S("s/1.wav"), F(1), F(1)}, false},
        {"particleeffectnum", {S("TE_BLOOD")}, false},
        {"trailparticles", {E(1), F(1), o, o}, false},
        {"pointparticles", {F(1), o, o, F(2)}, false},
        {"effect", {o, S("m/7.spr"), F(0), F(1), F(1)}, false},
        {"pointsound", {o, S("s/1.wav"), F(1), F(1), F(100)}, false},
        {"te_blood", {o, o, F(2)}, false},
        {"te_spark", {o, o, F(2)}, false},
        {"te_bloodshower", {o, o, F(1), F(2)}, false},
        {"te_explosionrgb", {o, o}, false},
        {"te_particlecube", {o, o, o, F(2), F(1), F(1), F(1)}, false},
        {"te_particlerain", {o, o, o, F(2), F(1)}, false},
        {"te_particlesnow", {o, o, o, F(2), F(1)}, false},
        {"te_customflash", {o, F(80), F(1), o}, false},
        {"te_explosion2", {o, F(1), F(1)}, false},
        {"te_flamejet", {o, o, F(2)}, false},
        {"te_gunshot", {o}, false},
        {"te_lightning1", {E(1), o, o}, false},
        {"te_beam", {E(1), o, o}, false},
    };
    const float floats[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, -1};
    // A lambda because num_edicts grows as entities are spawned. Beside -1 and the world, the
    // numbers sit at the end of the entities in use, at the limit, just past it and far beyond.
    const auto raws = [&] {
        return std::vector<int>{-1, 0, prog->num_edicts, prog->limit_edicts, prog->limit_edicts + 1, 1 << 30};
    };
    sv.protocol = PROTOCOL_TOLVA;
    // VM errors unwind to the test instead of ending the dedicated host.
    const auto saved_callback = prog->error_callback;
    prog->error_callback = progs_test_error;
    // Both totals feed the plausibility check at the end of the test.
    int errors = 0, calls_made = 0;
    for (const auto &call : calls) {
        for (std::size_t a = 0; a < call.args.size(); ++a) {
            std::vector<svmsg_arg_t> hostile;
            // Each float fills all three components, so a vector parameter is bad throughout. For
            // a string or entity parameter the builtin finds the bit pattern of the float where it
            // expects a number.
            for (float f : floats)
                hostile.push_back(V(f, f, f));
            for (int raw : raws())
                hostile.push_back(E(raw));
            for (const svmsg_arg_t &h : hostile) {
                SCOPED_TRACE(std::string(call.builtin) + " argument " + std::to_string(a) + " " +
                             std::to_string(h.v[0]) + " / " + std::to_string(h.entity));
                Entity(0);                 // an entity 2 for makestatic, fresh each time
                // Starts from the ordinary arguments each time and replaces a single one, so a
                // failure can be traced to that argument.
                std::vector<svmsg_arg_t> args = call.args;
                args[a] = h;
                ++calls_made;
                // The printed text is dropped: hostile input may or may not warn, and this test
                // only cares about errors and the bytes written.
                Call(call.builtin, args);
                errors += !last_error.empty();
                // Gathers the shared buffers into one stream. That still decodes if each buffer
                // holds whole messages, and half a message left by an interrupted builtin would
                // break it.
                std::vector<std::uint8_t> bytes = Broadcast();
                for (msgbuffer_t *buffer : {&sv.signon, &sv.reliable_broadcast}) {
                    const std::vector<std::uint8_t> more = SVC_Take(buffer);
                    bytes.insert(bytes.end(), more.begin(), more.end());
                }
                // Discarded without a check, so that nothing is left over for the next call.
                client.TakeReliable();
                if (!call.raw) {
                    const svc_decoded_t d = SVC_Decode(bytes, sv.protocol);
                    EXPECT_TRUE(d.ok) << d.error;
                }
            }
        }
    }
    prog->error_callback = saved_callback;
    // Entities past the limit and bogus strings are host errors; most calls are not.
    EXPECT_GT(errors, 0);
    // The opposite guard: if half the calls or more ended in errors, the builtins would hardly
    // have been exercised beyond their argument checks.
    EXPECT_LT(errors, calls_made / 2);
}

} // namespace

// The sound index widths the server writes are those the client reads, in
// every protocol: each message parses whole (the marker after it is read)
// and the client starts the sound of the index sent. The classic protocols
// hold 256 sounds, so their servers send no index above 255.
TEST_F(SVMsgBuiltins, SoundIndexesReachTheClient)
{
    svc_clientscope_t scope;
    // Extends the names of SetUp, which stop at 300, so that index 4095 has one too.
    for (int i = 1; i < MAX_SOUNDS; ++i)
        std::snprintf(sv.sound_precache[i], sizeof(sv.sound_precache[i]), "s/%d.wav", i);
    const float point[3] = {8, 16, 24};
    for (protocolversion_t p : svc_server_protocols) {
        sv.protocol = p;
        // 1 and 255 fit in one byte, 256 is the first that needs two, and 4095 is well into the
        // wide range.
        for (const int index : {1, 255, 256, 4095}) {
            if (index > 255 && SV_ClassicProtocol(p))
                continue;
            SCOPED_TRACE(std::string(Protocol_NameForEnum(p)) + " " + std::to_string(index));
            const std::string name = sv.sound_precache[index];
            prvm_edict_t *ent = Entity(16);
            SV_StartSound(ent, 3, name.c_str(), 200, 1.5f, false, 1);
            // Taken before the point sound starts; otherwise both messages would end up in one
            // buffer and couldn't be parsed separately.
            const std::vector<std::uint8_t> entity_sound = Broadcast();
            SV_StartPointSound(point, name.c_str(), 255, 1, 1);
            const std::vector<std::uint8_t> point_sound = Broadcast();
            EXPECT_EQ(Call("ambientsound", {V(1, 2, 3), S(name.c_str()), F(0.5f), F(3)}), "");
            const std::vector<std::uint8_t> ambient = SVC_Take(&sv.signon);
            // Iterates over addresses, so the checks below can tell by pointer which of the three
            // messages is being parsed.
            for (const auto *bytes : {&entity_sound, &point_sound, &ambient}) {
                const svc_decoded_t d = SVC_Decode(*bytes, p);
                // Fatal, since parsing a malformed message in the client would only produce
                // confusing follow-up failures.
                ASSERT_TRUE(d.ok && d.messages.size() == 1) << d.error;
                ASSERT_EQ(Capture_Printed([&] { ASSERT_EQ(SVC_PrimeClient(p, 4), ""); }).find("Host_Error"),
                          std::string::npos);
                sfx_t *sfx = S_FindName(name.c_str());
                // Puts the sound at the index that was sent. A client that read the index with
                // another width would look in a different slot and fail the comparison of sfx.
                cl.sound_precache[index] = sfx;
                std::vector<std::uint8_t> message = *bytes;
                // A message that is a single command byte and raises a counter, stats[13]. If the
                // sound message were read one byte too short or too long, this byte wouldn't be
                // taken as a command.
                message.push_back(svc_foundsecret);
                // Cleared so that a sound recorded in an earlier round can't satisfy the checks.
                snd_last_start = {};
                snd_last_static = {};
                ASSERT_EQ(SVC_ParseInClient(message), "");
                EXPECT_EQ(cl.stats[13], 1) << "the next message is read in step";
                if (bytes == &ambient) {
                    EXPECT_EQ(snd_last_static.sfx, sfx);
                    // The volume of 0.5 travels as the byte 127, so the client gets 127 / 255 and
                    // not exactly one half.
                    EXPECT_EQ(snd_last_static.volume, 127.0f / 255);
                } else {
                    EXPECT_EQ(snd_last_start.sfx, sfx);
                    // A point sound has no source entity, so it arrives as entity 0 on channel 0;
                    // the entity sound keeps its number and the channel 3 it was started on.
                    EXPECT_EQ(snd_last_start.entnum, bytes == &entity_sound ? probe.Number(ent) : 0);
                    EXPECT_EQ(snd_last_start.entchannel, bytes == &entity_sound ? 3 : 0);
                }
            }
        }
    }
}
