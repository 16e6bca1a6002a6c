// The world update: entities interpolated between their last two states as
// the server's messages bring them, on an injected client clock at several
// frame rates; the scene they make with their effects, lights, trails and
// the view model; attachments; and the scene pinned by a hash of its text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <map>
#include <string>
#include <vector>

#include "client/cl_effects.h"
#include "client/cl_entities.h"
#include "client/cl_main.h"
#include "client/cl_meshentities.h"
#include "client/cl_parse.h"
#include "client/cl_world.h"
#include "client/client.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "fixtures/client_world.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/svc_builder.h"
#include "fixtures/tempgame_fixture.h"
#include "gfx/palette.h"
#include "models/model_skeletal.h"
#include "models/model_procmesh.h"
#include "net/entityframe5.h"
#include "render/gl_rmain.h"
#include "render/r_modules.h"
#include "render/r_scene.h"
#include "screen/cl_particles.h"
#include "server/server.h"

namespace {

// Plays an invented server against the real client parser and world update. ServerScene computes
// each entity's state from the time alone, ServerMessage encodes it for sv.protocol,
// SVC_ParseInClient feeds it to cl, and CL_UpdateWorld turns that into r_scene, which is checked
// against a formula, against the states sent and by a hash. NewLevel has to come before messages
// are played, because it sets the protocol, models, clock and random seed they depend on.
// CL_MeshEntities_Reset ends a frame, so anything read from the effect meshes is read before it.
constexpr double SERVER_FRAME = 0.05;      // 20 server messages a second
// Entity numbers, which are also the indexes into cl.entities that the checks use. The first eight
// are sent under each protocol played here.
constexpr int VIEW = 1, SMOOTH = 2, STEPPER = 3, JUMPER = 4, CHANGER = 5, ROCKET = 6, FLASHER = 7, LIT = 8;
// Carried only by the protocols of 32 effect bits and attachments (VX7).
constexpr int TELEPORTER = 9, RIDER = 10, ORPHAN = 11, LAMP = 12;

// Allocated by NewLevel for VX7 only, and needed by ServerMessage under that protocol, so a VX7
// message can't be built before such a level was started.
entityframe5_database_t *vx7_database = nullptr;   // the server side of a VX7 level

// The server's state of each entity at server time t.
std::vector<entity_state_t> ServerScene(double t)
{
    // Starts from the defaults so that a field not set here is the same for each entity. The state
    // carries its own time, which CheckSmoothMovers later uses to work out the interpolation.
    auto state = [t](int number, int model, float x, float y, float z) {
        entity_state_t s = entity_state_defaults;
        s.number = std::uint16_t(number);
        s.active = 1;
        s.modelindex = std::uint16_t(model);
        s.origin[0] = x;
        s.origin[1] = y;
        s.origin[2] = z;
        s.time = t;
        return s;
    };
    // Rounded and not truncated: t is a sum of 0.05 steps, and a quotient such as 0.15 / 0.05 can
    // come out just below 3.
    const int step = int(std::lround(t / SERVER_FRAME));
    std::vector<entity_state_t> scene;
    scene.push_back(state(VIEW, 2, 0, 0, 0));
    // 200 units a second is 10 units per message, and the turn is 4.5 degrees per message.
    entity_state_t smooth = state(SMOOTH, 2, float(200 * t), 0, 8);
    smooth.angles[1] = float(90 * t);
    scene.push_back(smooth);
    // The integer division holds the position for four messages and then moves it by 16: steps 4
    // to 7 are at 16, step 8 is at 32. RENDER_STEP selects the rule for stepping movers.
    entity_state_t stepper = state(STEPPER, 2, float(16 * (step / 4)), 64, 0);
    stepper.flags = RENDER_STEP;
    scene.push_back(stepper);
    // The jump comes at step 10, which Play drops, so there the client first sees it in the
    // message of step 11.
    scene.push_back(state(JUMPER, 2, step >= 10 ? 1200 : 0, -64, 0));
    // Changes model at step 8 while it keeps moving, so a history carried over from the old model
    // would show in its position.
    scene.push_back(state(CHANGER, step >= 8 ? 3 : 2, float(100 * t), 128, 0));
    // Model 4 carries EF_ROCKET, set in NewLevel, so the trail comes from the model and not from
    // this state's effects.
    scene.push_back(state(ROCKET, 4, float(400 * t), -128, 32));
    entity_state_t flasher = state(FLASHER, 2, 64, 256, 0);
    // The dim light is on in each state; the muzzle flash joins it at steps 0, 6, 12 and so on, so
    // a level's first message already has both.
    flasher.effects = step % 6 == 0 ? EF_MUZZLEFLASH | EF_DIMLIGHT : EF_DIMLIGHT;
    flasher.frame = std::uint16_t(step % 3);
    scene.push_back(flasher);
    entity_state_t lit = state(LIT, 2, -64, 0, 16);
    lit.glowsize = 50;
    lit.glowcolor = 40;
    scene.push_back(lit);
    if (sv.protocol != PROTOCOL_VX7)
        return scene;
    // A 300-unit hop at step 12, marked by the teleport bit; a rider 32 units
    // above the smooth mover; an attachment to an entity past the count.
    entity_state_t teleporter = state(TELEPORTER, 2, step >= 12 ? 300 : 0, 384, 0);
    // The bit stays set from step 12 on. It is the change of the bit between two states that marks
    // a teleport, not its value.
    teleporter.effects = step >= 12 ? EF_TELEPORT_BIT : 0;
    scene.push_back(teleporter);
    entity_state_t rider = state(RIDER, 2, 0, 0, 32);
    // With a parent set, the origin (0, 0, 32) is an offset from the parent and not a place in the
    // world.
    rider.tagentity = SMOOTH;
    scene.push_back(rider);
    entity_state_t orphan = state(ORPHAN, 2, 5, 5, 5);
    // Far beyond the entities this scene sends, so the parent can't be found.
    orphan.tagentity = 3000;
    scene.push_back(orphan);
    entity_state_t lamp = state(LAMP, 2, 0, -384, 64);
    lamp.lightpflags = PFLAGS_FULLDYNAMIC | PFLAGS_CORONA;
    // 512 stands for a red of 2, full brightness being 256, and light[3] is the radius of 100 that
    // CheckSteppingMovers looks for.
    lamp.light[0] = 512;
    lamp.light[3] = 100;
    lamp.lightstyle = 0;
    scene.push_back(lamp);
    return scene;
}

// One server message at time t: the clock, stats, the entities and, on the
// frames that have them, a beam, a light flash, a sprite effect and a style.
std::vector<std::uint8_t> ServerMessage(double t)
{
    svc_builder_t b(sv.protocol);
    b.Time(float(t));
    const int step = int(std::lround(t / SERVER_FRAME));
    // Sent once per level. The weapon stat is a model index, so slot 3 becomes the view model.
    if (step == 0)
        b.SetView(VIEW).UpdateStat(STAT_WEAPON, 3).UpdateStat(STAT_HEALTH, 100).LightStyle(0, "amz");
    b.UpdateStat(STAT_WEAPONFRAME, step % 4);
    // Steps 2, 7, 12 and so on: a type 5 beam attached to the view entity, which the scene test
    // meets at 0.1 s.
    if (step % 5 == 2)
        b.Command(svc_temp_entity).Byte(5).Short(VIEW).Vector(0, 0, 16).Vector(300, 0, 16);
    // Play drops step 3, so this flash reaches the client only through PlayAligned.
    if (step == 3)
        b.Command(svc_temp_entity).Byte(73).Vector(32, 32, 32).Byte(20).Byte(127).Byte(255).Byte(128).Byte(0);
    // The byte after the position is the model index, 5, the sprite NewLevel puts in that slot.
    if (step == 4)
        b.Command(svc_effect).Vector(-32, -32, 0).Byte(5).Byte(0).Byte(4).Byte(8);
    const std::vector<entity_state_t> scene = ServerScene(t);
    // Holds pointers into scene, which therefore must not grow or go away before the frame has
    // been written.
    std::vector<const entity_state_t *> states;
    for (const entity_state_t &s : scene)
        states.push_back(&s);
    // The frame writers fill a msgbuffer_t, so the entities are encoded here first and then
    // appended to the builder byte by byte.
    unsigned char buffer[4096];
    msgbuffer_t m = {};
    m.data = buffer;
    m.maxsize = sizeof(buffer);
    if (sv.protocol == PROTOCOL_VX7) {
        EntityFrame5_WriteFrame(&m, m.maxsize, vx7_database, int(states.size()), states.data(), VIEW, 0, true,
                                nullptr, nullptr);
        // Acknowledged at once, which is true to what the client has: each message built is also
        // parsed, and Play skips a lost one before building it.
        EntityFrame5_AckFrame(vx7_database, vx7_database->latest_frame);
    } else {
        EntityFrameTolva_WriteFrame(&m, m.maxsize, int(states.size()), states.data());
    }
    for (int i = 0; i < m.cursize; i++)
        b.Byte(buffer[i]);
    return b.Bytes();
}

// 64-bit FNV-1a: xor the byte in, then multiply, letting the product wrap. Reading the text as
// unsigned char keeps bytes from 0x80 up from being sign-extended, which would make the hash
// depend on the platform.
std::uint64_t Fnv1a(const std::string &text)
{
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

float Distance(const float a[3], const float b[3])
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// A stepper sits between its last two positions; a jump of 1,200 units and
// a change of model are drawn at once at the new state.
// (carried on beyond the last one by at most the excess share of a step).
void CheckSteppingMovers(const std::map<int, std::pair<entity_state_t, entity_state_t>> &sent, float lerpexcess)
{
    float origin[3];
    Mat4_GetOrigin(&cl.entities[STEPPER].render.model_to_world, origin);
    // The newest position sent. With 16 units per step the drawn one may lie up to 16 behind it
    // and, with an excess of 0.2, up to 3.2 ahead.
    const float x = sent.at(STEPPER).second.origin[0];
    EXPECT_TRUE(origin[0] <= x + 16 * lerpexcess + 1e-3f && origin[0] >= x - 16)
        << origin[0] << " against " << x << " at " << cl.time;
    EXPECT_EQ(origin[1], 64);
    const auto &[jprev, jcur] = sent.at(JUMPER);
    Mat4_GetOrigin(&cl.entities[JUMPER].render.model_to_world, origin);
    // True only while the two newest states lie on either side of the jump; before and after that
    // there is nothing to tell apart.
    if (jcur.origin[0] == 1200 && jprev.origin[0] == 0) {
        EXPECT_EQ(origin[0], 1200) << "a jump is not interpolated";
    }
    // The rider is sent only under VX7, so its presence in the record stands for the protocol and
    // guards the lookups of the other VX7 entities.
    if (sent.count(RIDER)) {
        float parent[3];
        // Compared with where the parent was drawn, not with what was sent, so the check holds at
        // any point of the interpolation. The parent's turning doesn't matter, because the offset
        // is straight up.
        Mat4_GetOrigin(&cl.entities[SMOOTH].render.model_to_world, parent);
        Mat4_GetOrigin(&cl.entities[RIDER].render.model_to_world, origin);
        EXPECT_NEAR(origin[0], parent[0], 1e-3) << "the rider follows its parent's placing";
        EXPECT_NEAR(origin[2], parent[2] + 32, 1e-3);
        const auto &[tprev, tcur] = sent.at(TELEPORTER);
        Mat4_GetOrigin(&cl.entities[TELEPORTER].render.model_to_world, origin);
        // The xor picks out a change of the bit. The test of active leaves out the first state,
        // whose predecessor is only the record's zeroed entry.
        if (tprev.active && (tcur.effects ^ tprev.effects) & EF_TELEPORT_BIT) {
            EXPECT_EQ(origin[0], 300) << "the teleport bit ends the interpolation";
        }
        bool lamp = false;
        for (int i = 0; i < r_scene.light_count; i++) {
            const rt_light_t &l = *r_scene.light_list[i];
            // The whole list is searched, as the scene holds other lights and their order is not
            // part of the check.
            lamp |= l.radius == 100 && l.color[0] == 2 && l.color[1] == 0 && l.corona == 1 && l.style == 0;
        }
        EXPECT_TRUE(lamp) << "the entity's own light";
    }
    const auto &[cprev, ccur] = sent.at(CHANGER);
    Mat4_GetOrigin(&cl.entities[CHANGER].render.model_to_world, origin);
    // Without the test of active, the first state would count as a model change from index 0.
    if (ccur.modelindex != cprev.modelindex && cprev.active) {
        EXPECT_EQ(origin[0], ccur.origin[0]) << "a new model starts a new history";
    }
}

// Each test starts with a connected level of the default protocol; those needing another protocol
// or a clean slate call NewLevel again. Play and PlayAligned then drive the clock, the first with
// lost messages and free frame rates, the second with one frame per message.
class CLWorld : public testing::Test {
    enginestate_guard_t engine_state;
    tempgame_t game{"clworld"};

protected:
    void SetUp() override
    {
        ClientWorld_Start();
        Cvar_SetValueQuick(&cl_nettimesyncboundmode, 0);
        R_StartModules();                 // the mesh entities' meshes
        NewLevel();
    }

    // A fresh level at time 0 with the scene's models.
    static void NewLevel(protocolversion_t protocol = PROTOCOL_TOLVA)
    {
        ClientWorld_ForgetModels();
        // ServerScene and ServerMessage read the protocol from here, so it has to match the one
        // the client connects with.
        sv.protocol = protocol;
        ClientWorld_Connect(protocol);
        if (protocol == PROTOCOL_VX7)
            vx7_database = EntityFrame5_AllocDatabase(cls.level_pool);
        // Both clocks are zeroed so that the first update sees no elapsed time.
        cl.time = cl.oldtime = 0;
        // Three frames, for the flasher, whose frame runs from 0 to 2.
        ClientWorld_Model(2, mod_alias, 3);
        ClientWorld_Model(3, mod_alias, 3);
        ClientWorld_Model(4, mod_alias)->effects = int(EF_ROCKET);
        ClientWorld_Model(5, mod_sprite, 4);
        cl.model_bolt = ClientWorld_Model(6, mod_alias);
        // A fixed seed per level: the scene text is hashed, so random draws have to repeat
        // exactly, whichever cases ran before.
        std::srand(49);
    }
    void TearDown() override
    {
        R_Modules_Shutdown();
        ClientWorld_ForgetModels();
    }

    // What one Play reports. The counts let the test see that the loop really ran and compared
    // something, which the hash alone would not explain on a failure.
    struct run_t {
        std::uint64_t hash = 0;            // of every frame's scene text
        int frames = 0;
        int checked = 0;                   // interpolated origins compared with the Part's formula
    };

    // Plays two seconds of messages at fps on the client's clock; after each
    // world update every smooth mover sits where its history puts it.
    run_t Play(int fps, float lerpexcess)
    {
        Cvar_SetValueQuick(&cl_lerpexcess, lerpexcess);
        run_t run;
        std::string text;
        // Time of the next server message, advanced apart from the client's clock, so a frame may
        // bring no message at all: at 240 frames a second most bring none.
        double next = 0;
        std::map<int, std::pair<entity_state_t, entity_state_t>> sent;   // previous and newest of each
        for (int frame = 0; frame < 2 * fps; frame++) {
            cl.oldtime = cl.time;
            cl.time = double(frame) / fps;
            // The small tolerance makes a message due in the frame that falls on its time,
            // although next is a running sum with rounding error.
            while (next <= cl.time + 1e-9) {
                // Every seventh message is lost: the movers' next states come late.
                if (int(std::lround(next / SERVER_FRAME)) % 7 == 3) {
                    // Advanced before continuing, or the loop would meet the same lost message for
                    // ever. With step 3 lost, the movers go from step 2 to step 4, a gap of 0.1 s.
                    next += SERVER_FRAME;
                    continue;
                }
                for (const entity_state_t &s : ServerScene(next)) {
                    // A new entry is zeroed, so after an entity's first state prev.active is 0 and
                    // the checks know there is no history yet.
                    auto &[prev, cur] = sent[s.number];
                    prev = cur;
                    cur = s;
                }
                std::string error;
                // What the parser prints is hashed together with the scene, so a new or changed
                // console message also changes the pinned value.
                text += Capture_Printed([&] { error = SVC_ParseInClient(ServerMessage(next)); });
                EXPECT_EQ(error, "");
                next += SERVER_FRAME;
            }
            // Runs after the clock is set and the due messages are parsed, as it places the
            // entities from both.
            CL_UpdateWorld();
            // Taken before the reset below, which empties the effect meshes.
            text += ClientWorld_SceneText();
            run.checked += CheckSmoothMovers(sent, lerpexcess);
            CheckSteppingMovers(sent, lerpexcess);
            // Without this the beams' triangles would pile up from frame to frame.
            CL_MeshEntities_Reset();
            run.frames++;
        }
        run.hash = Fnv1a(text);
        return run;
    }

    // The Part's fraction for a smooth mover between its last two states.
    int CheckSmoothMovers(const std::map<int, std::pair<entity_state_t, entity_state_t>> &sent, float lerpexcess)
    {
        // Counts the comparisons actually made. A mover with only one state is skipped, and the
        // caller checks that this didn't happen too often.
        int checked = 0;
        for (int n : {SMOOTH, ROCKET}) {
            const auto &[prev, cur] = sent.at(n);
            if (!prev.active)
                continue;
            // The smooth mover was at 40 at 0.20 s and is sent at 50 for 0.25 s. At a client time
            // of 0.255 l is 0.055 / 0.05 = 1.1: an excess of 0.2 carries it on to 51, an excess of
            // 0 leaves it at 50. From l = 1.2 it is back at 50 in both cases. The cap of 0.1 s
            // equals the gap that one lost message leaves.
            const double span = std::min(cur.time - prev.time, 0.1);
            const double l = (cl.time - prev.time) / span;
            float expected[3];
            // The lower bound of 0 keeps a clock behind the previous state from extrapolating
            // backwards.
            for (int i = 0; i < 3; i++)
                expected[i] = l < 1 + lerpexcess ? prev.origin[i] + (cur.origin[i] - prev.origin[i]) * float(std::max(l, 0.0))
                                                 : cur.origin[i];
            float origin[3];
            Mat4_GetOrigin(&cl.entities[n].render.model_to_world, origin);
            EXPECT_NEAR(Distance(origin, expected), 0, 1e-3) << "entity " << n << " at " << cl.time << " l " << l;
            checked++;
        }
        return checked;
    }
};

TEST_F(CLWorld, MoversFollowTheirHistoryAtEveryFrameRate)
{
    // Pinned from a run checked against the Part's formula below; a change
    // of any placed entity, light or call changes it.
    const struct {
        // Each protocol runs at three frame rates with and without an excess. The hashes cover
        // exact text, so a deliberate change to the scene or its printing needs new values here.
        protocolversion_t protocol;
        int fps;
        float lerpexcess;
        std::uint64_t hash;
    } cases[] = {
        {PROTOCOL_TOLVA, 30, 0, 0x42923d2e82bf1c29ull},
        {PROTOCOL_TOLVA, 72, 0, 0xbbe1b759c4d2ab7cull},
        {PROTOCOL_TOLVA, 240, 0, 0x65086d212229ede8ull},
        {PROTOCOL_TOLVA, 30, 0.2f, 0x786c8d0d1fe0506cull},
        {PROTOCOL_TOLVA, 72, 0.2f, 0xc021ef4f765296b3ull},
        {PROTOCOL_TOLVA, 240, 0.2f, 0x978e2acd95dd9e35ull},
        {PROTOCOL_TOLVAVX, 30, 0, 0xc121380cd2d591cbull},
        {PROTOCOL_TOLVAVX, 72, 0, 0x5a95a4dfbe4fd30eull},
        {PROTOCOL_TOLVAVX, 240, 0, 0x967d643f41d0168cull},
        {PROTOCOL_TOLVAVX, 30, 0.2f, 0x9448773ece4b51caull},
        {PROTOCOL_TOLVAVX, 72, 0.2f, 0xdf99386d0489a2e3ull},
        {PROTOCOL_TOLVAVX, 240, 0.2f, 0x53b9ef41e8bb6aa5ull},
        {PROTOCOL_VX7, 30, 0, 0x4aead6813b631288ull},
        {PROTOCOL_VX7, 72, 0, 0x3cec1cbab928997dull},
        {PROTOCOL_VX7, 240, 0, 0xad2074eaf3a6a570ull},
        {PROTOCOL_VX7, 30, 0.2f, 0x914cfb7bbfe696f7ull},
        {PROTOCOL_VX7, 72, 0.2f, 0x20056f01d5992904ull},
        {PROTOCOL_VX7, 240, 0.2f, 0xc9af66746508ce8full},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << Protocol_NameForEnum(c.protocol) << " " << c.fps << " frames/s, excess "
                                        << c.lerpexcess);
        // A new level per case also seeds the random numbers again, so the cases don't depend on
        // their order.
        NewLevel(c.protocol);
        const run_t run = Play(c.fps, c.lerpexcess);
        EXPECT_EQ(run.frames, 2 * c.fps);
        // Two movers are compared in each frame once they have two states. At 30 frames a second
        // the first two of the 60 frames come before the second message, which leaves 58 * 2 = 116
        // comparisons.
        EXPECT_GT(run.checked, run.frames);
        EXPECT_EQ(run.hash, c.hash);
    }
}

// One step of the server scene per client frame, up to server time t.
void PlayAligned(double until)
{
    // Loses no message, unlike Play, and always starts again at time 0, so a second call on the
    // same level turns the clock back and replays the scene. With until at 0 exactly one step is
    // played.
    for (double t = 0; t <= until + 1e-9; t += SERVER_FRAME) {
        cl.oldtime = cl.time;
        cl.time = t;
        std::string error;
        Capture_Printed([&] { error = SVC_ParseInClient(ServerMessage(t)); });
        // Returns from this function only, and so needs it to be void; the calling test goes on.
        ASSERT_EQ(error, "");
        CL_UpdateWorld();
        // The reset is left out after the last step, so the caller can still look at that frame's
        // meshes.
        if (t + SERVER_FRAME <= until + 1e-9)
            CL_MeshEntities_Reset();
    }
}

// Returns the first light whose radius is within 0.001, or null. Two lights of the same radius
// can't be told apart this way.
const rt_light_t *FindLight(float radius)
{
    for (int i = 0; i < r_scene.light_count; i++)
        if (std::fabs(r_scene.light_list[i]->radius - radius) < 1e-3f)
            return r_scene.light_list[i];
    return nullptr;
}

// Returns the first entity drawn with the model, or null, so it is useful only for a model that
// one thing in the scene uses.
const render_entity_t *FindEntity(const model_t *model)
{
    for (int i = 0; i < r_scene.entity_count; i++)
        if (r_scene.entity_list[i]->model == model)
            return r_scene.entity_list[i];
    return nullptr;
}

TEST_F(CLWorld, TheSceneHoldsLightsBeamsEffectsAndTheViewModel)
{
    NewLevel(PROTOCOL_TOLVAVX);
    // Plays step 0 alone, which has the muzzle flash, the dim light, the glow and the weapon.
    PlayAligned(0);
    const rt_light_t *flash = FindLight(150);
    ASSERT_NE(flash, nullptr) << ClientWorld_SceneText();
    EXPECT_EQ(flash->color[0], 4);
    EXPECT_EQ(flash->shadoworigin[0], 64 + 18) << "the flash sits ahead of the entity";
    EXPECT_EQ(flash->shadoworigin[2], 16);
    const rt_light_t *dim = FindLight(200);
    ASSERT_NE(dim, nullptr);
    const rt_light_t *glow = nullptr;
    // The glow's radius, 50 * 4 = 200, equals the one searched for as the dim light, so it is
    // found by its entity's x of -64 instead.
    for (int i = 0; i < r_scene.light_count; i++)
        if (r_scene.light_list[i]->shadoworigin[0] == -64)
            glow = r_scene.light_list[i];
    ASSERT_NE(glow, nullptr) << ClientWorld_SceneText();
    EXPECT_EQ(glow->radius, 50 * 4);
    EXPECT_FLOAT_EQ(glow->color[2], palette_tables.rgb[40][2] / 255.0f);
    // At time 0 the changing entity still shows model 2, so only the weapon uses slot 3.
    const render_entity_t *weapon = FindEntity(cl.model_precache[3]);
    ASSERT_NE(weapon, nullptr);
    EXPECT_TRUE(weapon->render_flags & RENDER_VIEWMODEL);

    NewLevel(PROTOCOL_TOLVAVX);
    PlayAligned(0.1);                      // the beam's message
    const model_t &particles = cl_meshentitymodels[MESH_PARTICLES];
    // Each quad is two triangles. The mesh still holds them because PlayAligned leaves out its
    // last reset.
    EXPECT_EQ(particles.surfmesh.num_triangles, 6) << "three crossed quads";
    EXPECT_NE(FindEntity(&particles), nullptr) << "the beam's mesh is drawn this frame";
    CL_MeshEntities_Reset();
    EXPECT_EQ(particles.surfmesh.num_triangles, 0);
    EXPECT_EQ(particles.num_surfaces, 0);
    // The count goes on from earlier levels, so only its growth during the replay says that the
    // rocket left a trail.
    const int trails = cl_particle_last_trail.calls;
    PlayAligned(0.1);
    EXPECT_GT(cl_particle_last_trail.calls, trails);
    EXPECT_EQ(cl_particle_last_trail.effect, EFFECT_TR_ROCKET);
    EXPECT_EQ(cl_particle_last_trail.entity, &cl.entities[ROCKET].render);

    NewLevel(PROTOCOL_TOLVAVX);
    PlayAligned(0.2);                      // the flash and the sprite effect
    // Made at 0.15 with a lifetime of 0.5 s: two updates of 0.05 s later it
    // has lost 2 x 0.1 of its intensity.
    const rt_light_t *custom = FindLight((20 * 8 + 8) * 0.8f);
    ASSERT_NE(custom, nullptr) << ClientWorld_SceneText();
    EXPECT_EQ(custom->shadoworigin[1], 32);
    // A colour byte of 255 becomes 2, and with 0.8 of the intensity left 1.6 remains.
    EXPECT_NEAR(custom->color[0], 255 * 2 / 255.0f * 0.8f, 1e-5);
    EXPECT_NE(FindEntity(cl.model_precache[5]), nullptr) << "the sprite effect";
    // The level's style "amz" reached the scene: a value of its letters' range.
    EXPECT_GT(r_scene.style_brightness[0], 0);
    // The letters run from 'a' as 0 in steps of 22/256, so 'z' is 25 * 22 / 256, about 2.15.
    EXPECT_LE(r_scene.style_brightness[0], ('z' - 'a') * 22 / 256.0f);
    EXPECT_EQ(r_scene.style_brightness[1], 1) << "an empty style";
}

// The history after a second state: what each rule keeps or resets.
TEST_F(CLWorld, TheHistoryResetsOnlyWhereTheStatesBreakIt)
{
    // The rows differ in how much is started anew. The teleport bit moves the previous origin to
    // 110 and shows frame 2 at once, the restart bit shows the frame but keeps the origin of 100,
    // and the far jump moves the origin to 1101 but leaves the frame.
    const struct {
        const char *name;
        float move;                        // along x from 100
        std::uint32_t effects;             // of the second state (the first has none)
        int flags;
        float span;                        // lerp_span afterwards
        float prevx;                       // prev_origin x afterwards
        int frame0;                        // slot 0's frame afterwards (the second state shows frame 2)
    } cases[] = {
        {"smooth", 10, 0, 0, 0.05f, 100, 0},   // frames change when the entity is placed
        {"teleport bit", 10, EF_TELEPORT_BIT, 0, 0, 110, 2},
        {"restart bit", 10, EF_RESTARTANIM_BIT, 0, 0, 100, 2},
        {"far jump", 1001, 0, 0, 0, 1101, 0},
        {"step", 10, 0, RENDER_STEP, 0.1f, 100, 0},   // the time since the first step's message, at most 0.1
        {"tiny step", 0.05f, 0, RENDER_STEP, 0, 100, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NewLevel();
        cl_entity_t &e = cl.entities[9];
        e.state_current = entity_state_defaults;
        e.state_current.active = 1;
        e.state_current.modelindex = 2;
        e.state_current.origin[0] = 100;
        e.state_current.flags = std::uint8_t(c.flags);
        cl.mtime[1] = 0;
        cl.mtime[0] = e.state_current.time = 1;
        CL_UpdateEntityLerpHistory(9);
        EXPECT_EQ(cl.entities_active[9], 1);
        EXPECT_EQ(e.lerp_span, 0) << "a new entity starts at its state";
        // Copied before the changes below, so the second update sees an entity that was already
        // active and differs only in what the row sets.
        e.state_previous = e.state_current;
        e.state_current.origin[0] += c.move;
        e.state_current.effects = c.effects;
        e.state_current.frame = 2;
        cl.mtime[1] = 1;
        // Both message times move on: the smooth row's span of 0.05 is the distance from 1 to
        // 1.05.
        cl.mtime[0] = e.state_current.time = 1.05;
        CL_UpdateEntityLerpHistory(9);
        EXPECT_NEAR(e.lerp_span, c.span, 1e-6);
        EXPECT_EQ(e.prev_origin[0], c.prevx);
        EXPECT_EQ(e.render.animation_inputs[0].frame, c.frame0);
    }
}

TEST_F(CLWorld, MessagesOfOneTimeShowTheNewestState)
{
    NewLevel();
    // Two messages of one time leave no interval to interpolate over, so the update takes the
    // newest state and moves the clock, set to 2.5, up to 3.
    cl.mtime[0] = cl.mtime[1] = 3;
    cl.time = 2.5;
    cl.net_viewangles[1][1] = 350;
    cl.net_viewangles[0][1] = 10;
    cl.fixangle[0] = 1;
    CL_UpdateWorld();
    EXPECT_EQ(cl.time, 3);
    EXPECT_FLOAT_EQ(cl.viewangles[1], 370) << "f = 1: the newest, 10, a turn on";
    cl.mtime[0] = 4;
    // Now the interval runs from 3 to 4 and the clock stands in its middle: from 350 halfway to
    // 370 is 360, while the long way round would pass through 180.
    cl.time = 3.5;
    CL_UpdateWorld();
    EXPECT_FLOAT_EQ(cl.viewangles[1], 360) << "the short way round, halfway";
}

TEST_F(CLWorld, TheEntityUnderTheCursorShinesTwiceAsBright)
{
    NewLevel();
    // The entity is number 9 both times, so with the cursor on 8 the same selectable entity has to
    // stay at its normal brightness of 1.
    for (int cursor : {9, 8}) {
        SCOPED_TRACE(cursor);
        cl.cmd.cursor_entitynumber = cursor;
        cl_entity_t &e = cl.entities[9];
        e.state_current = entity_state_defaults;
        e.state_current.active = 1;
        e.state_current.number = 9;
        e.state_current.modelindex = 2;
        e.state_current.effects = EF_SELECTABLE;
        CL_PositionNetworkEntity(&e, 32, 0);
        EXPECT_EQ(e.render.tint[0], cursor == 9 ? 2 : 1);
        EXPECT_EQ(e.render.glow_tint[2], cursor == 9 ? 2 : 1);
    }
}

TEST_F(CLWorld, InternetPlayProjectilesAreDrawnWithTheSpikeModel)
{
    NewLevel();
    model_t *spike = ClientWorld_Model(7, mod_alias);
    cl.kj_modelindex_spike = 7;
    // The nails are no entities with states of their own; the update draws them from this array,
    // so the count has to match the entries filled below.
    cl.kj_num_nails = 2;
    cl.kj_nails[0] = {{10, 20, 30}, {0, 90, 0}};
    cl.kj_nails[1] = {{-5, 0, 0}, {0, 0, 0}};
    cl.mtime[0] = cl.time = 0.1;
    CL_UpdateWorld();
    int found = 0;
    for (int i = 0; i < r_scene.entity_count; i++) {
        const render_entity_t &r = *r_scene.entity_list[i];
        if (r.model != spike)
            continue;
        float o[3];
        Mat4_GetOrigin(&r.model_to_world, o);
        // Relies on the nails being added to the scene in array order: the first found is at 10,
        // the second at -5.
        EXPECT_EQ(o[0], found ? -5 : 10);
        found++;
    }
    EXPECT_EQ(found, 2);
}

// A player carrying a team flag has the flag model on its back, skinned by
// the team, at the distance its animation frame gives.
TEST_F(CLWorld, ACarriedTeamFlagHangsOnThePlayersBack)
{
    NewLevel();
    // Enough frames for the highest one used below, 119.
    ClientWorld_Model(8, mod_alias, 120);
    model_t *flagmodel = ClientWorld_Model(7, mod_alias, 1, 2);
    cl.kj_modelindex_flag = 7;
    // The frame picks the distance behind the player, and 28 and 119 give the same 14. Flag bit 1
    // alone gives skin 0, while 2 and 3 both give skin 1, so the second bit decides; 0 means no
    // flag at all.
    const struct {
        int frame, flags;
        float distance;                    // 0: no flag
        int skin;
    } cases[] = {
        {30, 1, 22, 0}, {34, 2, 18, 1}, {40, 3, 16, 1}, {105, 1, 20, 0},
        {118, 2, 21, 1}, {119, 1, 14, 0}, {28, 1, 14, 0}, {30, 0, 0, 0},
    };
    CL_ExpandEntities(1);
    // Entity 1 has to lie within the count for the update to reach it.
    cl.num_entities = std::max(cl.num_entities, 2);
    double time = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "frame " << c.frame << " flags " << c.flags);
        cl_entity_t &e = cl.entities[1];
        e.state_current = entity_state_defaults;
        e.state_current.active = 1;
        e.state_current.number = 1;
        e.state_current.modelindex = 8;
        e.state_current.frame = std::uint16_t(c.frame);
        e.state_current.flag_effects = std::uint8_t(c.flags);
        e.state_current.angles[1] = 90;
        e.state_current.origin[0] = 100;
        // No message is parsed and no history updated here, so the place the entity is drawn at is
        // filled in by hand.
        std::copy_n(e.state_current.origin, 3, e.next_origin);
        std::copy_n(e.state_current.angles, 3, e.next_angles);
        cl.entities_active[1] = 1;
        cl.mtime[0] = cl.time = time += 0.1;
        CL_UpdateWorld();
        const render_entity_t *flag = nullptr;
        for (int i = 0; i < r_scene.entity_count; i++)
            if (r_scene.entity_list[i]->model == flagmodel)
                flag = r_scene.entity_list[i];
        if (!c.distance) {
            EXPECT_EQ(flag, nullptr);
            continue;
        }
        ASSERT_NE(flag, nullptr);
        float o[3];
        Mat4_GetOrigin(&flag->model_to_world, o);
        // Facing +y: behind is -y, the player's right (-22 to the left) is +x.
        EXPECT_NEAR(o[0], 100 + 22, 1e-3);
        // The player's x of 100 plays no part in this: with a yaw of 90 degrees the distance lies
        // wholly along y.
        EXPECT_NEAR(o[1], -c.distance, 1e-3);
        EXPECT_NEAR(o[2], 0, 1e-3);
        EXPECT_EQ(flag->skin, c.skin);
        // The flag takes over the time base of the player carrying it, so the two animate in step.
        EXPECT_EQ(flag->shader_time_base, e.render.shader_time_base);
        EXPECT_EQ(flag->opacity, 1);
    }
}

