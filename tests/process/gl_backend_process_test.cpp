// The client binary registers the backend's buffer report: before any video
// mode exists it lists no buffers.
#include <gtest/gtest.h>

#include "fixtures/process_fixture.h"

namespace {

using GLBackendProcess = TolvaProcess;

TEST_F(GLBackendProcess, VboStatsPrintsTheFiveTotals)
{
    const process_result_t r = Run({"+gl_vbostats", "+quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0 16bit indexbuffers totalling 0 bytes (0.000 MB)\n"
                         "0 32bit indexbuffers totalling 0 bytes (0.000 MB)\n"
                         "0 vertexbuffers totalling 0 bytes (0.000 MB)\n"
                         "0 uniformbuffers totalling 0 bytes (0.000 MB)\n"
                         "combined 0 buffers totalling 0 bytes (0.000MB)\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
