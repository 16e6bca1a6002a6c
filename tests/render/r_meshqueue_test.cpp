// The transparent mesh queue: entries come back farthest first, in runs of
// one callback, entity and light of at most 256 surfaces, and the queue is
// empty after the drain.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/matrixlib.h"
#include "fixtures/engine_state.h"
#include "render/gl_rmain.h"
#include "render/r_meshqueue.h"

namespace {

std::vector<std::string> meshqueue_log;

void MeshQueueTest_Draw(const void *entity, const rt_light_t *, int count, const int *surfaces)
{
    std::string run = *static_cast<const std::string *>(entity) + ":";
    for (int i = 0; i < count; i++)
        run += " " + std::to_string(surfaces[i]);
    meshqueue_log.push_back(run);
}

TEST(MeshQueue, EntriesComeBackFarthestFirstInRuns)
{
    enginestate_guard_t engine_state;
    Mat4_CreateTranslate(&r_refdef.view.camera_matrix, 0, 0, 0);
    const std::string a = "a", b = "b";
    const float near[3] = {10, 0, 0}, middle[3] = {0, 50, 0}, far[3] = {0, 0, -200};
    MeshQueue_Reset();
    MeshQueue_QueueTransparentDraw(1, near, MeshQueueTest_Draw, &a, 1, nullptr);
    MeshQueue_QueueTransparentDraw(2, far, MeshQueueTest_Draw, &a, 2, nullptr);
    MeshQueue_QueueTransparentDraw(1, far, MeshQueueTest_Draw, &b, 3, nullptr);
    MeshQueue_QueueTransparentDraw(1, middle, MeshQueueTest_Draw, &b, 4, nullptr);
    MeshQueue_QueueTransparentDraw(1, middle, MeshQueueTest_Draw, &b, 5, nullptr);
    MeshQueue_QueueTransparentDraw(0, near, MeshQueueTest_Draw, &a, 6, nullptr);
    meshqueue_log.clear();
    MeshQueue_DrawAll();
    EXPECT_EQ(meshqueue_log, (std::vector<std::string>{"a: 6", "b: 3 4 5", "a: 1 2"}));
    meshqueue_log.clear();
    MeshQueue_DrawAll();
    EXPECT_TRUE(meshqueue_log.empty()) << "the drain empties the queue";

    for (int i = 0; i < 300; i++)
        MeshQueue_QueueTransparentDraw(1, near, MeshQueueTest_Draw, &a, i, nullptr);
    MeshQueue_DrawAll();
    ASSERT_EQ(meshqueue_log.size(), 2u) << "runs hold at most 256 surfaces";
    EXPECT_EQ(meshqueue_log[1], "a: 256 257 258 259 260 261 262 263 264 265 266 267 268 269 270 271 272 273 274 275 "
                                "276 277 278 279 280 281 282 283 284 285 286 287 288 289 290 291 292 293 294 295 "
                                "296 297 298 299");
    const float nan[3] = {NAN, 0, 0};
    MeshQueue_QueueTransparentDraw(1, nan, MeshQueueTest_Draw, &b, 7, nullptr);
    MeshQueue_QueueTransparentDraw(1, far, MeshQueueTest_Draw, &a, 8, nullptr);
    meshqueue_log.clear();
    MeshQueue_DrawAll();
    EXPECT_EQ(meshqueue_log, (std::vector<std::string>{"a: 8", "b: 7"})) << "a centre that is not a number is near";
}

} // namespace
