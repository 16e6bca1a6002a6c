// z3bsp_fixture.h - loading Z3 maps made by the Z3 map writer through the
// model cache, with the game directory and set-up of the Z1 loading fixture.
#pragma once
#include <cstdio>
#include <string>

#include "fixtures/z3map_fixture.h"
#include "models/z1bsp_fixture.h"

class Z3BSPFixture : public Z1BSPFixture {
protected:
    // Writes the map and its external lightmaps as name and loads it.
    z1bsp_load_t LoadZ3(const z3map_file_t &file, const std::string &name = "maps/room.bsp") const
    {
        WriteZ3(file, name);
        return LoadName(name);
    }
    void WriteZ3(const z3map_file_t &file, const std::string &name) const
    {
        Write(name, file.bsp);
        const std::string base = name.substr(0, name.rfind('.'));
        for (std::size_t i = 0; i < file.externallightmaps.size(); ++i) {
            char image[32];
            std::snprintf(image, sizeof(image), "/lm_%04d.tga", int(i));
            Write(base + image, file.externallightmaps[i]);
        }
    }
};