// Internet-play colours are unbounded: each nibble still picks within its
// 16-entry row.
TEST_F(CLWorld, PlayerColoursStayWithinTheirRows)
{
    NewLevel();
    ASSERT_NE(cl.scores, nullptr);
    // Only the low byte of the colours counts: 0x1234 gives 0x34, shirt row 3 and pants row 4. The
    // colormap normally names a player, 1 being scores[0], and 0 or 9 here leaves both colours
    // cleared. With RENDER_COLORMAPPED the byte holds the rows itself, so 0x5C gives 5 and 12.
    const struct {
        int colormap;                      // the state's byte
        int flags;
        int colours;                       // player 1's colours
        int shirt, pants;                  // rows; -1 cleared
    } cases[] = {
        {1, 0, 0x1234, 3, 4},   {1, 0, 0x4B, 4, 11}, {1, 0, -1, -1, -1}, {0, 0, 0x4B, -1, -1},
        {9, 0, 0x4B, -1, -1},   {0x5C, RENDER_COLORMAPPED, 0, 5, 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.colormap << " " << c.colours);
        cl.scores[0].colors = c.colours;
        cl_entity_t &e = cl.entities[9];
        e.state_current = entity_state_defaults;
        e.state_current.active = 1;
        e.state_current.colormap = std::uint8_t(c.colormap);
        e.state_current.flags = std::uint8_t(c.flags);
        CL_PositionNetworkEntity(&e, 32, 0);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(e.render.shirt_colour[i], c.shirt < 0 ? 0 : palette_tables.shirt_colormap[c.shirt][i] / 255.0f);
            EXPECT_EQ(e.render.pants_colour[i], c.pants < 0 ? 0 : palette_tables.pants_colormap[c.pants][i] / 255.0f);
        }
    }
}

