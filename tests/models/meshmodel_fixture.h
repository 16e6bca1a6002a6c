// meshmodel_fixture.h - the model cache on a game directory, for loading the
// mesh models and sprites of the mesh fixture as a client or as a dedicated
// server, and a blend of one pose.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cvar.h"
#include "fixtures/mesh_fixture.h"
#include "models/model_alias.h"
#include "models/model_collision.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"
#include "models/model_sprite.h"
#include "models/z1bsp_fixture.h"

class MeshModelFixture : public Z1BSPFixture {
protected:
    void TearDown() override
    {
        Cvar_SetQuick(&mod_alias_force_animated, "");
        Cvar_SetQuick(&mod_obj_orientation, "1");
        Z1BSPFixture::TearDown();
    }

    z1bsp_load_t LoadBytes(const std::string &name, const std::vector<std::uint8_t> &bytes) const
    {
        Write(name, bytes);
        return LoadName(name);
    }
    z1bsp_load_t LoadFile(const std::string &name, const fixture_file_t &file) const
    {
        return LoadBytes(name, file.bytes);
    }
    z1bsp_load_t LoadText(const std::string &name, const std::string &text) const
    {
        dir.Write(name, text);
        return LoadName(name);
    }
};

// A blend of pose alone at weight 1.
struct poseblend_t {
    frameblend_t blend[MAX_FRAMEBLENDS] = {};
    explicit poseblend_t(int pose) { blend[0] = {pose, 1}; }
};