TEST_F(CLWorld, AttachmentsFollowTheirParentOrKeepTheirPlace)
{
    ClientWorld_Model(9, mod_alias);
    const fixture_file_t jdp3 = MeshFixture_JDP3();
    ASSERT_TRUE(FS_WriteFile("progs/tagged.jdp3", std::as_bytes(std::span(jdp3.bytes))));
    model_t *tagged = ClientWorld_LoadModel("progs/tagged.jdp3");
    ASSERT_NE(tagged, nullptr);
    ASSERT_GT(tagged->num_tags, 0);
    cl.model_precache[10] = tagged;
    CL_ExpandEntities(20);
    // One more than the highest index used, which is what makes the parent 500 further down lie
    // past the count.
    cl.num_entities = 21;
    // Leaves the previous state inactive, so the history update treats the entity as new and
    // starts it at its state without interpolation.
    auto activate = [](int n, int model, float x) {
        cl_entity_t &e = cl.entities[n];
        e.state_current = entity_state_defaults;
        e.state_current.active = 1;
        e.state_current.number = std::uint16_t(n);
        e.state_current.modelindex = std::uint16_t(model);
        e.state_current.origin[0] = x;
        e.state_previous = e.state_current;
        e.state_previous.active = 0;
        CL_UpdateEntityLerpHistory(n);
    };
    activate(11, 10, 100);
    activate(12, 9, 0);
    cl.entities[12].state_current.tagentity = 11;
    // Counted from 1: this is the tag that Mod_Alias_GetTagMatrix is asked for as 0 below.
    cl.entities[12].state_current.tagindex = 1;
    CL_PositionNetworkEntity(&cl.entities[12], 32, 1);
    mat4_t tag, expected;
    ASSERT_EQ(Mod_Alias_GetTagMatrix(tagged, cl.entities[11].render.blended_frames, nullptr, 0, &tag), 0);
    // The parent was never positioned directly. Placing the attachment placed it as well, so its
    // matrix may be read only after that call.
    Mat4_Concat(&expected, &cl.entities[11].render.model_to_world, &tag);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(cl.entities[12].render.model_to_world.m[r][c], expected.m[r][c], 1e-4) << r << c;
    // A parent past the entity count: last frame's render values stay.
    const mat4_t before = cl.entities[12].render.model_to_world;
    cl.entities[12].state_current.tagentity = 500;
    // Moved so that placing the entity anew would change its matrix; only keeping the old values
    // passes the bytewise comparison.
    cl.entities[12].state_current.origin[0] = 77;
    CL_PositionNetworkEntity(&cl.entities[12], 32, 1);
    EXPECT_EQ(std::memcmp(&before, &cl.entities[12].render.model_to_world, sizeof(before)), 0);
    // Depth runs out on a loop of attachments without a fault.
    cl.entities[11].state_current.tagentity = 12;
    // Closes the loop 11 to 12 to 11. The second argument of the call below, 32, is the depth that
    // bounds the walk up the parents; there is nothing to compare, as returning at all is the
    // result.
    cl.entities[12].state_current.tagentity = 11;
    CL_PositionNetworkEntity(&cl.entities[12], 32, 1);
}

} // namespace
